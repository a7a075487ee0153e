"""lumivert.images against lumivert.convert: the same images one by one, a stream that fails
after k images, and a loop left early, whose conversion stops and leaves no thread behind."""

import gc
import os
import subprocess
import threading
from pathlib import Path

import pytest

import lumivert
from gifs import noise_gif

BUILD = Path(os.environ["LUMIVERT_BUILD"])
SAMPLE = Path(os.environ["LUMIVERT_SAMPLE"])


def fixtures(folder):
    """Every fixture GIF of the C tests, written by the build's fixture_files."""
    subprocess.run([str(BUILD / "tests" / "fixture_files"), str(folder)], check=True)
    return sorted(path for path in folder.iterdir() if path.suffix == ".gif")


def taken(generator):
    """The images a generator gives, and what it ends with: its return value or its error."""
    got = []
    try:
        while True:
            got.append(next(generator))
    except StopIteration as end:
        return got, end.value
    except lumivert.Error as error:
        return got, error


def converted(data, **keywords):
    try:
        return lumivert.convert(data, "pic.gif", **keywords)
    except lumivert.Error as error:
        return error


def images_threads():
    return [name for name in (t.name for t in threading.enumerate()) if name == "lumivert.images"]


@pytest.mark.parametrize("threads", [1, 3])
def test_every_fixture_whole_and_cut_gives_converts_images(tmp_path, threads):
    failing_after_images = 0
    for path in fixtures(tmp_path):
        whole = path.read_bytes()
        for data in (whole, whole[: len(whole) // 2]):
            salvaged = converted(data, salvage=True, threads=threads)
            for salvage in (False, True):
                what = f"{path.name} {len(data)} bytes salvage={salvage}"
                expected = converted(data, salvage=salvage, threads=threads)
                got, end = taken(lumivert.images(data, "pic.gif", salvage=salvage, threads=threads))
                if isinstance(expected, lumivert.Result):
                    assert got == expected.images, what
                    assert end == expected.messages, what
                    continue
                assert type(end) is type(expected), what
                assert (end.code, end.message, end.messages) == (
                    expected.code,
                    expected.message,
                    expected.messages,
                ), what
                assert end.count == len(got), what
                if isinstance(salvaged, lumivert.Result):
                    # What a failing stream gave is the first of what salvage keeps.
                    assert got == salvaged.images[: len(got)], what
                    failing_after_images += len(got) > 0
    assert failing_after_images > 0


def test_a_stream_failing_after_three_images_gives_them_then_raises():
    whole = noise_gif(64, 64, frames=5)
    images = lumivert.convert(whole, "clip.gif").images
    # Cut inside the fourth image's data: 3 images are complete, the fourth is not.
    cut = whole[: len(whole) * 7 // 10]
    given = []
    with pytest.raises(lumivert.DamagedError) as raised:
        for image in lumivert.images(cut, "clip.gif"):
            given.append(image)
    assert given == images[:3]
    assert raised.value.count == 3
    with pytest.raises(lumivert.DamagedError) as from_convert:
        lumivert.convert(cut, "clip.gif")
    assert raised.value.messages == from_convert.value.messages
    assert from_convert.value.count == 0
    # With salvage, as the program: the three and what was read of the fourth.
    salvaged = list(lumivert.images(cut, "clip.gif", salvage=True))
    assert salvaged == lumivert.convert(cut, "clip.gif", salvage=True).images
    assert len(salvaged) == 4


def test_the_arguments_are_checked_at_the_call():
    with pytest.raises(ValueError):
        lumivert.images(SAMPLE.read_bytes(), threads=0)
    with pytest.raises(TypeError):
        lumivert.images("not bytes")  # type: ignore[arg-type]


@pytest.mark.parametrize("leave", ["close", "break", "collect"])
def test_a_loop_left_early_stops_the_conversion_and_leaves_no_thread(leave):
    # Enough large images that the conversion is far from its end when the first comes.
    data = noise_gif(400, 400, frames=40)
    first = lumivert.convert(data[: len(data) // 10], salvage=True).images[0]
    if leave == "close":
        generator = lumivert.images(data, threads=1)
        assert next(generator) == first
        generator.close()
    elif leave == "break":
        # The loop's generator goes with the loop.
        for image in lumivert.images(data, threads=1):
            assert image == first
            break
    else:
        generator = lumivert.images(data, threads=1)
        assert next(generator) == first
        del generator
        gc.collect()
    assert images_threads() == []
    # The module converts again.
    sample = SAMPLE.read_bytes()
    assert list(lumivert.images(sample)) == lumivert.convert(sample).images


def test_a_generator_never_started_starts_no_conversion():
    generator = lumivert.images(noise_gif(64, 64, frames=3))
    assert images_threads() == []
    generator.close()
    assert images_threads() == []


def test_generators_in_several_threads_at_once_give_converts_images():
    datas = [noise_gif(80, 60, frames=4, seed=seed) for seed in range(4)]
    expected = [lumivert.convert(data).images for data in datas]
    got = [None] * len(datas)

    def work(index):
        got[index] = list(lumivert.images(datas[index], threads=2))

    workers = [threading.Thread(target=work, args=(index,)) for index in range(len(datas))]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    assert got == expected
