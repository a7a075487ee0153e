"""GIF streams to PNG files and animated PNG, as the lumivert programs convert them."""

from typing import List, NamedTuple, Optional

version: str

class Error(Exception):
    """A conversion failed; ``messages`` holds the program's messages."""

    messages: str

class Image(NamedTuple):
    """One converted image: the file name the program gives it, and the PNG file's bytes."""

    name: str
    png: bytes

class Result(NamedTuple):
    """The images of a conversion, in stream order, and its messages (standard error's text)."""

    images: List[Image]
    messages: str

def convert(
    data: bytes,
    name: Optional[str] = None,
    *,
    interlace: bool = False,
    histogram: bool = False,
    salvage: bool = False,
    software: bool = True,
    skip_plain_text: bool = False,
) -> Result:
    """Converts a GIF stream as lumivert converts a file called ``name``: one PNG per image."""

def to_apng(
    data: bytes,
    name: Optional[str] = None,
    *,
    salvage: bool = False,
    software: bool = True,
    skip_plain_text: bool = False,
) -> Result:
    """Converts a GIF stream as lumivert-apng does: one animated PNG."""
