"""The module in the life of a process: Ctrl-C during a conversion and in a loop over images,
the thread count from the environment, and a child of fork converting. Each runs in a child
interpreter, so that a hang fails the test at its timeout instead of stopping the run."""

import os
import signal
import subprocess
import sys
from pathlib import Path

import pytest

from gifs import noise_gif

SAMPLE = Path(os.environ["LUMIVERT_SAMPLE"])


def python(script, *arguments, env=None, **options):
    return subprocess.Popen(
        [sys.executable, "-c", script, *map(str, arguments)],
        env={**os.environ, **(env or {})},
        stdout=subprocess.PIPE,
        text=True,
        **options,
    )


INTERRUPTED = """
import signal, sys, threading, time, traceback
from pathlib import Path
import lumivert
# Python sets its KeyboardInterrupt handler only where SIGINT is not ignored at its start, and
# under nohup or a shell's trap it is inherited ignored: set it as an interactive session has it.
signal.signal(signal.SIGINT, signal.default_int_handler)
data = Path(sys.argv[1]).read_bytes()
# The child says when the conversion is under way: once the profiler has seen the call into the
# library begin and not end, and the main thread's frame is _run's, no longer the profiler's own.
# A thread of its own looks, while the module has let the interpreter go. (Asking with SIGUSR1
# until an answer came from inside the call nested the answers under load, each ask coming
# before the last answer had returned, until Python's recursion limit.)
main = threading.main_thread().ident
calling = [False]
def watch(frame, event, arg):
    if arg is lumivert._lumivert.convert:
        calling[0] = event == "c_call"
def tell_when_inside():
    while not (calling[0] and sys._current_frames()[main].f_code is lumivert._run.__code__):
        time.sleep(0.001)
    print("under way", flush=True)
threading.Thread(target=tell_when_inside, daemon=True).start()
sys.setprofile(watch)
print("converting", flush=True)
try:
    lumivert.convert(data, threads=1)
    print("finished", flush=True)
except KeyboardInterrupt as interrupt:
    names = [frame.name for frame in traceback.extract_tb(interrupt.__traceback__)]
    print("interrupted in", names[-1], flush=True)
# The module converts again after the interrupt.
images = lumivert.convert(Path(sys.argv[2]).read_bytes()).images
print("then", len(images), "images", flush=True)
"""


@pytest.fixture
def big(tmp_path):
    """40 images of a megapixel: a SIGINT sent once they are under way comes long before their
    end."""
    path = tmp_path / "big.gif"
    path.write_bytes(noise_gif(1000, 1000, frames=40))
    return path


def test_ctrl_c_stops_a_conversion_inside_the_call(big):
    child = python(INTERRUPTED, big, SAMPLE)
    try:
        assert child.stdout.readline() == "converting\n"
        assert child.stdout.readline() == "under way\n"
        child.send_signal(signal.SIGINT)
        # Raised from the call into the library, not after it returned. How soon is measured in
        # the bench, not here.
        assert child.stdout.readline() == "interrupted in _run\n"
        assert child.stdout.readline() == "then 2 images\n"
        assert child.wait(timeout=30) == 0
    finally:
        child.kill()
        child.wait()


IMAGES_INTERRUPTED = """
import signal, sys, threading, time
from pathlib import Path
import lumivert
signal.signal(signal.SIGINT, signal.default_int_handler)
generator = lumivert.images(Path(sys.argv[1]).read_bytes(), threads=1)
try:
    for image in generator:
        print("image", flush=True)
        # Waits here for the parent's SIGINT, which the next image may come before. Not in
        # signal.pause(): the signal may land on one of the conversion's threads, which wakes
        # nothing here, and only the interpreter's next look at its flags raises it.
        while True:
            time.sleep(0.01)
except KeyboardInterrupt:
    generator.close()
    left = [t for t in threading.enumerate() if t.name == "lumivert.images"]
    print("interrupted,", len(left), "left", flush=True)
print("then", len(list(lumivert.images(Path(sys.argv[2]).read_bytes()))), "images", flush=True)
"""


def test_ctrl_c_in_a_loop_over_images_stops_their_conversion(big):
    child = python(IMAGES_INTERRUPTED, big, SAMPLE)
    try:
        assert child.stdout.readline() == "image\n"
        child.send_signal(signal.SIGINT)
        # The generator closed, its thread gone, and the module converting again.
        said = [child.stdout.readline() for _ in range(2)]
        assert said == ["interrupted, 0 left\n", "then 2 images\n"]
        assert child.wait(timeout=60) == 0
    finally:
        child.kill()
        child.wait()


THREADS = """
import os, sys
from pathlib import Path
import lumivert
data = Path(sys.argv[1]).read_bytes()
counts = []
for threads in (None, 3):
    lumivert.convert(data, threads=threads)
    counts.append(len(os.listdir("/proc/self/task")))
print(*counts)
"""


def test_threads_default_to_the_environment_setting(tmp_path):
    # Four megapixels: pieces enough for every worker to start.
    big = tmp_path / "big.gif"
    big.write_bytes(noise_gif(1000, 1000, frames=4))
    child = python(THREADS, big, env={"LUMIVERT_THREADS": "2"})
    # The calling thread is one of a pool's threads, so a pool of n starts n - 1 workers: 2
    # threads in all after the first call, then 2 more for threads=3. The library caps both
    # counts at the CPUs the process may run on, which the child inherits from this one.
    cpus = len(os.sched_getaffinity(0))
    first = min(2, cpus)
    assert child.communicate(timeout=60)[0] == f"{first} {first + min(3, cpus) - 1}\n"


FORKED = """
import multiprocessing, os, sys
from functools import partial
from pathlib import Path
import lumivert
data = Path(sys.argv[1]).read_bytes()
# Every worker of the parent's pools is waiting for work when the children are made.
threads = os.cpu_count()
expected = [lumivert.convert(data, threads=threads), lumivert.to_apng(data, threads=threads)]
pid = os.fork()
if pid == 0:
    again = [lumivert.convert(data, threads=threads), lumivert.to_apng(data, threads=threads)]
    os._exit(0 if again == expected else 1)
print("fork", os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]), flush=True)
with multiprocessing.get_context("fork").Pool(4) as pool:
    animations = pool.map(partial(lumivert.to_apng, threads=threads), [data] * 8)
    print("pool", animations == [expected[1]] * 8, flush=True)
"""


def test_a_child_of_fork_converts_on_the_parents_pools(tmp_path):
    big = tmp_path / "big.gif"
    big.write_bytes(noise_gif(600, 600, frames=12))
    # A session of its own, so that a hang ends with the children of fork too.
    child = python(FORKED, big, start_new_session=True)
    try:
        output = child.communicate(timeout=60)[0]
    finally:
        try:
            os.killpg(child.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        child.wait()
    assert output == "fork 0\npool True\n"
