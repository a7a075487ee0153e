"""lumivert-batch's shares and journal, for engines that run Python tasks (Dask, a process pool).

``plan(root, shard=(k, n))`` lists the files that ``lumivert-batch --shard K/N root`` converts,
in its order, with the folder each one's outputs go to under ``out_dir`` (its -O). A
``Journal`` records the conversions of one share in the batch's own journal, so that the
command line takes it as the journal of its own run: ``lumivert-batch --continue -l J``
converts what the share left (after a killed task, say), ``--continue -l J1 -l J2 ...``
resumes the shares of a run as one, and ``--summary J1 J2 ...`` sums them up.
``Journal.convert_share`` is the whole task::

    import lumivert.batch

    def task(k):  # on a worker: share k of 16, its journal beside the others
        with lumivert.batch.Journal(f"/data/journal.{k}", "/mnt/archive", shard=(k, 16),
                                    out_dir="/data/png") as journal:
            return journal.convert_share()

    results = client.gather(client.map(task, range(1, 17)))
    # then: lumivert-batch --summary /data/journal.*

A task run again continues its journal, as ``--continue`` does: what the share converted is
skipped, what failed is converted again.
"""

import errno
import fcntl
import os
import stat
import time
from typing import Dict, FrozenSet, List, NamedTuple, Optional, Set, Tuple

from . import Name, PathResult, ProgressCallback, WriteError, _convert_path, _lumivert, _settings

__all__ = ["Journal", "PlanError", "Planned", "ShareResult", "plan"]

#: The longest path the system takes, with its NUL (PATH_MAX): the batch reports a longer one
#: as a problem of the run instead of losing the file.
_PATH_MAX = 4096
#: The most shares a share's N can be: the command line takes six digits.
_MOST_SHARDS = 999999


class Planned(NamedTuple):
    """One file of a plan."""

    #: The file, absolute, as the journal names it: below the root resolved.
    path: str
    #: The path below the root, whose hash gives the file's share.
    relative: str
    #: The folder of its outputs under out_dir (absolute), None for beside the file: the
    #: ``out_dir`` of ``convert_path``.
    out_dir: Optional[str]


class PlanError(ValueError):
    """The tree is one that lumivert-batch refuses or cannot convert whole: inputs whose outputs
    would overwrite each other (pic.gif and pic.GIF in one folder), or a folder it cannot read.
    ``problems`` holds the batch's lines for them."""

    problems: List[str]

    def __init__(self, problems: List[str]) -> None:
        super().__init__("\n".join(problems))
        self.problems = problems


def _shares(shard: Optional[Tuple[int, int]]) -> Optional[Tuple[int, int]]:
    if shard is None:
        return None
    valid = isinstance(shard, tuple) and len(shard) == 2
    valid = valid and all(isinstance(v, int) and not isinstance(v, bool) for v in shard)
    if not valid or not 1 <= shard[0] <= shard[1] <= _MOST_SHARDS:
        raise ValueError(f"shard must be (k, n), a share k from 1 to n, not {shard!r}")
    return shard


def _share_of(relative: bytes, shards: int) -> int:
    # The batch's hash of a path below its root, FNV-1a of 64 bits: fixed by its definition, so
    # that every version, machine and language splits a tree alike.
    value = 14695981039346656037
    for byte in relative:
        value = ((value ^ byte) * 1099511628211) & 0xFFFFFFFFFFFFFFFF
    return value % shards + 1


def _is_gif_name(name: bytes) -> bool:
    return len(name) > 4 and (name.endswith(b".gif") or name.endswith(b".GIF"))


def _joined(folder: bytes, name: bytes) -> bytes:
    if not folder:
        return name
    return folder + name if folder.endswith(b"/") else folder + b"/" + name


def _absolute_folder(given: bytes) -> bytes:
    """-O's folder as the batch records it: its longest part that exists, resolved, and the
    rest of the name after it, so that a folder not made yet has its name already."""
    path = given if given.startswith(b"/") else os.getcwdb() + b"/" + given
    rest = b""
    while True:
        try:
            resolved = os.path.realpath(path, strict=True)
            break
        except FileNotFoundError:
            slash = path.rfind(b"/")
            part = path[slash + 1 :]
            if part and part != b".":
                rest = b"/" + part + rest
            path = b"/" if slash == 0 else path[:slash]
    return rest if resolved == b"/" and rest else resolved + rest


