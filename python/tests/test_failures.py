"""Failures as the C library's error codes, each a subclass of lumivert.Error, and the pixel
limits that stop a huge declared image before its pixels are decoded."""

import os
from pathlib import Path

import pytest

import lumivert
from gifs import image, screen

SAMPLE = Path(os.environ["LUMIVERT_SAMPLE"])
PLAIN_TEXT = b"\x21\x01\x0c" + bytes(12) + b"\x00"
HUGE = screen(65535, 65535) + image(65535, 65535) + b";"


@pytest.mark.parametrize(
    "data, keywords, kind, message",
    [
        (b"not a GIF at all", {}, lumivert.NotGifError, "not a GIF file"),
        (b"GIF89a", {}, lumivert.ReadError, "failed to read screen descriptor"),
        (screen(10, 10) + b";", {}, lumivert.NoImageError, "number of images 0"),
        (SAMPLE.read_bytes()[:-40], {}, lumivert.DamagedError, "image reading error"),
        (screen(10, 10) + PLAIN_TEXT + b";", {}, lumivert.UnsupportedError, "Plain Text"),
        (HUGE, {"salvage": True}, lumivert.LimitError, "image of 65535 by 65535 pixels"),
    ],
)
def test_each_failure_raises_the_subclass_of_its_code(data, keywords, kind, message):
    with pytest.raises(kind) as raised:
        lumivert.convert(data, **keywords)
    error = raised.value
    assert isinstance(error, lumivert.Error)
    assert error.message.startswith(message)
    # The subclasses are the C codes, in the C enum's order.
    assert type(error).code == error.code == 1 + list(KINDS).index(kind)


@pytest.mark.parametrize("width, height", [(0, 5), (5, 0)])
def test_an_image_of_no_width_or_height_is_damaged(width, height):
    # libpng refuses to write such an image: the fault is the GIF's, not lumivert's.
    with pytest.raises(lumivert.DamagedError):
        lumivert.convert(screen(10, 10) + image(width, height) + b";")


KINDS = {
    lumivert.InvalidArgumentError: ValueError,
    lumivert.NotGifError: None,
    lumivert.ReadError: None,
    lumivert.NoImageError: None,
    lumivert.DamagedError: None,
    lumivert.UnsupportedError: None,
    lumivert.WriteError: None,
    lumivert.LimitError: None,
    lumivert.CancelledError: None,
    lumivert.OutOfMemoryError: MemoryError,
    lumivert.InternalError: None,
}


def test_the_hierarchy_mirrors_the_c_codes():
    for code, (kind, builtin) in enumerate(KINDS.items(), start=1):
        assert kind.code == code and issubclass(kind, lumivert.Error)
        assert builtin is None or issubclass(kind, builtin)
        assert kind.__name__ in lumivert.__all__


def test_the_messages_stay_the_first_argument():
    with pytest.raises(lumivert.Error) as raised:
        lumivert.convert(b"GIF89a")
    assert raised.value.args[0] == raised.value.messages == "failed to read screen descriptor\n"


def test_str_is_the_reason_without_the_messages_before_it():
    damaged = SAMPLE.read_bytes()[:-40]
    with pytest.raises(lumivert.DamagedError) as raised:
        lumivert.convert(damaged)
    reason = "image reading error, use option -r to recover 1 complete image"
    assert str(raised.value) == raised.value.message == reason
    assert raised.value.messages.startswith("got a 'Graphic Control Extension' extension\n")
    with pytest.raises(lumivert.DamagedError) as raised:
        lumivert.probe(damaged)
    assert str(raised.value) == reason
    # One made by a caller with the messages alone says them.
    assert str(lumivert.NotGifError("not a GIF file\n")) == "not a GIF file\n"


def test_a_huge_declared_image_stops_at_once_under_the_default_limit():
    assert lumivert.MAX_IMAGE_PIXELS == 89478485
    for convert in (lumivert.convert, lumivert.to_apng):
        with pytest.raises(lumivert.LimitError) as raised:
            convert(HUGE, salvage=True)
        assert raised.value.limit == "lumivert.MAX_IMAGE_PIXELS"
        assert str(raised.value).endswith("89478485 pixels (lumivert.MAX_IMAGE_PIXELS)")


