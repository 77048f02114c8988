"""A plain NumPy model of select_size4's pairwise aggregation, row by row, for exact comparison.

Each kernel is one loop over the rows; within a kernel no row reads what another row of the same
kernel writes, so the sequential loops give the parallel result. All weights are float32, formed
with the same roundings as the device (one rounding for the fused multiply-add).
"""

from fractions import Fraction

import numpy as np

MAX_PASSES = 16


def tie_hash(a):
    """The six-step integer hash on unsigned 32-bit a, wrapping."""
    m = 0xFFFFFFFF
    a &= m
    a = ((a + 0x7ED55D16) + (a << 12)) & m
    a = ((a ^ 0xC761C23C) + (a >> 19)) & m
    a = ((a + 0x165667B1) + (a << 5)) & m
    a = ((a ^ 0xD3A2646C) + (a << 9)) & m
    a = ((a + 0xFD7046C5) + (a << 3)) & m
    a = ((a ^ 0xB55A4F09) + (a >> 16)) & m
    return a


def fma_f32(a, b, c):
    """a * b + c of float32 values with one rounding to float32 (nearest, ties to even)."""
    a, b, c = np.float32(a), np.float32(b), np.float32(c)
    d = float(a) * float(b) + float(c)  # the product is exact in float64; the sum rounds at most once
    f = np.float32(d)
    if not np.isfinite(d) or float(f) == d:
        return f
    # Rounding d again to float32 is wrong only when d landed exactly on the midpoint between two
    # float32 values while the exact sum lies off it: then decide from the exact sum.
    other = np.nextafter(f, np.float32(np.inf) if d > float(f) else np.float32(-np.inf))
    mid = (float(f) + float(other)) / 2
    if d != mid:
        return f
    exact = Fraction(float(a)) * Fraction(float(b)) + Fraction(float(c))
    if exact == Fraction(mid):
        return f if int(f.view(np.uint32)) % 2 == 0 else other
    return f if abs(Fraction(float(f)) - exact) < abs(Fraction(float(other)) - exact) else other


def is_edge(i, j, n):
    return j != i and 0 <= j < n


def diagonal(n, indptr, indices, data):
    diag = np.zeros(n, np.float32)
    for i in range(n):
        for k in range(indptr[i], indptr[i + 1]):
            if indices[k] == i:
                diag[i] = data[k]
                break
    return diag


def edge_weights(n, indptr, indices, data, diag):
    w = np.empty(len(data), np.float32)
    one_e5 = np.float32(1e-5)
    two_m32 = np.float32(2.0**-32)
    with np.errstate(divide="ignore", invalid="ignore"):
        for i in range(n):
            for k in range(indptr[i], indptr[i + 1]):
                j = int(indices[k])
                if not is_edge(i, j, n):
                    w[k] = -1.0
                    continue
                base = np.abs(data[k]) / np.fmax(np.abs(diag[i]), np.abs(diag[j]))
                eps = (np.float32(tie_hash(i ^ j)) * one_e5) * two_m32
                w[k] = fma_f32(eps, base, base)
    return w


def strongest(i, n, indptr, indices, w, eligible):
    """(column, weight) of row i's strongest eligible neighbour; column -1 when none."""
    best, best_w = -1, np.float32(0.0)
    for k in range(indptr[i], indptr[i + 1]):
        j = int(indices[k])
        if not is_edge(i, j, n) or not eligible(j):
            continue
        if w[k] > best_w or (w[k] == best_w and j > best):
            best, best_w = j, w[k]
    return best, best_w


def aggregate_reference(indptr, indices, data, info=None):
    """(aggregates, count) of the pairwise aggregation of a float32 CSR matrix.

    info, when given, is filled with the unmatched count after each pass of each round and whether
    the leftover merge ran.
    """
    indptr = np.asarray(indptr, np.int64)
    indices = np.asarray(indices, np.int64)
    data = np.asarray(data, np.float32)
    n = len(indptr) - 1
    if n < 1:
        return np.zeros(0, np.int32), 0
    diag = diagonal(n, indptr, indices, data)
    w = edge_weights(n, indptr, indices, data, diag) if len(data) else np.zeros(0, np.float32)

    agg = np.arange(n)
    partner = np.full(n, -1)
    strong = np.full(n, -1)

    # Round 1: pairs of mutual strongest neighbours.
    prev, counts1 = n, []
    while True:
        for i in range(n):
            if partner[i] == -1:
                j, _ = strongest(i, n, indptr, indices, w, lambda c: partner[c] == -1)
                if j != -1:
                    strong[i] = j
        count = 0
        for i in range(n):
            if partner[i] != -1:
                continue
            s = strong[i]
            if s != -1 and strong[s] == i:
                partner[i], agg[i] = s, min(i, s)
            else:
                count += 1
        counts1.append(count)
        if count == 0 or count == prev or len(counts1) >= MAX_PASSES:
            break
        prev = count
    partner[partner == -1] = np.flatnonzero(partner == -1)

    # Round 2: pairs of pairs.
    sw = np.full(n, -1.0, np.float32)
    state = np.full(n, -1)
    prev, counts2, leftover = n, [], False
    while True:
        for i in range(n):
            if state[i] == -1:
                mate = partner[i]
                j, wj = strongest(i, n, indptr, indices, w, lambda c: state[c] == -1 and c != mate)
                if j != -1:
                    sw[i], strong[i] = wj, agg[j]
        for i in range(n):
            if state[i] != -1:
                continue
            m = partner[i]
            if sw[i] < 0 and sw[m] < 0:
                state[i], strong[i] = 1, -1
            elif sw[i] < sw[m]:
                strong[i] = strong[m]
        count = 0
        for i in range(n):
            if state[i] != -1:
                continue
            s, li = strong[i], agg[i]
            if s != -1 and strong[s] == li:
                state[i], agg[i] = 1, min(s, li)
            else:
                count += 1
        counts2.append(count)
        if count == 0:
            break
        if count == prev or np.float32(count) / np.float32(n) < np.float32(0.05) or len(counts2) >= MAX_PASSES:
            leftover = True
            break
        prev = count

    if leftover:
        target = np.empty(n, np.int64)
        for i in range(n):
            if state[i] == -1:
                j, _ = strongest(i, n, indptr, indices, w, lambda c: state[c] != -1)
                target[i] = agg[j] if j != -1 else i
        for i in range(n):
            if state[i] == -1:
                agg[i], state[i] = target[i], 1

    labels = np.unique(agg)
    if info is not None:
        info.update(round1_counts=counts1, round2_counts=counts2, leftover=leftover)
    return np.searchsorted(labels, agg).astype(np.int32), len(labels)
