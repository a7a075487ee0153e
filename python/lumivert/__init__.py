"""GIF streams to PNG files and animated PNG, as the lumivert programs convert them.

``convert(data, name)`` gives one PNG per image of a GIF stream, under the names and with the
bytes and messages of ``lumivert name``; ``to_apng`` gives the one animated PNG of
``lumivert-apng``; ``images(data, name)`` yields convert's images one by one as soon as each
is converted; ``probe`` gives the image facts without converting. Each but ``images`` takes the
stream as bytes, a path or a binary file object, as Pillow's ``Image.open`` does. A failure
raises the subclass of ``Error`` for its C error code. ``convert_path`` converts a file on disk
into files on disk, as the programs do, and returns a record in place of raising for a bad
input; ``lumivert.batch`` plans and records lumivert-batch's shares of a tree for engines that
run Python tasks, such as Dask, in journals the command line resumes and sums up.

The interpreter lock is released while converting, so threads convert in parallel; each call
compresses on a pool of ``threads`` threads that the module keeps, shared by the calls of that
count. Ctrl-C stops a conversion on the main thread (KeyboardInterrupt). A child of
``os.fork`` (or of multiprocessing's fork start) converts as its parent does: the library starts
the pools' workers again there. ``MAX_IMAGE_PIXELS`` and ``MAX_STREAM_PIXELS`` bound what a
conversion decodes, as Pillow's ``Image.MAX_IMAGE_PIXELS`` does.
"""

import os
import threading
from contextlib import contextmanager
from typing import (
    IO,
    Any,
    Callable,
    Dict,
    Iterator,
    List,
    NamedTuple,
    Optional,
    Tuple,
    Type,
    Union,
)

from . import _lumivert

__all__ = [
    "MAX_IMAGE_PIXELS",
    "MAX_STREAM_PIXELS",
    "CancelledError",
    "DamagedError",
    "Error",
    "Image",
    "ImageInfo",
    "Info",
    "InternalError",
    "InvalidArgumentError",
    "LimitError",
    "NoImageError",
    "NotGifError",
    "OutOfMemoryError",
    "PathResult",
    "Progress",
    "ReadError",
    "Result",
    "UnsupportedError",
    "WriteError",
    "convert",
    "convert_path",
    "images",
    "probe",
    "to_apng",
    "version",
]

#: The library's version text, "lumivert 0.6 (beta)" for instance.
version: str = _lumivert.version()
#: The version number alone, as the package's metadata gives it.
__version__: str = version.split()[1]

#: The most pixels (width x height) of one image, or of the animation's canvas, that a
#: conversion takes, as Pillow's Image.MAX_IMAGE_PIXELS does: about a quarter of a gigabyte of
#: RGB pixels. None for no limit. A GIF of a few bytes may declare 65535 x 65535 pixels.
MAX_IMAGE_PIXELS: Optional[int] = 1024 * 1024 * 1024 // 4 // 3
#: The most pixels of all images of a stream together; None (the default) for no limit.
MAX_STREAM_PIXELS: Optional[int] = None

#: A GIF stream: bytes, or any object of the buffer protocol such as these.
Data = Union[bytes, bytearray, memoryview]

#: A file name as the ``os`` functions take it: decoded or encoded with the file-system encoding.
Name = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

#: Where a GIF stream comes from: its bytes (any buffer), the path of a file (str or path-like;
#: bytes are the stream itself), or a binary file object, read from where it stands.
Source = Union[Data, str, "os.PathLike[str]", "os.PathLike[bytes]", IO[bytes]]