def _problem(shown: bytes, error: OSError) -> str:
    return f"{os.fsdecode(shown)}: {error.strerror}"


def _walk(root: bytes, absolute: bytes, problems: List[str]) -> List[Tuple[bytes, bytes]]:
    """(relative folder, name) of every GIF file below the folder, walked as the batch walks it
    without -L: symbolic links are not followed, and a folder met twice (a bind mount) is
    walked once, where a walk of one folder after another, the last found first, meets it
    first."""
    found: List[Tuple[bytes, bytes]] = []
    status = os.stat(absolute)
    seen = {(status.st_dev, status.st_ino)}
    stack = [(absolute, b"")]
    while stack:
        folder, relative = stack.pop()
        shown = _joined(root, relative)
        try:
            listing = os.scandir(folder)
        except OSError as error:
            problems.append(_problem(shown, error))
            continue
        subfolders = []
        with listing:
            for entry in listing:
                name = entry.name
                gif = _is_gif_name(name)
                try:
                    is_folder = entry.is_dir(follow_symlinks=False)
                    is_link = not is_folder and entry.is_symlink()
                    is_gif = gif and not is_folder and entry.is_file(follow_symlinks=False)
                    too_long = len(folder) + len(name) + 1 >= _PATH_MAX
                    if too_long and (is_folder or is_link or is_gif):
                        raise OSError(errno.ENAMETOOLONG, os.strerror(errno.ENAMETOOLONG))
                    if is_folder:
                        child = entry.stat(follow_symlinks=False)
                        subfolders.append((child.st_dev, child.st_ino, name))
                    elif is_gif:
                        found.append((relative, name))
                except FileNotFoundError:
                    continue
                except OSError as error:
                    problems.append(_problem(_joined(shown, name), error))
        for dev, ino, name in subfolders:
            if (dev, ino) not in seen:
                seen.add((dev, ino))
                stack.append((folder + b"/" + name, _joined(relative, name)))
    return found


def plan(
    root: Name, shard: Optional[Tuple[int, int]] = None, out_dir: Optional[Name] = None
) -> List[Planned]:
    """The files that ``lumivert-batch [--shard K/N] [-O out_dir] root`` converts, in the order
    it converts them, and where their outputs go: every *.gif and *.GIF below the folder
    ``root`` (or the file ``root`` itself), symbolic links inside it not followed.

    ``shard=(k, n)`` keeps the k-th of n shares, by the batch's hash of each path below the
    root: the shares never overlap, a file added moves no other, and the split is the batch's
    on any machine. ``out_dir`` keeps the tree's folders under it, as -O does; nothing is made
    until a conversion needs it. Reads the tree and writes nothing.

    Raises FileNotFoundError for a root that is not there, and PlanError where the batch refuses
    the run (inputs whose outputs would overwrite each other: every share is refused alike) or
    cannot convert it whole (a folder it cannot read).
    """
    shares = _shares(shard)
    given = os.fsencode(root)
    status = os.stat(given)
    absolute = os.path.realpath(given)
    outputs_root = None if out_dir is None else _absolute_folder(os.fsencode(out_dir))
    if not stat.S_ISDIR(status.st_mode):
        # A file given by its path: its own name is the path below its root.
        relative = os.path.basename(given)
        if shares is not None and _share_of(relative, shares[1]) != shares[0]:
            return []
        outputs = None if outputs_root is None else os.fsdecode(outputs_root)
        return [Planned(os.fsdecode(absolute), os.fsdecode(relative), outputs)]
    problems: List[str] = []
    found = _walk(given, absolute, problems)
    # The batch sorts by the path as the root spells it, which shares the root's prefix.
    found.sort(key=lambda file: _joined(file[0], file[1]))
    # Only a GIF's two endings give one folder's files one first output (pic.png).
    by_output: Dict[bytes, List[bytes]] = {}
    for folder, name in found:
        where = _joined(absolute if outputs_root is None else outputs_root, folder)
        by_output.setdefault(_joined(where, name[:-4] + b".png"), []).append(_joined(folder, name))
    for output, names in sorted(by_output.items()):
        if len(names) > 1:
            shown = " ".join(os.fsdecode(_joined(given, name)) for name in names)
            problems.append(f"{os.fsdecode(output)} would be written by {shown}")
    if problems:
        raise PlanError(problems)
    entries = []
    for folder, name in found:
        relative = _joined(folder, name)
        if shares is not None and _share_of(relative, shares[1]) != shares[0]:
            continue
        outputs = None
        if outputs_root is not None:
            outputs = os.fsdecode(_joined(outputs_root, folder).rstrip(b"/") or b"/")
        path = os.fsdecode(absolute + b"/" + relative)
        entries.append(Planned(path, os.fsdecode(relative), outputs))
    return entries


