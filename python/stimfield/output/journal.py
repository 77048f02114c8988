"""HDF5 sessions that change a file only once they have succeeded, and all at once.

HDF5 cannot recover from a failed write: h5py reports some failures, swallows
others (a full disk while a dataset closes), and closing a file after a
failed flush can crash the process. So an HDF5 session here writes through
h5py's "fileobj" driver into a :class:`Journal`, which keeps every written
page in memory and reads the rest from the file; HDF5 never sees a failed
write. Once HDF5 has closed the file, :meth:`Journal.commit` claims the disk
space the file grows by (``posix_fallocate``: a full disk is an OSError
before any byte of the file changes) and writes the file's new pages; before
it changes pages the file had, it saves their old content to the undo file
``<file>.undo`` (written whole, then renamed), which it removes when done.
A reader finding an undo file (the writer was killed mid-commit) sees the
file as it was before that session: :func:`rolled_back`.
"""

import contextlib
import os
import struct

PAGE = 4096
UNDO = ".undo"
_UNDO_MAGIC = b"SFUNDO1\0"
datasync = getattr(os, "fdatasync", os.fsync)


class Journal:
    """A file-like object over the file descriptor ``fd``: reads see the file and the writes so far."""

    def __init__(self, fd):
        self.fd = fd
        self.size = self.start_size = self.floor = os.fstat(fd).st_size
        self.pos = 0
        self.pages = {}  # page index -> bytearray(PAGE), the page as written

    def readable(self):
        return True

    def writable(self):
        return True

    def seekable(self):
        return True

    def seek(self, pos, whence=0):
        self.pos = pos + (0, self.pos, self.size)[whence]
        return self.pos

    def tell(self):
        return self.pos

    def flush(self):
        pass

    def read(self, n=-1):
        buffer = bytearray(max(0, self.size - self.pos) if n is None or n < 0 else n)
        return bytes(buffer[:self.readinto(buffer)])

    def readinto(self, buffer):
        view = memoryview(buffer).cast("B")
        n = max(0, min(len(view), self.size - self.pos))
        for at, length, page, offset in self._spans(self.pos, n):
            source = self.pages.get(page)
            view[at:at + length] = (source if source is not None else self._disk(page))[offset:offset + length]
        self.pos += n
        return n

    def write(self, data):
        view = memoryview(data).cast("B")
        for at, length, page, offset in self._spans(self.pos, len(view)):
            target = self.pages.get(page)
            if target is None:
                target = self.pages[page] = bytearray(self._disk(page))
            target[offset:offset + length] = view[at:at + length]
        self.pos += len(view)
        self.size = max(self.size, self.pos)
        return len(view)

    def truncate(self, size=None):
        size = self.pos if size is None else size
        if size < self.size:
            self.floor = min(self.floor, size)
            for page in [p for p in self.pages if p * PAGE >= size]:
                del self.pages[page]
            last = self.pages.get(size // PAGE)
            if last is not None:
                last[size % PAGE:] = bytes(PAGE - size % PAGE)
        self.size = size
        return size

    def commit(self, undo):
        """Apply the session to the file, with ``undo`` the path of its undo file; an OSError (a full disk)
        leaves the file as it was."""
        fd, old = self.fd, self.start_size
        for page in range(self.floor // PAGE, -(-min(old, self.size) // PAGE)):
            self.pages.setdefault(page, bytearray(self._disk(page)))  # bytes cut off and not written again
        if self.size > old:
            try:
                claim(fd, old, self.size - old)
            except OSError:
                os.ftruncate(fd, old)
                raise
        grown = [p for p in self.pages if p * PAGE >= old]
        changed = [p for p in self.pages if p * PAGE < old]
        try:
            self._write_pages(grown)
            datasync(fd)
            backup = {p: os.pread(fd, PAGE, p * PAGE) for p in changed}
            if changed or self.size < old:
                _write_undo(undo, old, backup)
        except OSError:
            os.ftruncate(fd, old)
            raise
        try:
            self._write_pages(changed)
            if self.size < old:
                os.ftruncate(fd, self.size)
            datasync(fd)
        except OSError:
            with contextlib.suppress(OSError):
                for page, data in backup.items():
                    os.pwrite(fd, data, page * PAGE)
                os.ftruncate(fd, old)
                datasync(fd)
                os.remove(undo)
            raise
        if changed or self.size < old:
            os.remove(undo)

    def _spans(self, pos, n):
        """(offset in the buffer, length, page, offset in the page) of the pages that bytes pos..pos+n touch."""
        at = 0
        while at < n:
            page, offset = divmod(pos + at, PAGE)
            length = min(PAGE - offset, n - at)
            yield at, length, page, offset
            at += length

    def _disk(self, page):
        """The page as the file holds it, zeros past its end (or past where the session cut it)."""
        start = page * PAGE
        data = os.pread(self.fd, max(0, min(PAGE, self.floor - start)), start) if start < self.floor else b""
        return data + bytes(PAGE - len(data))

    def _write_pages(self, pages):
        pages = sorted(pages)
        i = 0
        while i < len(pages):
            j = i + 1
            while j < len(pages) and pages[j] == pages[j - 1] + 1:
                j += 1
            start = pages[i] * PAGE
            data = memoryview(b"".join(self.pages[p] for p in pages[i:j]))[:max(0, self.size - start)]
            while len(data):
                written = os.pwrite(self.fd, data, start)
                data, start = data[written:], start + written
            i = j


def claim(fd, start, length):
    """Allocate the disk space of bytes start..start+length of the file (zeros where it had none)."""
    if hasattr(os, "posix_fallocate"):
        os.posix_fallocate(fd, start, length)
        return
    end = start + length
    size = os.fstat(fd).st_size
    block = bytes(1 << 20)
    for at in range(max(start, size), end, len(block)):  # no fallocate (macOS): write the zeros
        os.pwrite(fd, block[:end - at], at)


@contextlib.contextmanager
def session(h5py, fd, mode, undo):
    """An h5py File on ``fd`` ("w": a new file, "r+"); its writes reach the file when the block ends without
    error. ``undo``: the path of the file's undo file."""
    journal = Journal(fd)
    with h5py.File(journal, mode) as f:
        yield f
    journal.commit(undo)


def rolled_back(fd, undo):
    """The file on ``fd`` as it was before the session whose commit left the undo file ``undo``, read-only."""
    with open(undo, "rb") as f:
        data = f.read()
    if data[:8] != _UNDO_MAGIC or len(data) < 24:
        raise ValueError(f"{undo!r} is not an undo file")
    size, count = struct.unpack_from("<QQ", data, 8)
    if len(data) != 24 + count * (8 + PAGE):
        raise ValueError(f"{undo!r} is cut short")
    journal = Journal(fd)
    journal.size = size
    for k in range(count):
        at = 24 + k * (8 + PAGE)
        journal.pages[struct.unpack_from("<Q", data, at)[0]] = bytearray(data[at + 8:at + 8 + PAGE])
    return journal


def _write_undo(path, size, pages):
    """The undo file: the file's size and its pages ``{index: content}`` before the commit; complete or absent."""
    temporary = path + ".tmp"
    try:
        with open(temporary, "wb") as f:
            f.write(_UNDO_MAGIC + struct.pack("<QQ", size, len(pages)))
            for page, content in pages.items():
                f.write(struct.pack("<Q", page) + content + bytes(PAGE - len(content)))
            f.flush()
            os.fsync(f.fileno())
        os.replace(temporary, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.remove(temporary)
        raise