class Error(Exception):
    """A conversion failed; a subclass says why, after the C library's error code.

    ``messages`` holds the program's messages (the first argument too, but for LimitError),
    ``message`` the first of them that tells why (without its line end), which ``str()`` of
    the exception is, ``code`` the C library's error code (``LUMIVERT_E_*``) and
    ``system_error`` the errno behind it, 0 when none. ``info`` is what ``probe`` read before
    the fault, None for a conversion's failure. ``count`` is the images ``images`` gave before
    its stream failed, 0 for the other calls.
    """

    code: int = 0
    count: int = 0
    messages: str
    message: str
    system_error: int
    info: "Optional[Info]" = None

    def __init__(self, messages: str, message: str = "", system_error: int = 0) -> None:
        super().__init__(messages)
        self.messages = messages
        self.message = message
        self.system_error = system_error

    def __str__(self) -> str:
        # The reason alone, as the messages run to a line per image read; one made with the
        # messages alone says them.
        return self.message or self.messages


class InvalidArgumentError(Error, ValueError):
    """An argument the library refused (LUMIVERT_E_INVALID)."""

    code = 1


class NotGifError(Error):
    """No GIF signature, or no screen descriptor after it (LUMIVERT_E_NOT_GIF)."""

    code = 2


class ReadError(Error):
    """The stream ends early or could not be read (LUMIVERT_E_READ)."""

    code = 3


class NoImageError(Error):
    """The stream holds no complete image (LUMIVERT_E_NO_IMAGE)."""

    code = 4


class DamagedError(Error):
    """An image is damaged; ``salvage=True`` keeps what was read of it (LUMIVERT_E_DAMAGED)."""

    code = 5


class UnsupportedError(Error):
    """A block lumivert does not convert, such as a Plain Text Extension; ``skip_plain_text=True``
    skips those (LUMIVERT_E_UNSUPPORTED)."""

    code = 6


class WriteError(Error):
    """An output could not be written (LUMIVERT_E_WRITE)."""

    code = 7


class LimitError(Error):
    """An image, the canvas or the stream is over a pixel limit (LUMIVERT_E_LIMIT).

    ``limit`` names it, "lumivert.MAX_IMAGE_PIXELS" or "lumivert.MAX_STREAM_PIXELS", and the
    first argument, and ``str()``, is the library's message followed by that name.
    """

    code = 8
    limit: str

    def __init__(self, messages: str, message: str = "", system_error: int = 0) -> None:
        super().__init__(messages, message, system_error)
        stream = message.startswith("images of")
        self.limit = "lumivert.MAX_STREAM_PIXELS" if stream else "lumivert.MAX_IMAGE_PIXELS"
        self.args = (f"{message} ({self.limit})",)

    def __str__(self) -> str:
        return str(self.args[0])


class CancelledError(Error):
    """The conversion was cancelled (LUMIVERT_E_CANCELLED)."""

    code = 9


class OutOfMemoryError(Error, MemoryError):
    """Memory ran out; the module stays usable (LUMIVERT_E_NO_MEMORY)."""

    code = 10


class InternalError(Error):
    """libpng refused the data written: a fault of lumivert's (LUMIVERT_E_INTERNAL)."""

    code = 11


_ERRORS: Dict[int, Type[Error]] = {
    kind.code: kind
    for kind in (
        InvalidArgumentError,
        NotGifError,
        ReadError,
        NoImageError,
        DamagedError,
        UnsupportedError,
        WriteError,
        LimitError,
        CancelledError,
        OutOfMemoryError,
        InternalError,
    )
}


def _error(code: int, messages: str, message: str, system_error: int) -> Error:
    error = _ERRORS.get(code, Error)(messages, message, system_error)
    if error.code != code:
        error.code = code
    return error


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


#: The most a pixel limit can be: the C library takes a long long.
_MOST_PIXELS = 2**63 - 1


def _limit(name: str, value: Optional[int]) -> int:
    if value is None:
        return 0
    if isinstance(value, bool) or not isinstance(value, int) or value < 1:
        raise ValueError(f"lumivert.{name} must be None or a count from 1 up, not {value!r}")
    if value > _MOST_PIXELS:
        raise ValueError(f"lumivert.{name} must be None or at most {_MOST_PIXELS}, not {value!r}")
    return value


def _text(raw: bytes) -> str:
    return raw.decode("utf-8", "surrogateescape")