# The journal: a run line, then one record per finished file, fields separated by tabs.


def _escaped(field: bytes) -> bytes:
    return (
        field.replace(b"\\", b"\\\\")
        .replace(b"\t", b"\\t")
        .replace(b"\n", b"\\n")
        .replace(b"\r", b"\\r")
    )


_UNESCAPED = {ord("t"): b"\t", ord("n"): b"\n", ord("r"): b"\r"}


def _fields(line: bytes) -> List[bytes]:
    fields = []
    for raw in line.split(b"\t"):
        if b"\\" not in raw:
            fields.append(raw)
            continue
        field = bytearray()
        i = 0
        while i < len(raw):
            if raw[i] == ord("\\") and i + 1 < len(raw):
                field += _UNESCAPED.get(raw[i + 1], raw[i + 1 : i + 2])
                i += 2
            else:
                field.append(raw[i])
                i += 1
        fields.append(bytes(field))
    return fields


def _line(fields: List[bytes]) -> bytes:
    return b"\t".join(_escaped(field) for field in fields) + b"\n"


class _Run(NamedTuple):
    letters: bytes
    output_dir: bytes
    paths: List[bytes]
    shard: bytes
    from_list: bool


def _run_line(run: _Run) -> bytes:
    fields = [b"run", b"1", run.letters, run.output_dir, *run.paths]
    if run.shard:
        fields.append(b"shard=" + run.shard)
    if run.from_list:
        fields.append(b"list")
    return _line(fields)


def _read(text: bytes) -> Tuple[Optional[_Run], List[List[bytes]]]:
    """The journal's first run and the fields of its whole records after it; a torn last line
    is not a record."""
    run = None
    records: List[List[bytes]] = []
    for line in text.split(b"\n")[:-1]:
        fields = _fields(line)
        if run is None:
            if fields[0] == b"run" and len(fields) >= 4 and fields[1] == b"1":
                paths = fields[4:]
                shard, from_list = b"", False
                # The run's last fields are those an absolute path can never be.
                while paths and not paths[-1].startswith(b"/"):
                    last = paths.pop()
                    if last == b"list":
                        from_list = True
                    elif last.startswith(b"shard="):
                        shard = last[len(b"shard=") :]
                run = _Run(fields[2], fields[3], paths, shard, from_list)
            continue
        numbers = all(f.isdigit() and len(f) < 10 for f in fields[1:3])
        if fields[0] == b"file" and len(fields) >= 5 and numbers and fields[3]:
            records.append(fields)
    return run, records


def _has_empty_output(outputs: List[bytes]) -> bool:
    # No PNG is empty: an empty output is what a crash leaves of one whose data never reached
    # the disk, so its record is not believed.
    for output in outputs:
        try:
            status = os.stat(output)
        except OSError:
            continue
        if stat.S_ISREG(status.st_mode) and status.st_size == 0:
            return True
    return False


def _converted(records: List[List[bytes]]) -> Set[bytes]:
    """The files the records say were converted, as a resume takes them: a file converted once
    stays converted, unless a failed rename (-d) is recorded after it."""
    converted: Set[bytes] = set()
    for fields in records:
        path = fields[3]
        if fields[-1] == b"error=rename":
            converted.discard(path)
        elif fields[1] == b"0" and not _has_empty_output(fields[5:]):
            converted.add(path)
    return converted


# The library's error codes' classes in the journal, in the order of the codes, LUMIVERT_OK first.
_ERROR_CLASSES = (
    "",
    "invalid",
    "not-gif",
    "read",
    "no-image",
    "damaged",
    "unsupported",
    "write",
    "limit",
    "cancelled",
    "no-memory",
    "internal",
)

#: The batch syncs at most this often (seconds): more often, the syncs crowd the file system's
#: journal and slow the conversions.
_SYNC_INTERVAL = 0.02


