"""Files and folders: convert, to_apng and probe reading a path or a file object, convert_path
writing through the library's own atomic writing, and the progress callable."""

import errno
import io
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import lumivert
from gifs import noise_gif

BUILD = Path(os.environ["LUMIVERT_BUILD"])
SAMPLE = Path(os.environ["LUMIVERT_SAMPLE"])


@pytest.fixture
def pic(tmp_path):
    path = tmp_path / "pic.gif"
    shutil.copyfile(SAMPLE, path)
    return path


def test_a_path_or_a_file_object_converts_as_its_bytes_do(pic):
    data = pic.read_bytes()
    expected = lumivert.convert(data, str(pic))
    with open(pic, "rb") as file:
        from_file = lumivert.convert(file)
    # A path names the images after itself, a file its name; an unnamed one standard input's.
    assert lumivert.convert(str(pic)) == lumivert.convert(pic) == from_file == expected
    assert lumivert.convert(io.BytesIO(data)) == lumivert.convert(data)
    assert lumivert.convert(io.BytesIO(data), "other.gif") == lumivert.convert(data, "other.gif")
    assert lumivert.to_apng(pic) == lumivert.to_apng(data, str(pic))
    assert [image.name for image in lumivert.to_apng(pic).images] == [str(pic)[:-4] + ".apng"]
    assert lumivert.probe(pic) == lumivert.probe(io.BytesIO(data)) == lumivert.probe(data)


def test_a_file_object_is_read_from_where_it_stands(pic):
    data = pic.read_bytes()
    file = io.BytesIO(b"junk" + data)
    file.read(4)
    assert lumivert.convert(file) == lumivert.convert(data)


def test_a_path_is_opened_as_given_and_its_failures_are_python_s(tmp_path, pic):
    # Not pic.gif: the programs' .gif is added by convert_path alone.
    with pytest.raises(FileNotFoundError):
        lumivert.convert(str(pic)[:-4])
    with pytest.raises(IsADirectoryError):
        lumivert.probe(tmp_path)
    with pytest.raises(TypeError):
        lumivert.convert(io.StringIO("GIF89a"))
    (tmp_path / "broken.gif").write_bytes(b"GIF89a")
    with pytest.raises(lumivert.ReadError):
        lumivert.convert(tmp_path / "broken.gif")


def program_files(program, letters, source, folder):
    """The files `program` writes for a copy of `source` in `folder`, but the input."""
    shutil.copyfile(source, folder / "pic.gif")
    subprocess.run([str(BUILD / program), letters, "pic.gif"], cwd=folder, capture_output=True)
    return {p.name: p.read_bytes() for p in folder.iterdir() if p.name != "pic.gif"}


@pytest.mark.parametrize(
    "program, letters, keywords",
    [
        ("lumivert", "-p", {}),
        ("lumivert", "-pi", {"interlace": True}),
        ("lumivert-apng", "-p", {"apng": True}),
    ],
)
def test_convert_path_writes_the_programs_files(tmp_path, program, letters, keywords):
    (tmp_path / "cli").mkdir()
    (tmp_path / "in").mkdir()
    expected = program_files(program, letters, SAMPLE, tmp_path / "cli")
    shutil.copyfile(SAMPLE, tmp_path / "in" / "pic.gif")
    # The programs' .gif is added to a name that does not open.
    beside = lumivert.convert_path(tmp_path / "in" / "pic", **keywords)
    outputs = [str(tmp_path / "in" / name) for name in sorted(expected, key=len)]
    outputs.sort(key=lambda name: (not name.endswith("png"), name))
    assert beside.ok and beside.error is None and beside.message == ""
    assert beside.name == str(tmp_path / "in" / "pic") and beside.outputs == outputs
    files = {p.name: p.read_bytes() for p in (tmp_path / "in").iterdir() if p.name != "pic.gif"}
    assert files == expected
    (tmp_path / "out").mkdir()
    into = lumivert.convert_path(str(tmp_path / "in" / "pic.gif"), tmp_path / "out", **keywords)
    assert into.outputs == [output.replace("/in/", "/out/") for output in outputs]
    assert {p.name: p.read_bytes() for p in (tmp_path / "out").iterdir()} == expected


def test_a_bad_input_gives_a_record_and_leaves_nothing(tmp_path):
    (tmp_path / "empty.gif").write_bytes(b"")
    (tmp_path / "text.gif").write_bytes(b"not a GIF at all")
    (tmp_path / "cut.gif").write_bytes(SAMPLE.read_bytes()[:-40])
    cases = [
        ("missing.gif", lumivert.ReadError, "No such file or directory"),
        ("empty.gif", lumivert.NotGifError, "error reading magic number"),
        ("text.gif", lumivert.NotGifError, "not a GIF file"),
        ("cut.gif", lumivert.DamagedError, ""),
    ]
    for name, error, message in cases:
        result = lumivert.convert_path(tmp_path / name)
        assert (result.ok, result.error, result.outputs) == (False, error, []), name
        assert message in result.message and result.message in result.messages
    assert sorted(p.name for p in tmp_path.iterdir()) == ["cut.gif", "empty.gif", "text.gif"]
    # With salvage, the broken file converts as the program salvages it.
    assert lumivert.convert_path(tmp_path / "cut.gif", salvage=True).ok


