"""GIF streams to PNG files and animated PNG, as the lumivert programs convert them.

``convert(data, name)`` gives one PNG per image of a GIF stream, under the names and with the
bytes and messages of ``lumivert name``; ``to_apng`` gives the one animated PNG of
``lumivert-apng``. The interpreter lock is released while converting, so threads convert in
parallel; each call compresses on a shared pool of ``threads`` threads.
"""

import os
from typing import List, NamedTuple, Optional, Tuple, Union

from . import _lumivert

__all__ = [
    "Error",
    "Image",
    "Result",
    "convert",
    "to_apng",
    "version",
]

#: The library's version text, "lumivert 0.6 (beta)" for instance.
version: str = _lumivert.version()
#: The version number alone, as the package's metadata gives it.
__version__: str = version.split()[1]

#: A file name as the ``os`` functions take it: decoded or encoded with the file-system encoding.
Name = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


class Error(Exception):
    """A conversion failed. ``messages`` holds the program's messages (the first argument too)."""

    messages: str

    def __init__(self, messages: str) -> None:
        super().__init__(messages)
        self.messages = messages


class Image(NamedTuple):
    """One converted image: the file name the program gives it, and the PNG file's bytes."""

    name: str
    png: bytes

    def __repr__(self) -> str:
        return f"<lumivert.Image {self.name!r}, {len(self.png)} bytes>"


#: How many images a Result's repr names before it only counts the rest.
_REPR_IMAGES = 4


class Result(NamedTuple):
    """The images of a conversion, in stream order, and its messages (standard error's text)."""

    images: List[Image]
    messages: str

    def __repr__(self) -> str:
        shown = ", ".join(f"{image.name!r} {len(image.png)} bytes" for image in self.images[:_REPR_IMAGES])
        if len(self.images) > _REPR_IMAGES:
            shown += f", and {len(self.images) - _REPR_IMAGES} more"
        count = f"{len(self.images)} image" + ("" if len(self.images) == 1 else "s")
        return f"<lumivert.Result {count} ({shown}), {len(self.messages)} characters of messages>"


def _encoded_name(name: Optional[Name]) -> Optional[bytes]:
    return None if name is None else os.fsencode(name)


def _thread_count(threads: Optional[int]) -> int:
    if threads is None:
        return 0
    if isinstance(threads, bool) or not isinstance(threads, int):
        raise TypeError(f"threads must be an int or None, not {type(threads).__name__}")
    if threads < 1:
        raise ValueError(f"threads must be 1 or more, not {threads}")
    return threads


def _run(
    data: bytes,
    name: Optional[Name],
    animation: bool,
    interlace: bool,
    histogram: bool,
    salvage: bool,
    software: bool,
    skip_plain_text: bool,
    threads: Optional[int],
) -> Result:
    raw: Tuple[int, int, int, str, bytes, List[Tuple[bytes, bytes]]] = _lumivert.convert(
        data,
        _encoded_name(name),
        animation,
        interlace,
        histogram,
        salvage,
        software,
        skip_plain_text,
        _thread_count(threads),
    )
    status, _, _, _, message_bytes, images = raw
    messages = message_bytes.decode("utf-8", "surrogateescape")
    if status != 0:
        raise Error(messages)
    return Result([Image(os.fsdecode(image_name), png) for image_name, png in images], messages)


def convert(
    data: bytes,
    name: Optional[Name] = None,
    *,
    interlace: bool = False,
    histogram: bool = False,
    salvage: bool = False,
    software: bool = True,
    skip_plain_text: bool = False,
    threads: Optional[int] = None,
) -> Result:
    """Converts a GIF stream as lumivert converts a file called ``name``: one PNG per image.

    ``data`` is the GIF stream (bytes or any buffer). ``name`` is the input's file name as a
    str, bytes or path-like object (standard input's names, noname.png, ..., when None); the
    images are named after it as the program names its files (``pic.png``, ``pic.p01``, ...),
    as str decoded with the file-system encoding. The keywords are the program's letters -i,
    -h, -r, -s (``software=False``) and -t. ``threads`` is the compression threads' count, by
    default the LUMIVERT_THREADS environment setting, else one per CPU.

    Returns Result(images, messages). Raises lumivert.Error, carrying the program's messages,
    when lumivert would exit with status 1.
    """
    return _run(
        data, name, False, interlace, histogram, salvage, software, skip_plain_text, threads
    )


def to_apng(
    data: bytes,
    name: Optional[Name] = None,
    *,
    salvage: bool = False,
    software: bool = True,
    skip_plain_text: bool = False,
    threads: Optional[int] = None,
) -> Result:
    """Converts a GIF stream as lumivert-apng does: one animated PNG, the only image of the Result.

    The arguments and errors are those of ``convert``; the output is named ``NAME.apng``.
    """
    return _run(data, name, True, False, False, salvage, software, skip_plain_text, threads)
