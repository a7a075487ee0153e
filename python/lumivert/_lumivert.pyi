# The extension under the package; only lumivert/__init__.py calls it.
from typing import Any, Callable, List, Optional, Tuple, Union

# A GIF stream's bytes, or the descriptor of a file to read it from (left open).
_Source = Union[bytes, bytearray, memoryview, int]
# Called with (stage, image, done, total); False cancels, and so does raising.
_Progress = Optional[Callable[[int, int, int, int], Any]]

# animation, interlace, histogram, salvage, software, skip_plain_text, smallest, threads,
# image_pixels, stream_pixels, check_signals, progress
Settings = Tuple[bool, bool, bool, bool, bool, bool, bool, int, int, int, bool, _Progress]

def convert(
    source: _Source, name: Optional[bytes], settings: Settings
) -> Tuple[int, int, int, bytes, bytes, List[Tuple[bytes, bytes]]]: ...
def convert_path(
    path: bytes, out_dir: Optional[bytes], settings: Settings
) -> Tuple[int, int, int, bytes, bytes, List[bytes]]: ...
def images(
    data: Union[bytes, bytearray, memoryview],
    name: Optional[bytes],
    settings: Settings,
    take: Callable[[bytes, bytes], bool],
    stop: Callable[[], bool],
) -> Tuple[int, int, int, bytes, bytes, int]: ...
def probe(
    source: _Source,
) -> Tuple[
    int,
    int,
    bytes,
    str,
    int,
    int,
    int,
    int,
    int,
    int,
    List[Tuple[int, int, int, int, bool, int, int, int, int, bool]],
]: ...
def strerror(error: int) -> str: ...
def syncfs(fd: int) -> None: ...
def version() -> str: ...
