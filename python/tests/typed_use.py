"""A user's script, checked by mypy --strict against the installed package (not run by pytest)."""

import io
import os
from pathlib import Path
from typing import Dict, List

import lumivert
import lumivert.batch


def convert_folder(folder: Path, threads: int) -> Dict[str, int]:
    sizes: Dict[str, int] = {}
    for entry in os.listdir(os.fsencode(folder)):
        data = (folder / os.fsdecode(entry)).read_bytes()
        try:
            result = lumivert.convert(data, entry, salvage=True, threads=threads)
        except lumivert.Error as error:
            print(error.messages)
            continue
        for image in result.images:
            sizes[image.name] = len(image.png)
    return sizes


def first_apng(path: "os.PathLike[str]") -> bytes:
    images: List[lumivert.Image] = lumivert.to_apng(Path(path).read_bytes(), path).images
    return io.BytesIO(images[0].png).getvalue()


def declared_images(data: bytes) -> List[lumivert.ImageInfo]:
    try:
        return lumivert.probe(data).images
    except lumivert.Error as error:
        print(str(error), error.code)
        return [] if error.info is None else error.info.images


def frame_sizes(data: bytes) -> List[int]:
    sizes: List[int] = []
    frames = lumivert.images(data, "clip.gif", threads=2)
    try:
        for image in frames:
            sizes.append(len(image.png))
    except lumivert.Error as error:
        print(error.count, "images before:", error)
    finally:
        frames.close()
    return sizes


version: str = lumivert.__version__


def from_files(folder: Path) -> List[str]:
    written: List[str] = []
    stops: List[lumivert.Progress] = []

    def progress(report: lumivert.Progress) -> bool:
        stops.append(report)
        return report.stage != "writing" or report.done < report.total

    for path in folder.glob("*.gif"):
        with open(path, "rb") as file:
            lumivert.convert(file, smallest=True)
        lumivert.to_apng(path, progress=progress)
        lumivert.probe(str(path))
        record: lumivert.PathResult = lumivert.convert_path(path, folder / "png", apng=False)
        if record.ok:
            written += record.outputs
        elif record.error is not None and issubclass(record.error, lumivert.WriteError):
            print(record.name, record.message, record.system_error)
    return written


def share_task(share: int, shares: int) -> List[str]:
    failed: List[str] = []
    with lumivert.batch.Journal(
        f"journal.{share}", "archive", shard=(share, shares), out_dir=Path("png"), salvage=True
    ) as journal:
        done: lumivert.batch.ShareResult = journal.convert_share()
        failed += [f"{path}: {line}" for path, line in done.failed]
        for entry in lumivert.batch.plan("archive", (share, shares), "png"):
            if entry.path not in journal.converted and entry.out_dir is not None:
                result: lumivert.PathResult = journal.convert(entry)
                journal.record(result)
    return failed