@pytest.mark.parametrize(
    "image_limit, stream_limit, limit",
    [
        (2000, None, "lumivert.MAX_IMAGE_PIXELS"),  # each image is 48 x 48
        (None, 3000, "lumivert.MAX_STREAM_PIXELS"),  # the two of them together
    ],
)
def test_the_limits_are_the_modules_settings(monkeypatch, image_limit, stream_limit, limit):
    data = SAMPLE.read_bytes()
    monkeypatch.setattr(lumivert, "MAX_IMAGE_PIXELS", image_limit)
    monkeypatch.setattr(lumivert, "MAX_STREAM_PIXELS", stream_limit)
    with pytest.raises(lumivert.LimitError) as raised:
        lumivert.convert(data)
    assert raised.value.limit == limit and str(raised.value).endswith(f"({limit})")
    monkeypatch.setattr(lumivert, "MAX_IMAGE_PIXELS", 2304)
    monkeypatch.setattr(lumivert, "MAX_STREAM_PIXELS", 4608)
    assert len(lumivert.convert(data).images) == 2


@pytest.mark.parametrize("setting", ["MAX_IMAGE_PIXELS", "MAX_STREAM_PIXELS"])
@pytest.mark.parametrize("value", [0, -1, -(2**63), 2**63, 2**64 + 1, 2.5, True, "100"])
def test_a_limit_out_of_the_librarys_range_raises_value_error(monkeypatch, setting, value):
    monkeypatch.setattr(lumivert, setting, value)
    with pytest.raises(ValueError, match=f"^lumivert.{setting} must be None or "):
        lumivert.convert(SAMPLE.read_bytes())
    # The largest the library takes is no limit in practice.
    monkeypatch.setattr(lumivert, setting, 2**63 - 1)
    assert len(lumivert.convert(SAMPLE.read_bytes()).images) == 2


def test_probe_reads_what_pillow_reads_without_converting():
    from PIL import Image

    data = SAMPLE.read_bytes()
    info = lumivert.probe(data)
    with Image.open(SAMPLE) as picture:
        assert (info.width, info.height, info.loop_count) == (*picture.size, picture.info["loop"])
        assert len(info.images) == picture.n_frames == 2
        for index, frame in enumerate(info.images):
            picture.seek(index)
            assert frame.delay * 10 == picture.info["duration"]
            assert frame.disposal == picture.disposal_method
            # Pillow 9 makes the later frames RGBA, without an index.
            assert frame.transparent == picture.info.get("transparency", 1)
            assert (frame.width, frame.height, frame.left, frame.top) == (48, 48, 0, 0)
    assert info.version == "89a" and not any(frame.interlaced for frame in info.images)
    # What a descriptor alone says: no Graphic Control Extension, no loop, a placed image.
    placed = lumivert.probe(screen(65535, 65535) + image(7, 5, left=3, top=2) + b";")
    assert (placed.width, placed.height, placed.loop_count) == (65535, 65535, None)
    assert placed.images == [lumivert.ImageInfo(7, 5, 3, 2, False, 0, 0, None, 2, False)]


def test_probe_raises_with_what_it_read_before_the_fault():
    # Cut inside the second image: the probe counts it, and fails as the conversion does.
    cut = SAMPLE.read_bytes()[:-40]
    with pytest.raises(lumivert.DamagedError) as raised:
        lumivert.probe(cut)
    assert len(raised.value.info.images) == 2 and raised.value.info.width == 48
    with pytest.raises(lumivert.DamagedError):
        lumivert.convert(cut)
    with pytest.raises(lumivert.NotGifError) as raised:
        lumivert.probe(b"not a GIF at all")
    assert raised.value.info.images == []
    # A conversion's failure has read nothing it could give.
    with pytest.raises(lumivert.NotGifError) as raised:
        lumivert.convert(b"not a GIF at all")
    assert raised.value.info is None
