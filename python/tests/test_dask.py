"""A Dask cluster converting a tree through lumivert.batch, one share a task, and a worker
killed in the middle of its share: the command line goes on with the shares' journals, as their
summary says to, and the set ends as one local lumivert-batch run makes it."""

import os
import shlex
import signal
import subprocess
import sys
import threading
from pathlib import Path

import pytest

import lumivert.batch
from gifs import noise_gif

# scripts/test.sh installs distributed and asks for this test; elsewhere it needs distributed.
if os.environ.get("LUMIVERT_REQUIRE_DASK") == "1":
    import distributed
else:
    distributed = pytest.importorskip("distributed")
import cloudpickle  # noqa: E402 (distributed's own)
import dask  # noqa: E402

BUILD = Path(os.environ["LUMIVERT_BUILD"])
SHARES = 6
# The files the held share converts before it says so and waits to be killed.
HELD_AFTER = 10

# The tasks travel to the workers by value: the workers cannot import this file.
cloudpickle.register_pickle_by_value(sys.modules[__name__])


def share_task(journal, root, share, out_dir):
    with lumivert.batch.Journal(journal, root, shard=(share, SHARES), out_dir=out_dir) as written:
        return written.convert_share()


def held_share_task(journal, root, share, out_dir):
    """Converts the share's first files, says so with its process and what they gave, then
    waits to be killed (for five minutes at most)."""
    with lumivert.batch.Journal(journal, root, shard=(share, SHARES), out_dir=out_dir) as written:
        entries = lumivert.batch.plan(root, (share, SHARES), out_dir)[:HELD_AFTER]
        results = [written.convert(entry) for entry in entries]
        written.flush()
        ok = sum(result.ok for result in results)
        distributed.Queue("held").put((os.getpid(), ok, len(results) - ok))
        threading.Event().wait(300)


def make_tree(tree):
    """300 small GIFs of one to four images in 21 folders, 20 of them broken: cut short, a
    header without its screen, empty. Returns the count broken."""
    broken = 0
    for i in range(300):
        folder = tree / f"d{i % 7}" / f"e{i % 3}"
        folder.mkdir(parents=True, exist_ok=True)
        data = noise_gif(4 + i % 9, 4 + i % 5, frames=1 + i % 4, seed=i)
        if i % 15 == 7:
            data = [data[:-12], b"GIF? no", b""][i % 3]
            broken += 1
        (folder / f"pic{i}.gif").write_bytes(data)
    return broken


def files_below(folder):
    return {p.relative_to(folder): p.read_bytes() for p in folder.rglob("*") if p.is_file()}


def batch(*arguments, cwd):
    command = [str(BUILD / "lumivert-batch"), *map(str, arguments)]
    return subprocess.run(command, cwd=cwd, capture_output=True, text=True)


def test_a_killed_workers_share_is_completed_from_the_command_line(tmp_path):
    tree = (tmp_path / "tree").resolve()
    broken = make_tree(tree)
    local = batch("-j", "4", "-O", "local", "-l", "local.log", tree, cwd=tmp_path)
    assert local.returncode == 3, local.stderr

    out = tmp_path / "out"
    journals = [tmp_path / f"journal.{share}" for share in range(1, SHARES + 1)]
    # The held task's share is not given to another worker: the command line completes it.
    with dask.config.set({"distributed.scheduler.allowed-failures": 0}):
        cluster = distributed.LocalCluster(
            n_workers=3,
            threads_per_worker=1,
            processes=True,
            host="127.0.0.1",
            dashboard_address=None,
            silence_logs=50,
        )
        with cluster, distributed.Client(cluster) as client:
            held = client.submit(held_share_task, journals[0], tree, 1, out, pure=False)
            pid, held_ok, held_failed = distributed.Queue("held").get(timeout=120)
            others = [address for address, p in client.run(os.getpid).items() if p != pid]
            rest = client.map(
                share_task,
                journals[1:],
                [tree] * (SHARES - 1),
                range(2, SHARES + 1),
                [out] * (SHARES - 1),
                workers=others,
                pure=False,
            )
            os.kill(pid, signal.SIGKILL)
            distributed.wait([held, *rest])
            assert held.status == "error"
            assert isinstance(held.exception(), distributed.KilledWorker)
            done = client.gather(rest)

    total = 300
    ok = held_ok + sum(share.converted + share.skipped for share in done)
    failed = held_failed + sum(len(share.failed) for share in done)
    assert 0 < held_ok + held_failed == HELD_AFTER and ok + failed < total
    # The journals of all shares sum up as one run, which is incomplete, and say how to go on.
    summary = batch("--summary", *journals, cwd=tmp_path)
    counts = f"{total} files: {ok} converted, {failed} failed, {total - ok - failed} not reached"
    assert summary.returncode == 1 and summary.stderr.startswith(f"lumivert-batch: {counts}\n")
    go_on = summary.stderr.splitlines()[-1].split("; to go on: ")[1]
    assert shlex.split(go_on)[:2] == ["lumivert-batch", "--continue"]
    path = f"{BUILD}:{os.environ['PATH']}"
    resumed = subprocess.run(go_on, shell=True, cwd=tmp_path, env={**os.environ, "PATH": path},
                             capture_output=True, text=True)
    counts = f"{total} files: {total - ok - broken} converted, {broken} failed, {ok} skipped"
    assert resumed.returncode == 3 and f"lumivert-batch: {counts}\n" in resumed.stderr
    # Every output as the local run wrote it, and nothing else: no temporary file is left.
    assert files_below(out) == files_below(tmp_path / "local")
    # The first journal now holds the whole run: its summary is the local run's.
    whole = batch("--summary", journals[0], cwd=tmp_path)
    assert (whole.returncode, whole.stderr) == (3, local.stderr)