class Progress(NamedTuple):
    """One progress report of a conversion, as the ``progress`` callable is given it."""

    #: "reading" the stream, or "writing" an output.
    stage: str
    #: The image being read or written, from 1; 0 for an animation, whose done and total count
    #: its frames.
    image: int
    #: The image's rows done so far, and its rows in all.
    done: int
    total: int


#: The ``progress`` keyword: called with each Progress; False cancels, and so does raising.
ProgressCallback = Callable[[Progress], Optional[bool]]

_STAGES = {1: "reading", 2: "writing"}


def _progress_hook(
    progress: Optional[ProgressCallback],
) -> Optional[Callable[[int, int, int, int], Any]]:
    if progress is None:
        return None
    if not callable(progress):
        raise TypeError(f"progress must be callable or None, not {type(progress).__name__}")
    report = progress

    def hook(stage: int, image: int, done: int, total: int) -> Any:
        return report(Progress(_STAGES.get(stage, str(stage)), image, done, total))

    return hook


def _settings(
    animation: bool,
    interlace: bool,
    histogram: bool,
    salvage: bool,
    software: bool,
    skip_plain_text: bool,
    smallest: bool,
    threads: Optional[int],
    progress: Optional[ProgressCallback],
    limits: bool = True,
) -> "_lumivert.Settings":
    """What every call of the extension takes after its input; without ``limits``, the pixel
    limits of the programs, which have none."""
    return (
        animation,
        interlace,
        histogram,
        salvage,
        software,
        skip_plain_text,
        smallest,
        _thread_count(threads),
        _limit("MAX_IMAGE_PIXELS", MAX_IMAGE_PIXELS) if limits else 0,
        _limit("MAX_STREAM_PIXELS", MAX_STREAM_PIXELS) if limits else 0,
        # Python runs signal handlers (Ctrl-C's KeyboardInterrupt) on the main thread alone.
        threading.current_thread() is threading.main_thread(),
        _progress_hook(progress),
    )


@contextmanager
def _opened(source: Source) -> Iterator[Tuple[Union[Data, int], Optional[Name]]]:
    """What the extension reads (a buffer, or the descriptor of a file opened for the call) and
    the name the source gives the outputs: a file's own path, as Pillow's Image.filename is."""
    if isinstance(source, (str, os.PathLike)):
        path = os.fspath(source)
        with open(path, "rb") as file:
            yield file.fileno(), path
    elif isinstance(source, (bytes, bytearray, memoryview)) or not hasattr(source, "read"):
        # Any other object of the buffer protocol too: the extension says when it is not one.
        yield source, None  # type: ignore[misc]
    else:
        data = source.read()
        if not isinstance(data, (bytes, bytearray)):
            raise TypeError(f"the file object must be binary: read() gave {type(data).__name__}")
        name = getattr(source, "name", None)
        yield data, name if isinstance(name, (str, bytes)) else None


def _run(source: Source, name: Optional[Name], settings: "_lumivert.Settings") -> Result:
    with _opened(source) as (readable, own_name):
        raw: Tuple[int, int, int, bytes, bytes, List[Tuple[bytes, bytes]]] = _lumivert.convert(
            readable, _encoded_name(own_name if name is None else name), settings
        )
    status, code, system_error, message, message_bytes, images = raw
    messages = _text(message_bytes)
    if status != 0:
        raise _error(code, messages, _text(message), system_error)
    return Result([Image(os.fsdecode(image_name), png) for image_name, png in images], messages)


