"""lumivert.batch against lumivert-batch itself: the plan is the batch's list of a share, the
journal one that the batch writes, continues, resumes and sums up, synced as the batch syncs."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import lumivert
import lumivert.batch
from gifs import noise_gif

BUILD = Path(os.environ["LUMIVERT_BUILD"])
SAMPLE = Path(os.environ["LUMIVERT_SAMPLE"])


def batch(*arguments, cwd):
    return subprocess.run(
        [str(BUILD / "lumivert-batch"), *map(os.fsdecode, arguments)], cwd=cwd, capture_output=True
    )


def plan_tree(top):
    """A tree of what the walk must tell apart: both endings, names that are not a GIF's, a
    folder with a GIF's name, links (not followed), a FIFO, a temporary file, odd bytes in
    names, and names that sort differently as paths than as folders and files."""
    tree = top / "tree"
    for folder in ("a/deep/er", "folder.gif", "empty", "many"):
        (tree / folder).mkdir(parents=True)
    names = ["a.gif", "a-b.gif", "A.GIF", "with space.gif", "new\nline.gif", "a/b.gif",
             "a/deep/er/c.gif", "folder.gif/inside.gif", "x.Gif", ".gif", "notes.txt",
             ".lumivert-abc123"]
    names += [f"many/f{i}.gif" for i in range(40)]
    for name in names:
        shutil.copyfile(SAMPLE, tree / name)
    shutil.copyfile(SAMPLE, os.fsencode(tree) + b"/caf\xe9.gif")
    os.symlink("a.gif", tree / "link.gif")
    os.symlink("a", tree / "linked")
    os.symlink("nowhere.gif", tree / "gone.gif")
    os.mkfifo(tree / "pipe.gif")
    return tree


def dry_run_names(output):
    """The dry run's lines, unquoted: a name with a newline is quoted, its newline escaped."""
    names = []
    for line in output.splitlines():
        if line.startswith(b'"'):
            line = line[1:-1].replace(b"\\n", b"\n")
        names.append(line)
    return names


def records(journal):
    """Each record's fields, their escapes undone (the tree's names hold newlines alone)."""
    lines = journal.read_bytes().split(b"\n")
    return [[f.replace(b"\\n", b"\n") for f in line.split(b"\t")] for line in lines[1:-1]]


def test_the_plan_is_the_batchs_list_of_each_share(tmp_path, monkeypatch):
    tree = plan_tree(tmp_path)
    monkeypatch.chdir(tmp_path)
    for shards in (1, 2, 5):
        together = []
        for share in range(1, shards + 1):
            planned = lumivert.batch.plan("tree", shard=(share, shards))
            listed = batch("--dry-run", "--shard", f"{share}/{shards}", "tree", cwd=tmp_path)
            assert listed.returncode == 0, listed.stderr
            # In the batch's order, and with the paths the batch's journal gives them.
            names = [b"tree/" + os.fsencode(entry.relative) for entry in planned]
            assert names == dry_run_names(listed.stdout), (share, shards)
            paths = [f"{tmp_path}/{os.fsdecode(name)}" for name in names]
            assert [entry.path for entry in planned] == paths
            assert all(entry.out_dir is None for entry in planned)
            together += planned
        assert len(together) == len({entry.path for entry in together}) == 49
    # A file given as the root is its own share's, by its own name.
    for share in (1, 2, 3):
        planned = lumivert.batch.plan(tree / "a.gif", shard=(share, 3))
        listed = batch("--dry-run", "--shard", f"{share}/3", "tree/a.gif", cwd=tmp_path)
        assert [entry.relative for entry in planned] == ["a.gif"] * len(listed.stdout.split())


