"""lumivert.images: each image of a GIF stream as soon as it is converted, the way Pillow's
frame iteration gives frames, with memory for the images in flight only.

The conversion runs on a thread of its own, which hands each image through a channel of
``_IN_FLIGHT`` places: a caller that is slower than the conversion holds it back, never the
other way round, and one that stops early (``close()``, ``break``, an exception, Ctrl-C on the
main thread, the generator collected) cancels it within a few hundredths of a second; the
generator's end waits for the thread, so that nothing of it outlives the loop.
"""

import os
import threading
from collections import deque
from typing import Deque, Generator, Optional, Tuple

from . import (
    Data,
    Image,
    Name,
    _encoded_name,
    _error,
    _lumivert,
    _settings,
    _text,
)

#: The images converted and waiting for the caller: the next one is converted meanwhile.
_IN_FLIGHT = 2

_Outcome = Tuple[int, int, int, bytes, bytes, int]
#: convert's arguments to the extension, the callables apart.
_Arguments = Tuple[memoryview, Optional[bytes], "_lumivert.Settings"]


class _Channel:
    """Images from the converting thread to the generator, and the conversion's outcome."""

    def __init__(self) -> None:
        self._condition = threading.Condition()
        self._waiting: Deque[Image] = deque()
        self._ended = False
        self._closed = False
        self.outcome: Optional[_Outcome] = None
        self.raised: Optional[BaseException] = None

    def take(self, name: bytes, png: bytes) -> bool:
        """The converting thread's: False once the caller wants no more."""
        image = Image(os.fsdecode(name), png)
        with self._condition:
            while len(self._waiting) >= _IN_FLIGHT and not self._closed:
                self._condition.wait()
            if self._closed:
                return False
            self._waiting.append(image)
            self._condition.notify_all()
            return True

    def closed(self) -> bool:
        # Read without the lock: a bool's assignment is atomic, and a cancel a moment late is
        # only a check later.
        return self._closed

    def end(self, outcome: Optional[_Outcome], raised: Optional[BaseException]) -> None:
        with self._condition:
            self.outcome = outcome
            self.raised = raised
            self._ended = True
            self._condition.notify_all()

    def next(self) -> Optional[Image]:
        """The next image, or None once the conversion has ended and every image was taken."""
        with self._condition:
            while not self._waiting and not self._ended:
                # Interruptible: Ctrl-C on the main thread raises here.
                self._condition.wait()
            if not self._waiting:
                return None
            image = self._waiting.popleft()
            self._condition.notify_all()
            return image

    def close(self) -> None:
        with self._condition:
            self._closed = True
            self._waiting.clear()
            self._condition.notify_all()


def _generate(arguments: _Arguments) -> Generator[Image, None, str]:
    channel = _Channel()

    def convert() -> None:
        try:
            outcome: _Outcome = _lumivert.images(*arguments, channel.take, channel.closed)
        except BaseException as raised:  # noqa: B902 - handed to the caller's thread
            channel.end(None, raised)
        else:
            channel.end(outcome, None)

    # A daemon, so that an interpreter ending while a generator is suspended does not wait for
    # a conversion nobody will take.
    thread = threading.Thread(target=convert, name="lumivert.images", daemon=True)
    thread.start()
    yielded = 0
    try:
        while True:
            image = channel.next()
            if image is None:
                break
            yield image
            yielded += 1
    finally:
        channel.close()
        thread.join()
    if channel.raised is not None:
        raise channel.raised
    assert channel.outcome is not None
    status, code, system_error, message, message_bytes, count = channel.outcome
    messages = _text(message_bytes)
    if status != 0:
        error = _error(code, messages, _text(message), system_error)
        error.count = count
        raise error
    return messages


def images(
    data: Data,
    name: Optional[Name] = None,
    *,
    interlace: bool = False,
    histogram: bool = False,
    salvage: bool = False,
    software: bool = True,
    skip_plain_text: bool = False,
    smallest: bool = False,
    threads: Optional[int] = None,
) -> Generator[Image, None, str]:
    """Each image of a GIF stream as soon as it is converted: ``for image in images(data):``.

    The arguments are ``convert``'s, and so are the images: the same Image records, names and
    bytes, in stream order. An image comes once the next one has been read (the blocks after
    the last image belong in its PNG), the last once the stream has been read; no more than
    the images in flight are held, whatever the number of frames. The generator's return
    value (``messages = yield from images(data)``) is the messages ``convert`` gives.

    A stream that fails has given the images complete before the failure, then raises the
    lumivert.Error subclass ``convert`` raises, its ``count`` the images given; without
    salvage those are the first images of what ``salvage=True`` keeps, and with salvage the
    images are those the program keeps. The arguments are checked at the call, before the
    first image. Leaving the loop early (break, close(), an exception, Ctrl-C on the main
    thread) cancels the conversion and waits for it to stop.
    """
    arguments: _Arguments = (
        # Taken now, so that what is no buffer raises TypeError at the call.
        memoryview(data),
        _encoded_name(name),
        _settings(
            False,
            interlace,
            histogram,
            salvage,
            software,
            skip_plain_text,
            smallest,
            threads,
            None,
        ),
    )
    return _generate(arguments)