def convert(
    data: Source,
    name: Optional[Name] = None,
    *,
    interlace: bool = False,
    histogram: bool = False,
    salvage: bool = False,
    software: bool = True,
    skip_plain_text: bool = False,
    smallest: bool = False,
    threads: Optional[int] = None,
    progress: Optional[ProgressCallback] = None,
) -> Result:
    """Converts a GIF stream as lumivert converts a file called ``name``: one PNG per image.

    ``data`` is the GIF stream: bytes or any buffer, the path of a file (a str or path-like
    object, opened as given, without adding .gif, and read as it is converted; an OSError such
    as FileNotFoundError when it cannot be opened), or a binary file object, read from where it
    stands to its end. ``name`` is the input's file name as a str, bytes or path-like object;
    when None, a path's own (so that ``convert("a/pic.gif")`` names its images ``a/pic.png``,
    ..., the files ``lumivert a/pic.gif`` writes), a file object's ``name`` when it is a str
    or bytes, else standard input's names, noname.png, .... The images are named after it as
    the program names its files (``pic.png``, ``pic.p01``, ...), as str decoded with the
    file-system encoding. Nothing is written to disk: see ``convert_path`` for that.

    The keywords are the program's letters -i, -h, -r, -s (``software=False``) and -t, and
    ``smallest`` its --smallest: the same chunks and pixels in smaller files, for several times
    the compression time. ``threads`` is the
    compression threads' count, by default the LUMIVERT_THREADS environment setting, else one
    per CPU.

    ``progress``, when given, is called on the converting thread with a Progress record at
    least every 50 ms of work (and at most about every millisecond). Returning False cancels
    the conversion, which raises CancelledError; an exception it raises cancels it too and is
    raised from here. Any other return value goes on. A cancel leaves what a failing stream
    leaves: no images.

    An image over ``lumivert.MAX_IMAGE_PIXELS``, or a stream over
    ``lumivert.MAX_STREAM_PIXELS``, raises LimitError before its pixels are decoded. Ctrl-C
    stops a conversion on the main thread at once (KeyboardInterrupt).

    Returns Result(images, messages). Raises a subclass of lumivert.Error, carrying the
    program's messages, when lumivert would exit with status 1.
    """
    flags = (interlace, histogram, salvage, software, skip_plain_text, smallest)
    return _run(data, name, _settings(False, *flags, threads, progress))


def to_apng(
    data: Source,
    name: Optional[Name] = None,
    *,
    salvage: bool = False,
    software: bool = True,
    skip_plain_text: bool = False,
    smallest: bool = False,
    threads: Optional[int] = None,
    progress: Optional[ProgressCallback] = None,
) -> Result:
    """Converts a GIF stream as lumivert-apng does: one animated PNG, the only image of the Result.

    The arguments and errors are those of ``convert``; the output is named ``NAME.apng``, and
    MAX_IMAGE_PIXELS applies to the animation's canvas too.
    """
    flags = (False, False, salvage, software, skip_plain_text, smallest)
    return _run(data, name, _settings(True, *flags, threads, progress))


class ImageInfo(NamedTuple):
    """One image's descriptor, with the Graphic Control Extension before it."""

    width: int
    height: int
    left: int
    top: int
    interlaced: bool
    #: Hundredths of a second; 0 without a Graphic Control Extension.
    delay: int
    #: The disposal method 0-7 as written; 0 without a Graphic Control Extension.
    disposal: int
    #: The transparent colour index, None for none.
    transparent: Optional[int]
    #: The entries of the colour table the image uses (its own, else the global one), or 0.
    colours: int
    local_colour_table: bool


class Info(NamedTuple):
    """What a GIF stream declares: the logical screen, the loop count and every image."""

    #: "87a", "89a" or what the stream says.
    version: str
    width: int
    height: int
    #: The background colour index as written.
    background: int
    #: The pixel aspect byte as written (0: square or unknown).
    aspect: int
    #: The entries of the global colour table, 0 without one.
    global_colours: int
    #: The NETSCAPE2.0 loop count (0: forever), None without one.
    loop_count: Optional[int]
    images: List[ImageInfo]