def test_the_plans_output_folders_are_those_the_batch_writes(tmp_path, monkeypatch):
    tree = plan_tree(tmp_path)
    (tmp_path / "png").mkdir()
    monkeypatch.chdir(tmp_path)
    # -O's folder need not be there yet, and is named through the part that is.
    planned = lumivert.batch.plan(tree, out_dir="png/new")
    run = batch("-O", "png/new", "-l", "journal", "tree", cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    written = {fields[3]: os.path.dirname(fields[5]) for fields in records(tmp_path / "journal")}
    assert written == {os.fsencode(e.path): os.fsencode(e.out_dir) for e in planned}
    by_name = {entry.relative: entry.out_dir for entry in planned}
    assert by_name["a/deep/er/c.gif"] == str(tmp_path / "png/new/a/deep/er")


def test_a_tree_the_batch_refuses_is_refused_in_every_share(tmp_path):
    (tmp_path / "tree/sub").mkdir(parents=True)
    for name in ("sub/pic.gif", "sub/pic.GIF", "other.gif"):
        shutil.copyfile(SAMPLE, tmp_path / "tree" / name)
    for shard in (None, (1, 2), (2, 2)):
        with pytest.raises(lumivert.batch.PlanError) as refused:
            lumivert.batch.plan(tmp_path / "tree", shard=shard)
        written_twice = f"{tmp_path}/tree/sub/pic.png would be written by"
        assert refused.value.problems == [f"{written_twice} {tmp_path}/tree/sub/pic.GIF " +
                                          f"{tmp_path}/tree/sub/pic.gif"]
    run = batch("tree", cwd=tmp_path)
    assert run.returncode == 1 and b"nothing converted" in run.stderr
    with pytest.raises(FileNotFoundError):
        lumivert.batch.plan(tmp_path / "missing")


@pytest.mark.parametrize("shard", [(0, 3), (4, 3), (1,), (1, 1000000), (True, 2), "1/3", [1, 3]])
def test_a_share_is_k_of_n(tmp_path, shard):
    with pytest.raises(ValueError):
        lumivert.batch.plan(tmp_path, shard=shard)
    with pytest.raises(ValueError):
        lumivert.batch.Journal(tmp_path / "journal", tmp_path, shard=shard)
    assert not (tmp_path / "journal").exists()


def mixed_tree(top):
    """Good files of one and of three images, and broken ones of each class the batch tells
    apart: cut short (damaged), not a GIF, empty, a header alone."""
    tree = top / "tree"
    (tree / "sub").mkdir(parents=True)
    for i in range(6):
        (tree / f"noise{i}.gif").write_bytes(noise_gif(8 + i, 8, frames=1 + i % 3, seed=i))
    (tree / "sub/cut.gif").write_bytes(noise_gif(40, 40, seed=9)[:-30])
    (tree / "sub/text.gif").write_bytes(b"not a GIF at all")
    (tree / "sub/empty.gif").write_bytes(b"")
    (tree / "sub/header.gif").write_bytes(b"GIF89a")
    shutil.copyfile(SAMPLE, tree / "sub/sample.gif")
    return tree


def files_below(folder):
    return {p.relative_to(folder): p.read_bytes() for p in folder.rglob("*") if p.is_file()}


@pytest.mark.parametrize(
    "shard, keywords, letters",
    [(None, {}, []), ((2, 3), {"salvage": True, "software": False}, ["-o", "rs"])],
)
def test_the_journal_is_the_one_the_batch_writes(tmp_path, monkeypatch, shard, keywords, letters):
    tree = mixed_tree(tmp_path)
    sharing = [] if shard is None else ["--shard", f"{shard[0]}/{shard[1]}"]
    run = batch(*sharing, *letters, "-O", "out", "-l", "batch.log", tree, cwd=tmp_path)
    assert run.returncode in (0, 3), run.stderr
    expected = files_below(tmp_path / "out")
    shutil.rmtree(tmp_path / "out")
    # The batch converts without the module's pixel limits.
    monkeypatch.setattr(lumivert, "MAX_IMAGE_PIXELS", 10)
    journal = tmp_path / "python.log"
    with lumivert.batch.Journal(journal, tree, shard=shard, out_dir=tmp_path / "out",
                                **keywords) as written:
        done = written.convert_share()
    assert files_below(tmp_path / "out") == expected
    ours = journal.read_bytes().split(b"\n")
    theirs = (tmp_path / "batch.log").read_bytes().split(b"\n")
    assert ours[0] == theirs[0] and sorted(ours[1:]) == sorted(theirs[1:])
    assert done.converted == sum(line.startswith(b"file\t0\t") for line in theirs)
    assert done.skipped == 0 and len(done.failed) == sum(b"\terror=" in line for line in theirs)
    summaries = [batch("--summary", name, cwd=tmp_path) for name in ("python.log", "batch.log")]
    assert summaries[0].returncode == summaries[1].returncode == run.returncode
    assert summaries[0].stderr == summaries[1].stderr
    for path, line in done.failed:
        assert f"  {path}: {line}\n".encode() in summaries[0].stderr


def test_a_journal_of_the_same_run_is_continued(tmp_path):
    tree = mixed_tree(tmp_path)
    journal = tmp_path / "journal"
    entries = lumivert.batch.plan(tree, out_dir=tmp_path / "out")
    with lumivert.batch.Journal(journal, tree, out_dir=tmp_path / "out") as first:
        assert first.converted == frozenset()
        results = [first.convert(entry) for entry in entries[:4]]
        # While it is held, neither another journal nor the batch writes it.
        with pytest.raises(BlockingIOError):
            lumivert.batch.Journal(journal, tree, out_dir=tmp_path / "out")
        held = batch("--continue", "-l", journal, cwd=tmp_path)
        assert held.returncode == 1 and b"in use by another run" in held.stderr
    assert [result.ok for result in results] == [True, True, True, True]
    # An empty output is what a crash leaves of a record's file: it is converted again. So is
    # the file of a torn last line.
    Path(results[0].outputs[0]).write_bytes(b"")
    with open(journal, "ab") as torn:
        torn.write(b"file\t0\t1\t" + os.fsencode(entries[4].path))
    with lumivert.batch.Journal(journal, tree, out_dir=tmp_path / "out") as again:
        assert again.converted == {entry.path for entry in entries[1:4]}
        done = again.convert_share()
    assert (done.converted, done.skipped, len(done.failed)) == (len(entries) - 7, 3, 4)
    # The batch sees one run that converted every good file.
    summary = batch("--summary", journal, cwd=tmp_path)
    assert summary.returncode == 3
    assert summary.stderr.startswith(f"lumivert-batch: {len(entries)} files: ".encode() +
                                     f"{len(entries) - 4} converted, 4 failed\n".encode())
    for other in ({"out_dir": tmp_path / "elsewhere"}, {"shard": (1, 2)}, {"salvage": True}):
        with pytest.raises(ValueError, match="records another run"):
            lumivert.batch.Journal(journal, tree, **other)
    with pytest.raises(ValueError, match="closed"):
        again.record(results[0])


def test_the_command_line_goes_on_with_a_journal_that_python_began(tmp_path, monkeypatch):
    tree = mixed_tree(tmp_path)
    monkeypatch.chdir(tmp_path)
    journal = tmp_path / "journal"
    entries = lumivert.batch.plan(tree, shard=(1, 2), out_dir="out")
    with lumivert.batch.Journal(journal, tree, shard=(1, 2), out_dir="out") as began:
        for entry in entries[:3]:
            began.convert(entry)
    # --continue takes the paths, -O and the share from the journal; it converts again what
    # failed.
    run = batch("--continue", "-l", journal, cwd=tmp_path)
    broken = sum("/sub/" in entry.path and "sample" not in entry.path for entry in entries)
    skipped = sum("/sub/" not in entry.path or "sample" in entry.path for entry in entries[:3])
    converted = len(entries) - broken - skipped
    counts = f"{len(entries)} files: {converted} converted, {broken} failed, {skipped} skipped"
    assert run.returncode == 3 and f"lumivert-batch: {counts}\n".encode() in run.stderr
    whole = batch("--shard", "1/2", "-O", "whole", "-l", "whole.log", tree, cwd=tmp_path)
    assert whole.returncode == 3
    assert files_below(tmp_path / "out") == files_below(tmp_path / "whole")


# Converts the tree argv[1] into argv[2] with a journal argv[3], syncing unless argv[4] says not.
CONVERT_SHARE = """
import sys
import lumivert.batch
with lumivert.batch.Journal(sys.argv[3], sys.argv[1], out_dir=sys.argv[2],
                            sync=sys.argv[4] == "sync") as journal:
    print(journal.convert_share())
"""


def synced_before_records(log):
    """What is wrong in the shim's log: each output a record names must have been renamed or
    linked into place before a sync began that ended before the record was written."""
    renamed, syncing, synced, wrong, outputs = set(), set(), set(), [], 0
    for line in log.split(b"\n"):
        if line.startswith((b"rename ", b"link ")):
            renamed.add(line.split(b" ", 1)[1])
        elif line.startswith(b"syncfs begin"):
            syncing |= renamed
        elif line.startswith(b"syncfs end"):
            synced |= syncing
            renamed -= syncing
            syncing = set()
        elif line.startswith((b"record file\t", b"file\t")):
            for output in line.split(b"\t")[5:]:
                if not output.startswith(b"error="):
                    outputs += 1
                    wrong += [] if output in synced else [output]
    return wrong if outputs else ["no record with outputs"]


@pytest.mark.parametrize("sync", ["sync", "no-sync"])
def test_each_record_follows_the_sync_of_its_outputs(tmp_path, sync):
    shim = BUILD / "tests" / "libsync_shim.so"
    if not shim.exists():
        pytest.skip(f"no {shim}")
    tree = mixed_tree(tmp_path)
    log = tmp_path / "shim.log"
    command = [sys.executable, "-c", CONVERT_SHARE, tree, tmp_path / "out", "journal", sync]
    environment = {**os.environ, "LD_PRELOAD": str(shim), "SYNC_SHIM_LOG": str(log)}
    run = subprocess.run(command, cwd=tmp_path, env=environment, capture_output=True)
    assert run.returncode == 0, run.stderr
    if sync == "sync":
        assert synced_before_records(log.read_bytes()) == []
    else:
        assert b"syncfs" not in log.read_bytes()
