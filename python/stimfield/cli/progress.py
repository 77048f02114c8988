"""Progress of a command over its stages: one tqdm bar on a terminal, log lines on stderr otherwise, or nothing."""

import contextlib
import sys
import time


class Progress:
    """Stage names and a count of placements, shown as one bar (stderr a terminal) or as log lines.

    ``stage(name)`` times a block (``times`` adds the seconds per stage name
    over repeats) and shows its name; ``advance(k)`` counts placements done
    (``set_total`` starts the count again, e.g. for writing after solving).
    Without a terminal one line is logged when a stage is entered for the
    first time and one every tenth of the placements.
    """

    def __init__(self, enabled=True, stream=None, prefix="stimfield"):
        self.stream = stream if stream is not None else sys.stderr
        self.prefix = prefix
        self.times = {}
        self.total = self.done = 0
        self.every = 1
        self.bar = None
        self._seen = set()
        self._start = time.perf_counter()
        self.mode = "off"
        if enabled:
            self.mode = "bar" if _isatty(self.stream) else "log"
        if self.mode == "bar":
            from tqdm.auto import tqdm

            self.bar = tqdm(total=None, unit="placement", file=self.stream, desc="reading", dynamic_ncols=True)

    def set_total(self, total, done=0):
        """``total`` placements in the run, ``done`` of them already complete."""
        self.total, self.done = int(total), int(done)
        self.every = max(1, -(-self.total // 10))  # about ten lines over the run
        if self.bar is not None:
            self.bar.reset(total=self.total)
            self.bar.update(self.done)

    @contextlib.contextmanager
    def stage(self, name, detail=""):
        if self.bar is not None:
            self.bar.set_description_str(name)
        elif self.mode == "log" and name not in self._seen:
            self.log(f"{name}{': ' + detail if detail else ''}")
        self._seen.add(name)
        start = time.perf_counter()
        try:
            yield
        finally:
            self.times[name] = self.times.get(name, 0.0) + time.perf_counter() - start

    def advance(self, count, what="complete"):
        before, self.done = self.done, self.done + count
        if self.bar is not None:
            self.bar.update(count)
        elif self.mode == "log" and (self.done // self.every > before // self.every or self.done == self.total):
            self.log(f"placements: {self.done} of {self.total} {what}")

    def log(self, text):
        if self.mode == "log":
            print(f"{self.prefix}: {text} ({time.perf_counter() - self._start:.1f} s)", file=self.stream, flush=True)

    def close(self):
        if self.bar is not None:
            self.bar.close()
            self.bar = None


def _isatty(stream):
    try:
        return stream.isatty()
    except (AttributeError, ValueError):
        return False
