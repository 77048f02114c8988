"""Running moments of |E| over placements, combined in an order that does not depend on how a run is split.

Each block of up to eight placements (block b holds placements 8b .. 8b + 7)
accumulates its magnitudes with the native ``accumulate_moments`` into freshly
zeroed float64 sums: a :class:`MomentPartial`. A :class:`MomentTree` adds the
partials of the blocks along a fixed binary tree over the block indices: blocks
2j and 2j + 1 first, then aligned pairs of those, and so on, as a binary
counter would; once every block is in, the complete subtrees that remain are
added from the lowest block index up. Floating-point addition is not
associative, so this fixed tree is what makes the moments bitwise the same
whether a run goes through one process in order or through many workers in
chunks, in any order: a chunk that holds an aligned power-of-two run of blocks
may send its subtree's sum as one partial.
"""

from dataclasses import dataclass

import numpy as np

from .backend import to_host


@dataclass
class MomentPartial:
    """Sums of |E| and |E|^2 per element over ``count`` placements (float64 arrays of one backend)."""

    sum: object
    sumsq: object
    count: int

    def __add__(self, other):
        return MomentPartial(self.sum + other.sum, self.sumsq + other.sumsq, self.count + other.count)

    def to_host(self, backend):
        """The same partial with NumPy arrays (picklable, for sending between processes)."""
        return MomentPartial(backend.to_host(self.sum), backend.to_host(self.sumsq), self.count)

    def mean_std(self):
        """Mean and (population) standard deviation per element, NumPy float64; NaN where no placement counted."""
        sums, sumsq = to_host(self.sum), to_host(self.sumsq)  # NumPy or CuPy sums
        if self.count == 0:
            nan = np.full(sums.shape, np.nan)
            return nan, nan.copy()
        mean = sums / self.count
        var = np.maximum(sumsq / self.count - mean * mean, 0.0)
        return mean, np.sqrt(var)


class MomentTree:
    """Adds block partials along a fixed binary tree over block indices; see the module docstring.

    ``add(first_block, partial, n_blocks=1)``: the partial of blocks
    first_block .. first_block + n_blocks - 1, with n_blocks a power of two and
    first_block a multiple of it (one block, or a complete subtree). Partials
    may come in any order; one covering a block twice raises ValueError.
    ``result()``: the total, or None when nothing was added.
    """

    def __init__(self):
        self._nodes = {}  # (level, index) -> partial of blocks index * 2^level .. (index + 1) * 2^level - 1

    def add(self, first_block, partial, n_blocks=1):
        first_block, n_blocks = int(first_block), int(n_blocks)
        if n_blocks < 1 or n_blocks & (n_blocks - 1) or first_block < 0 or first_block % n_blocks:
            raise ValueError(f"MomentTree.add: blocks {first_block} .. {first_block + n_blocks - 1} are not an "
                             f"aligned power-of-two run")
        end = first_block + n_blocks
        for (level, index) in self._nodes:
            if index << level < end and first_block < (index + 1) << level:
                raise ValueError(f"MomentTree.add: blocks {first_block} .. {end - 1} were added before")
        level, index = n_blocks.bit_length() - 1, first_block // n_blocks
        while (level, index ^ 1) in self._nodes:
            sibling = self._nodes.pop((level, index ^ 1))
            partial = sibling + partial if index & 1 else partial + sibling
            level, index = level + 1, index >> 1
        self._nodes[(level, index)] = partial

    def nodes(self):
        """The complete subtrees held: (first_block, n_blocks, partial), by first block."""
        return [(index << level, 1 << level, self._nodes[(level, index)])
                for level, index in sorted(self._nodes, key=lambda key: key[1] << key[0])]

    def result(self):
        total = None
        for _, _, partial in self.nodes():
            total = partial if total is None else total + partial
        return total