def _failure_line(result: PathResult) -> str:
    """The batch's line for a failure: libpng says only "Write Error" when a write fails, so
    the system's reason follows it, and running out of memory leaves no message at all."""
    line = result.message
    code = result.error.code if result.error is not None else 0
    if code == WriteError.code and result.system_error > 0 and line == "libpng error: Write Error":
        line += ": " + os.strerror(result.system_error)
    if not line and code != 0:
        line = _lumivert.strerror(code)
    return line or "lumivert failed with status 1"


class ShareResult(NamedTuple):
    """What ``Journal.convert_share`` did: the files converted now, those its journal had converted
    already, and each failure's path with the line that tells why."""

    converted: int
    skipped: int
    failed: List[Tuple[str, str]]


class Journal:
    """A journal of lumivert-batch's own format for the run over ``root`` (its share
    ``shard``, its outputs under ``out_dir``), written by conversions in this process.

    Opening it takes the lock the batch takes, so that no other run writes it meanwhile
    (BlockingIOError when one does). A journal that records this same run is continued, as
    ``lumivert-batch --continue`` continues it: ``converted`` holds the paths its run
    converted; a journal that records no run (or is not there) starts this one; one that
    records another run raises ValueError. The keywords are ``convert_path``'s, and become the
    run's option letters (``salvage`` is -o r, ``software=False`` -o s ...).

    Each record is written only once its outputs are on disk: the records wait while one sync
    of each file system they wrote is made at most every 20 ms, as the batch makes it; ``close``
    (and ``flush``) writes those waiting. ``sync=False`` writes them at once (--no-sync).
    """

    converted: FrozenSet[str]

    def __init__(
        self,
        name: Name,
        root: Name,
        *,
        shard: Optional[Tuple[int, int]] = None,
        out_dir: Optional[Name] = None,
        interlace: bool = False,
        histogram: bool = False,
        salvage: bool = False,
        software: bool = True,
        skip_plain_text: bool = False,
        threads: Optional[int] = None,
        sync: bool = True,
    ) -> None:
        shares = _shares(shard)
        letters = "h" * histogram + "i" * interlace + "r" * salvage + "s" * (not software)
        letters += "t" * skip_plain_text
        given = os.fsencode(root)
        os.stat(given)
        self._name = os.fsdecode(name)
        self._plan = (root, shares, out_dir)
        self._sync = sync
        self._flags = (interlace, histogram, salvage, software, skip_plain_text, False)
        self._threads = threads
        _settings(False, *self._flags, threads, None)  # a wrong keyword raises here, not later
        self._pending: List[Tuple[bytes, List[bytes]]] = []
        self._next_sync = time.monotonic() + _SYNC_INTERVAL
        run = _Run(
            letters.encode(),
            b"" if out_dir is None else _absolute_folder(os.fsencode(out_dir)),
            [os.path.realpath(given)],
            b"" if shares is None else f"{shares[0]}/{shares[1]}".encode(),
            False,
        )
        fd = os.open(name, os.O_RDWR | os.O_CREAT | os.O_APPEND | os.O_CLOEXEC, 0o666)
        try:
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                raise BlockingIOError(
                    errno.EWOULDBLOCK, "in use by another run", self._name
                ) from None
            text = _read_all(fd)
            recorded, records = _read(text)
            if recorded is None:
                os.ftruncate(fd, 0)
                _write(fd, _run_line(run))
                records = []
            elif sorted(recorded.paths) != run.paths or recorded[:2] != run[:2] or (
                recorded.shard != run.shard or recorded.from_list
            ):
                raise ValueError(
                    f"{self._name} records another run (other paths, out_dir, letters or share); "
                    "continue it with those, or start a new run in another journal"
                )
            elif text and not text.endswith(b"\n"):
                # A torn last line is ended, so that the next record begins a line of its own.
                _write(fd, b"\n")
        except BaseException:
            os.close(fd)
            raise
        self._fd: Optional[int] = fd
        self.converted = frozenset(os.fsdecode(path) for path in _converted(records))

    def convert_share(self) -> ShareResult:
        """Converts every file of the run's share that the journal's run has not converted, as
        ``lumivert-batch --continue --shard K/N -O out_dir -l journal root`` does, recording
        each, and says what it did. Raises what ``plan`` raises."""
        converted = skipped = 0
        failed = []
        for entry in plan(*self._plan):
            if entry.path in self.converted:
                skipped += 1
                continue
            result = self.convert(entry)
            if result.ok:
                converted += 1
            else:
                failed.append((entry.path, _failure_line(result)))
        return ShareResult(converted, skipped, failed)

    def convert(self, entry: Planned, progress: Optional[ProgressCallback] = None) -> PathResult:
        """Converts a file of the plan as the batch converts it (the journal's letters, no pixel
        limit, its out_dir made first) and records it. Returns convert_path's record."""
        if entry.out_dir is not None:
            try:
                os.makedirs(entry.out_dir, exist_ok=True)
            except OSError:
                pass  # the conversion then fails on the folder, and the record says why
        settings = _settings(False, *self._flags, self._threads, progress, limits=False)
        result = _convert_path(entry.path, entry.out_dir, settings)
        self.record(result)
        return result

    def record(self, result: PathResult) -> None:
        """Records what ``convert_path`` did with a file of this run, under its absolute path."""
        if self._fd is None:
            raise ValueError(f"{self._name} is closed")
        fields = [
            b"file",
            b"0" if result.ok else b"1",
            str(len(result.outputs)).encode(),
            os.fsencode(os.path.abspath(result.name)),
            b"" if result.ok else os.fsencode(_failure_line(result)),
        ]
        outputs = [os.fsencode(os.path.abspath(output)) for output in result.outputs]
        fields += outputs
        if not result.ok:
            code = result.error.code if result.error is not None else 0
            known = 0 < code < len(_ERROR_CLASSES)
            fields.append(b"error=" + (_ERROR_CLASSES[code] if known else "internal").encode())
        self._pending.append((_line(fields), outputs))
        if not self._sync or time.monotonic() >= self._next_sync:
            self.flush()

    def flush(self) -> None:
        """Writes the records waiting, after one sync of each file system their outputs are on.
        A record whose outputs could not be synced becomes a failure that says why."""
        if self._fd is None or not self._pending:
            return
        pending, self._pending = self._pending, []
        sync_error = self._synced(pending) if self._sync else 0
        lines = b""
        for line, outputs in pending:
            if sync_error and outputs and line.startswith(b"file\t0\t"):
                fields = _fields(line[:-1])
                fields[1] = b"1"
                fields[4] = outputs[0] + b": " + os.strerror(sync_error).encode()
                fields.append(b"error=write")
                line = _line(fields)
            lines += line
        _write(self._fd, lines)
        self._next_sync = time.monotonic() + _SYNC_INTERVAL

    @staticmethod
    def _synced(pending: List[Tuple[bytes, List[bytes]]]) -> int:
        """One syncfs of each file system written; 0, or the errno of the first that failed."""
        systems: Dict[int, int] = {}
        error = 0
        try:
            folders = {os.path.dirname(o): o for _, outputs in pending for o in outputs}
            unreachable = False
            for folder, output in folders.items():
                # A folder that may be written and searched but not read opens only through
                # the output itself; where neither opens, every file system is synced instead.
                try:
                    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
                except OSError:
                    try:
                        fd = os.open(output, os.O_RDONLY | os.O_CLOEXEC)
                    except OSError:
                        unreachable = True
                        continue
                device = os.fstat(fd).st_dev
                if device in systems:
                    os.close(fd)
                else:
                    systems[device] = fd
            if unreachable:
                # Linux's sync() returns once every file system's data is on disk.
                os.sync()
            for fd in systems.values():
                try:
                    _lumivert.syncfs(fd)
                except OSError as failure:
                    error = error or failure.errno or errno.EIO
        finally:
            for fd in systems.values():
                os.close(fd)
        return error

    def close(self) -> None:
        """Writes the records waiting and lets the journal go."""
        if self._fd is None:
            return
        try:
            self.flush()
        finally:
            os.close(self._fd)
            self._fd = None

    def __enter__(self) -> "Journal":
        return self

    def __exit__(self, *exception: object) -> None:
        self.close()


def _read_all(fd: int) -> bytes:
    os.lseek(fd, 0, os.SEEK_SET)
    chunks: List[bytes] = []
    while True:
        chunk = os.read(fd, 1 << 20)
        if not chunk:
            return b"".join(chunks)
        chunks.append(chunk)


def _write(fd: int, data: bytes) -> None:
    # Whole lines at the end of a file opened for appending, whatever else writes it.
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view) :]
