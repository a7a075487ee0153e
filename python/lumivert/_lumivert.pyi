# The extension under the package; only lumivert/__init__.py calls it.
from typing import List, Optional, Tuple

def convert(
    data: bytes,
    name: Optional[bytes],
    animation: bool,
    interlace: bool,
    histogram: bool,
    salvage: bool,
    software: bool,
    skip_plain_text: bool,
    threads: int,
) -> Tuple[int, int, int, str, bytes, List[Tuple[bytes, bytes]]]: ...
def version() -> str: ...