def probe(data: Source) -> Info:
    """The image facts of a GIF stream, without decoding its pixels or converting anything.

    ``data`` is what ``convert`` takes: bytes, a path (opened as given) or a binary file object.

    Raises the lumivert.Error subclass of what stopped reading before the stream's end (its
    ``messages`` and ``message`` being the decoder's words); the exception's ``info`` holds
    what was read before.
    """
    with _opened(data) as (readable, _):
        raw = _lumivert.probe(readable)
    code, system_error, message, gif_version = raw[0], raw[1], _text(raw[2]), raw[3]
    images = [
        ImageInfo(w, h, x, y, i, d, p, None if t < 0 else t, c, l)
        for (w, h, x, y, i, d, p, t, c, l) in raw[10]
    ]
    loop_count = None if raw[9] < 0 else raw[9]
    info = Info(gif_version, raw[4], raw[5], raw[6], raw[7], raw[8], loop_count, images)
    if code != 0:
        error = _error(code, message, message, system_error)
        error.info = info
        raise error
    return info


# Files and folders: a file on disk converted into files on disk by the library itself.


class PathResult(NamedTuple):
    """What ``convert_path`` did with one file.

    ``name`` is the path as given; ``ok`` is True when the program would exit with status 0.
    Otherwise ``error`` is the lumivert.Error subclass that ``convert`` would raise (None when
    ok), ``message`` the first message that tells why ("" when ok) and ``system_error`` the errno
    behind it (0 when none: errno.ENOSPC for a full disk). ``outputs`` are the paths of the
    files written, in image order; ``messages`` is standard error's text.
    """

    name: str
    ok: bool
    error: Optional[Type[Error]]
    message: str
    outputs: List[str]
    messages: str
    system_error: int


def convert_path(
    path: Name,
    out_dir: Optional[Name] = None,
    *,
    apng: bool = False,
    interlace: bool = False,
    histogram: bool = False,
    salvage: bool = False,
    software: bool = True,
    skip_plain_text: bool = False,
    smallest: bool = False,
    threads: Optional[int] = None,
    progress: Optional[ProgressCallback] = None,
) -> PathResult:
    """Converts the file ``path`` as ``lumivert path`` does (``lumivert-apng path`` with
    ``apng=True``), writing its outputs beside it or into the folder ``out_dir``.

    ``path`` is opened as the program opens it (``path``, else ``path.gif``). Each output is
    written to a temporary file and renamed into place only once the whole stream has been read
    and every image written, so that a failure, a full disk or a cancel leaves no output and no
    temporary file, and an older file of an output's name stays as it was. The keywords are
    ``convert``'s (``interlace`` and ``histogram`` being ignored with ``apng=True``).

    A bad input, a folder that cannot be written and a full disk do not raise: the PathResult
    says what happened. An argument of the wrong type raises TypeError, an exception that
    ``progress`` raises is raised from here, and Ctrl-C on the main thread KeyboardInterrupt.
    """
    if not isinstance(path, (str, bytes, os.PathLike)):
        raise TypeError(f"path must be a str, bytes or path-like object, not {type(path).__name__}")
    if out_dir is not None and not isinstance(out_dir, (str, bytes, os.PathLike)):
        raise TypeError(f"out_dir must be a path or None, not {type(out_dir).__name__}")
    if apng:
        interlace = histogram = False
    flags = (interlace, histogram, salvage, software, skip_plain_text, smallest)
    return _convert_path(path, out_dir, _settings(apng, *flags, threads, progress))


def _convert_path(
    path: Name, out_dir: Optional[Name], settings: "_lumivert.Settings"
) -> PathResult:
    raw: Tuple[int, int, int, bytes, bytes, List[bytes]] = _lumivert.convert_path(
        os.fsencode(path), _encoded_name(out_dir), settings
    )
    status, code, system_error, message, message_bytes, outputs = raw
    error = None if status == 0 else _ERRORS.get(code, Error)
    return PathResult(
        os.fsdecode(path),
        status == 0,
        error,
        _text(message),
        [os.fsdecode(output) for output in outputs],
        _text(message_bytes),
        system_error,
    )


# Images as they come live in a module of their own; it builds on the names above.
from ._images import images  # noqa: E402