def unwritable_folders(tmp_path):
    """Folders that cannot be written whoever runs the test: a file where the folder should be,
    and a folder under it, which cannot be made."""
    (tmp_path / "file").write_bytes(b"a file")
    return [tmp_path / "file", tmp_path / "file" / "sub"]


def test_convert_path_into_a_folder_that_cannot_be_written(tmp_path, pic):
    folders = unwritable_folders(tmp_path)
    # As root a read-only folder is written all the same: that case runs for other users only.
    if os.geteuid() != 0:
        (tmp_path / "read-only").mkdir(mode=0o555)
        folders.append(tmp_path / "read-only")
    for folder in folders:
        for apng in (False, True):
            result = lumivert.convert_path(pic, folder, apng=apng)
            assert (result.ok, result.error, result.outputs) == (False, lumivert.WriteError, [])
            assert result.message.startswith(str(folder / "pic.")), result.message
    assert sorted(p.name for p in tmp_path.iterdir() if p.is_file()) == ["file", "pic.gif"]
    assert all(not folder.is_dir() or not any(folder.iterdir()) for folder in folders)


# Converts argv[1] into the folder argv[2], where noise.png holds an older file, and prints the
# record and the folder's files afterwards.
CONVERT_INTO = """
import json, os, resource, signal, sys
import lumivert
if sys.argv[3] == "size limit":
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (50000, 50000))
result = lumivert.convert_path(sys.argv[1], sys.argv[2], threads=2)
files = {name: os.path.getsize(os.path.join(sys.argv[2], name)) for name in os.listdir(sys.argv[2])}
outputs = [os.path.basename(output) for output in result.outputs]
record = [result.ok, result.error.__name__, result.system_error, result.messages]
print(json.dumps(record + [outputs, files]))
"""

# A disk of 64 KiB in a mount namespace of its own, with the older file on it, for the command
# after the folder.
FULL_DISK = (
    'mount -t tmpfs -o size=64k tmpfs "$1" && printf old > "$1/noise.png" && shift && exec "$@"'
)


def can_mount_a_tmpfs():
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        return False
    probe = ["unshare", "-m", "sh", "-c", "mount -t tmpfs -o size=4k tmpfs /mnt"]
    return subprocess.run(probe, capture_output=True).returncode == 0


# An image of 90 KB of noise, over either limit, and three of 41 KB, of which the disk holds the
# first alone (as the program leaves it, the outputs written stay and the others fail).
@pytest.mark.parametrize(
    "limit, size, frames, left",
    [
        ("full disk", 300, 1, []),
        ("size limit", 300, 1, []),
        ("full disk", 200, 3, ["noise.png"]),
    ],
)
def test_convert_path_onto_a_full_disk_leaves_nothing(tmp_path, limit, size, frames, left):
    source = tmp_path / "noise.gif"
    source.write_bytes(noise_gif(size, size, frames=frames))
    folder = tmp_path / "out"
    folder.mkdir()
    command = [sys.executable, "-c", CONVERT_INTO, str(source), str(folder), limit]
    if limit == "full disk":
        if not can_mount_a_tmpfs():
            pytest.skip("a small tmpfs needs root and a mount namespace (unshare -m)")
        command = ["unshare", "-m", "sh", "-c", FULL_DISK, "sh", str(folder), *command]
    else:
        (folder / "noise.png").write_bytes(b"old")
    run = subprocess.run(command, capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    ok, error, system_error, messages, outputs, files = json.loads(run.stdout)
    reason = errno.ENOSPC if limit == "full disk" else errno.EFBIG
    assert (ok, error, system_error, outputs) == (False, "WriteError", reason, left)
    last = "noise.png" if frames == 1 else f"noise.p{frames - 1:02}"
    assert f"{folder / last}: {os.strerror(reason)}\n" in messages
    # No temporary file; the older file stays as it was unless an output replaced it.
    assert sorted(files) == ["noise.png"]
    assert (files["noise.png"] == 3) == (left == [])


def test_progress_reports_and_cancels(tmp_path):
    data = noise_gif(64, 64, frames=2)
    (tmp_path / "noise.gif").write_bytes(data)
    reports = []
    result = lumivert.convert(data, progress=reports.append)
    assert result == lumivert.convert(data)
    assert reports and all(isinstance(report, lumivert.Progress) for report in reports)
    assert {report.stage for report in reports} <= {"reading", "writing"}
    assert all(0 <= report.done <= report.total and report.image in (1, 2) for report in reports)

    with pytest.raises(lumivert.CancelledError):
        lumivert.convert(data, progress=lambda report: False)
    with pytest.raises(lumivert.CancelledError):
        lumivert.to_apng(tmp_path / "noise.gif", progress=lambda report: False)

    class Stop(Exception):
        pass

    def stop(report):
        raise Stop(report.stage)

    with pytest.raises(Stop):
        lumivert.convert(io.BytesIO(data), progress=stop)
    with pytest.raises(Stop):
        lumivert.convert_path(tmp_path / "noise.gif", progress=stop)
    cancelled = lumivert.convert_path(tmp_path / "noise.gif", progress=lambda report: False)
    assert not cancelled.ok and cancelled.outputs == []
    assert cancelled.error is lumivert.CancelledError
    # Neither cancel left an output or a temporary file.
    assert [p.name for p in tmp_path.iterdir()] == ["noise.gif"]
    with pytest.raises(TypeError):
        lumivert.convert(data, progress=3)
    # The module converts again after an exception left a conversion.
    assert lumivert.convert(data) == result
