# The extension under the package; only lumivert/__init__.py calls it.
from typing import Callable, List, Optional, Tuple, Union

def convert(
    data: Union[bytes, bytearray, memoryview],
    name: Optional[bytes],
    animation: bool,
    interlace: bool,
    histogram: bool,
    salvage: bool,
    software: bool,
    skip_plain_text: bool,
    smallest: bool,
    threads: int,
    image_pixels: int,
    stream_pixels: int,
    check_signals: bool,
) -> Tuple[int, int, int, bytes, bytes, List[Tuple[bytes, bytes]]]: ...
def images(
    data: Union[bytes, bytearray, memoryview],
    name: Optional[bytes],
    animation: bool,
    interlace: bool,
    histogram: bool,
    salvage: bool,
    software: bool,
    skip_plain_text: bool,
    smallest: bool,
    threads: int,
    image_pixels: int,
    stream_pixels: int,
    check_signals: bool,
    take: Callable[[bytes, bytes], bool],
    stop: Callable[[], bool],
) -> Tuple[int, int, int, bytes, bytes, int]: ...
def probe(
    data: Union[bytes, bytearray, memoryview],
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
def version() -> str: ...
