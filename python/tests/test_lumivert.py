"""The Python module against the programs: the same bytes, the same messages, errors raised,
threads converting at once. Run by ctest with LUMIVERT_BUILD (the build folder) and
LUMIVERT_SAMPLE (a two-frame GIF) in the environment."""

import os
import subprocess
import tempfile
import threading
from pathlib import Path

import pytest

import lumivert
from gifs import noise_gif

BUILD = Path(os.environ["LUMIVERT_BUILD"])
SAMPLE = Path(os.environ["LUMIVERT_SAMPLE"])


def program_outputs(program, letters, data, name="pic.gif", smallest=False):
    """Runs the program on a copy of `data` called `name`; its files (but the input), stderr."""
    with tempfile.TemporaryDirectory() as folder:
        (Path(folder) / name).write_bytes(data)
        command = [str(BUILD / program)] + (["-" + letters] if letters else [])
        command += (["--smallest"] if smallest else []) + [name]
        run = subprocess.run(command, cwd=folder, capture_output=True)
        files = {
            path.name: path.read_bytes() for path in Path(folder).iterdir() if path.name != name
        }
        banner_end = run.stderr.index(b"\n") + 1
        return run.returncode, files, run.stderr[banner_end:].decode("utf-8", "surrogateescape")


@pytest.mark.parametrize(
    "letters, keywords",
    [
        ("p", {}),
        ("pih", {"interlace": True, "histogram": True}),
        ("ps", {"software": False}),
        ("pi", {"interlace": True, "smallest": True}),
    ],
)
def test_convert_gives_the_programs_files_and_messages(letters, keywords):
    data = SAMPLE.read_bytes()
    smallest = keywords.get("smallest", False)
    status, files, messages = program_outputs("lumivert", letters, data, smallest=smallest)
    result = lumivert.convert(data, "pic.gif", **keywords)
    assert status == 0
    assert {image.name: image.png for image in result.images} == files
    assert [image.name for image in result.images] == ["pic.png", "pic.p01"]
    assert result.messages == messages


def test_standard_input_names_and_the_animation():
    data = SAMPLE.read_bytes()
    assert [image.name for image in lumivert.convert(data).images] == ["noname.png", "noname.p01"]
    assert lumivert.convert(bytearray(data)) == lumivert.convert(memoryview(data))
    status, files, _ = program_outputs("lumivert-apng", "p", data)
    (image,) = lumivert.to_apng(data, "pic.gif").images
    assert status == 0 and files == {"pic.apng": image.png}
    status, files, _ = program_outputs("lumivert-apng", "p", data, smallest=True)
    (image,) = lumivert.to_apng(data, "pic.gif", smallest=True).images
    assert status == 0 and files == {"pic.apng": image.png}


@pytest.mark.parametrize(
    "data, expected",
    [
        (b"GIF89a", "failed to read screen descriptor"),
        (b"not a GIF at all", "not a GIF file"),
    ],
)
def test_a_failure_raises_with_the_messages(data, expected):
    with pytest.raises(lumivert.Error) as raised:
        lumivert.convert(data)
    assert expected in raised.value.messages
    assert raised.value.args[0] == raised.value.messages


def test_salvage_recovers_what_the_program_recovers():
    broken = SAMPLE.read_bytes()[:-40]
    status, files, messages = program_outputs("lumivert", "pr", broken)
    result = lumivert.convert(broken, "pic.gif", salvage=True)
    assert status == 0
    assert {image.name: image.png for image in result.images} == files
    assert result.messages == messages


def test_four_threads_convert_at_once():
    data = SAMPLE.read_bytes()
    expected = lumivert.convert(data, "pic.gif").images
    results = [None] * 4

    def work(index):
        results[index] = [lumivert.convert(data, "pic.gif").images for _ in range(25)]

    threads = [threading.Thread(target=work, args=(index,)) for index in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert all(run == expected for runs in results for run in runs)


def test_version_is_the_programs():
    assert lumivert.version.startswith("lumivert ")
    assert lumivert.version.split()[1] == lumivert.__version__


def test_names_as_str_bytes_or_path_like():
    data = SAMPLE.read_bytes()
    # A name that is not UTF-8, as os.listdir(bytes) gives it, comes back through os.fsencode.
    raw = b"caf\xe9.gif"
    for name in ["pic.gif", b"pic.gif", Path("pic.gif"), raw, os.fsdecode(raw)]:
        images = lumivert.convert(data, name).images
        stem = os.fsencode(name)[: -len(b".gif")]
        assert [os.fsencode(image.name) for image in images] == [stem + b".png", stem + b".p01"]
    (image,) = lumivert.to_apng(data, Path("folder/pic.gif")).images
    assert image.name == "folder/pic.apng"
    for wrong, error in [(3, TypeError), ("a\0b.gif", ValueError)]:
        with pytest.raises(error):
            lumivert.convert(data, wrong)


def test_repr_names_images_and_sizes_only():
    data = SAMPLE.read_bytes()
    result = lumivert.convert(data, "pic.gif")
    sizes = [len(image.png) for image in result.images]
    assert repr(result.images[0]) == f"<lumivert.Image 'pic.png', {sizes[0]} bytes>"
    assert repr(result) == (
        f"<lumivert.Result 2 images ('pic.png' {sizes[0]} bytes, 'pic.p01' {sizes[1]} bytes), "
        f"{len(result.messages)} characters of messages>"
    )
    many = lumivert.Result([lumivert.Image(f"p{i}", b"x" * i) for i in range(240)], "")
    assert len(repr(many)) < 200 and repr(many).endswith("and 236 more), 0 characters of messages>")
    images, messages = result
    assert images == result.images and messages == result.messages


def test_any_thread_count_gives_the_same_bytes():
    data = SAMPLE.read_bytes()
    expected = lumivert.convert(data, "pic.gif", threads=1)
    for threads in [2, 3, 64, 100000]:
        assert lumivert.convert(data, "pic.gif", threads=threads) == expected
        assert lumivert.to_apng(data, threads=threads) == lumivert.to_apng(data, threads=1)
    for wrong, error in [(0, ValueError), (-1, ValueError), (True, TypeError), ("2", TypeError)]:
        with pytest.raises(error):
            lumivert.convert(data, threads=wrong)


# With a progress callback, which the module sets on the main thread to see Ctrl-C, the library
# decodes an image in parts; a string of indices that crosses from one part to the next once
# lost its tail, and this image was taken for damaged ("image reading error").
def test_a_large_image_converts_on_the_main_thread_as_the_program_converts_it():
    data = noise_gif(3000, 3000, seed=5)
    status, files, _ = program_outputs("lumivert", "p", data)
    assert status == 0
    assert {image.name: image.png for image in lumivert.convert(data, "pic.gif").images} == files
