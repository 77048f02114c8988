"""NumPy model of the V-cycle of NativeVCycle, and small hierarchies to feed it.

The model performs the device's float32 operations in the device's order: the
same half values and row scales, fused multiply-adds rounded once, each sparse
row summed by its lanes in strided order and then combined by the shuffle-down
tree. On the CPU build its results therefore equal the native ones bit for bit.
``plain_vcycle`` is the same cycle written as float64 matrix algebra, an
order-free check of the model itself.
"""

import numpy as np
import scipy.sparse as sp

F32 = np.float32


# ---- float32 arithmetic of the kernels ----------------------------------------------------------


def fma(a, b, c):
    """float32 a * b + c with one rounding.

    The product of two float32 is exact in float64 and TwoSum gives the sum's rounding error
    exactly, so the float64 sum is only wrong for float32 when it lands on a float32 tie that the
    exact value misses; such sums are moved one float64 step towards the exact value first.
    """
    a, b, c = (np.asarray(t, dtype=np.float64) for t in (a, b, c))
    p = a * b
    s = p + c
    bp = s - c
    err = (p - bp) + (c - (s - bp))
    tie = (s.view(np.uint64) & np.uint64(0x1FFFFFFF)) == np.uint64(0x10000000)
    s = np.where(tie & (err != 0), np.nextafter(s, np.where(err > 0, np.inf, -np.inf)), s)
    return s.astype(F32)


def lane_sums(indptr, indices, a, v, width):
    """Row sums of a[q] * v[indices[q]] over the nonzeros q of each CSR row, (rows, K) float32.

    Lane l of a row's `width` lanes accumulates q = start + l, + width, ... with fma from 0; the
    lanes then combine by shuffle-down with offsets width/2, ..., 1 (lane 0 holds the sum).
    """
    indptr = np.asarray(indptr, dtype=np.int64)
    n = len(indptr) - 1
    acc = np.zeros((n, width, v.shape[1]), F32)
    lengths = np.diff(indptr)
    steps = -(-int(lengths.max(initial=0)) // width)
    lanes = np.arange(width)
    for s in range(steps):
        q = indptr[:-1, None] + s * width + lanes[None, :]
        valid = q < indptr[1:, None]
        qv = np.where(valid, q, 0)
        acc = np.where(valid[..., None], fma(a[qv][..., None], v[indices[qv]], acc), acc)
    offset = width // 2
    while offset:
        acc[:, :offset] = acc[:, :offset] + acc[:, offset : 2 * offset]
        offset //= 2
    return acc[:, 0]


# ---- what the hierarchy object computes at construction -----------------------------------------


def smoother_coefficients(degree, lower_ratio):
    """(inv_theta, alpha, beta, gamma) of the Chebyshev smoother, in float32 as set_smoother forms them."""
    one, two, half = F32(1), F32(2), F32(0.5)
    q = one / F32(lower_ratio)
    theta = (q + one) * half
    delta = (one - q) * half
    sigma = theta / delta
    rho = one / sigma
    alpha, beta, gamma = [], [], []
    for _ in range(degree - 1):
        rho_next = one / ((sigma + sigma) - rho)
        t = rho_next * rho
        beta.append(-t)
        alpha.append(t + one)
        gamma.append((rho_next + rho_next) / delta)
        rho = rho_next
    return one / theta, alpha, beta, gamma


def pack_rows(a):
    """(half values as float32, row scales) of a float32 CSR matrix: each row divided by its largest magnitude."""
    n = a.shape[0]
    mags = np.abs(a.data)
    row_max = np.zeros(n, F32)
    rows = np.repeat(np.arange(n), np.diff(a.indptr))
    np.maximum.at(row_max, rows, np.where(np.isnan(mags), F32(0), mags))
    scale = np.where(row_max <= 0, F32(1), row_max).astype(F32)
    inv = (F32(1) / scale).astype(F32)
    halves = (inv[rows] * a.data.astype(F32)).astype(np.float16)
    return halves.astype(F32), scale


def threads_per_row(n, nnz, sms):
    """Lanes per row of a level: the first of 4, 8, 16 with avg < 8 t and t n >= 1024 sms, else 32."""
    avg = (nnz + n - 1) // n
    for t in (4, 8, 16):
        if avg < 8 * t and t * n >= 1024 * sms:
            return t
    return 32


# ---- the cycle ---------------------------------------------------------------------------------


class ModelLevel:
    """One non-coarsest level: float32 CSR A, dinv, P and R = P^T, packed as the device packs them."""

    def __init__(self, a, dinv, p, tpr):
        self.a, self.dinv, self.p, self.tpr = a, np.asarray(dinv, F32), p, tpr
        self.r = transpose(p)
        self.halves, self.scale = pack_rows(a)

    def product(self, y):
        return lane_sums(self.a.indptr, self.a.indices, self.halves, y, self.tpr)

    def step(self, g, cur, prev, c_cur, c_prev, c_res):
        """c_cur cur + c_prev prev + c_res dinv (g - A cur), as vc_cheby_step_kernel."""
        s = (F32(c_res) * self.dinv)[:, None]
        base = fma(F32(c_cur), cur, F32(c_prev) * prev)
        res = g - self.scale[:, None] * self.product(cur)
        return fma(s, res, base)


class VCycleModel:
    """The V-cycle of a hierarchy of ModelLevels and a dense coarse inverse, on (n, K) float32 blocks."""

    def __init__(self, levels, ainv, degree=1, lower_ratio=4.0):
        self.levels, self.ainv, self.degree = levels, np.asarray(ainv, F32), degree
        self.inv_theta, self.alpha, self.beta, self.gamma = smoother_coefficients(degree, lower_ratio)

    def coarse(self, g):
        m = self.ainv.shape[0]
        indptr = np.arange(m + 1) * m
        indices = np.tile(np.arange(m), m)
        return lane_sums(indptr, indices, self.ainv.ravel(), g, 32)

    def presmooth(self, lv, g):
        d = self.degree
        ys = [(self.inv_theta * lv.dinv)[:, None] * g]
        for j in range(1, d):
            prev = ys[-1] if j == 1 else ys[-2]
            c_prev = 0.0 if j == 1 else self.beta[j - 1]
            ys.append(lv.step(g, ys[-1], prev, self.alpha[j - 1], c_prev, self.gamma[j - 1]))
        return ys[-1]

    def postsmooth(self, lv, g, x):
        zs = [x, lv.step(g, x, x, 1.0, 0.0, self.inv_theta)]
        for j in range(1, self.degree):
            zs.append(lv.step(g, zs[-1], zs[-2], self.alpha[j - 1], self.beta[j - 1], self.gamma[j - 1]))
        return zs[-1]

    def apply(self, b):
        """One V-cycle on b, shape (n,) or (n, K)."""
        b = np.asarray(b, F32)
        g = b.reshape(len(b), -1)
        if not self.levels:
            return self.coarse(g).reshape(b.shape)
        rhs, xs = [g], []
        for lv in self.levels:
            x = self.presmooth(lv, rhs[-1])
            r = rhs[-1] - lv.scale[:, None] * lv.product(x)
            rhs.append(lane_sums(lv.r.indptr, lv.r.indices, lv.r.data.astype(F32), r, 32))
            xs.append(x)
        e = self.coarse(rhs[-1])
        for i in reversed(range(len(self.levels))):
            lv = self.levels[i]
            x = lane_sums(lv.p.indptr, lv.p.indices, lv.p.data.astype(F32), e, 1) + xs[i]
            e = self.postsmooth(lv, rhs[i], x)
        return e.reshape(b.shape)


def plain_vcycle(model, b):
    """The model's cycle as float64 matrix algebra on the same packed matrices (no lane order)."""
    g = np.asarray(b, np.float64)
    mats = [sp.diags(lv.scale.astype(np.float64)) @ sp.csr_matrix((lv.halves.astype(np.float64), lv.a.indices,
                                                                   lv.a.indptr), shape=lv.a.shape)
            for lv in model.levels]
    it = np.float64(model.inv_theta)
    al, be, ga = (np.asarray(c, np.float64) for c in (model.alpha, model.beta, model.gamma))

    def smooth(a, d, g, y0):
        ys = [y0, y0 + it * d * (g - a @ y0)]
        for j in range(1, model.degree):
            ys.append(al[j - 1] * ys[-1] + be[j - 1] * ys[-2] + ga[j - 1] * d * (g - a @ ys[-1]))
        return ys[-1]

    def cycle(i, g):
        if i == len(mats):
            return model.ainv.astype(np.float64) @ g
        lv, a = model.levels[i], mats[i]
        d = lv.dinv.astype(np.float64)
        x = smooth(a, d, g, np.zeros_like(g))
        x = x + lv.p @ cycle(i + 1, lv.r @ (g - a @ x))
        return smooth(a, d, g, x)

    return cycle(0, g)


# ---- test hierarchies --------------------------------------------------------------------------


def grid_laplacian(nx, ny, seed=0, shift=0.05):
    """float32 CSR of a 2-D five-point operator with random positive edge weights, plus a diagonal shift."""
    rng = np.random.default_rng(seed)
    n = nx * ny
    idx = np.arange(n).reshape(ny, nx)
    pairs = np.concatenate([np.stack([idx[:, :-1].ravel(), idx[:, 1:].ravel()], 1),
                            np.stack([idx[:-1, :].ravel(), idx[1:, :].ravel()], 1)])
    w = rng.uniform(0.5, 2.0, len(pairs))
    off = sp.coo_matrix((np.concatenate([-w, -w]), (np.concatenate([pairs[:, 0], pairs[:, 1]]),
                                                    np.concatenate([pairs[:, 1], pairs[:, 0]]))), shape=(n, n))
    diag = -np.asarray(off.sum(axis=1)).ravel() + shift
    a = (off + sp.diags(diag)).tocsr()
    a.sort_indices()
    return a.astype(F32)


def random_rows(n, per_row, seed=0):
    """float32 CSR with exactly per_row nonzeros in every row: the diagonal, which dominates, and
    per_row - 1 distinct random other columns."""
    rng = np.random.default_rng(seed)
    others = np.stack([rng.choice(n - 1, per_row - 1, replace=False) for _ in range(n)])
    cols = np.concatenate([np.arange(n)[:, None], (np.arange(n)[:, None] + 1 + others) % n], axis=1)
    vals = -rng.uniform(0.1, 1.0, (n, per_row))
    vals[:, 0] = -vals[:, 1:].sum(axis=1) + 0.1
    a = sp.csr_matrix((vals.ravel(), cols.ravel(), np.arange(n + 1) * per_row), shape=(n, n))
    a.sort_indices()
    return a.astype(F32)


def l1_scaling(a):
    """1 / sum_j |a_ij| in float32 (1 for an all-zero row)."""
    s = np.asarray(abs(a).sum(axis=1), np.float64).ravel()
    return (1.0 / np.where(s == 0, 1.0, s)).astype(F32)


def pair_prolongator(n):
    """Piecewise-constant P (n x ceil(n/2)) joining consecutive rows in pairs."""
    nc = (n + 1) // 2
    return sp.csr_matrix((np.ones(n, F32), (np.arange(n), np.arange(n) // 2)), shape=(n, nc))


def pair_hierarchy(a, n_levels):
    """Levels [(A, dinv, P)] by pairwise aggregation and Galerkin products, and the coarsest matrix."""
    levels = []
    for _ in range(n_levels):
        p = pair_prolongator(a.shape[0])
        levels.append((a, l1_scaling(a), p))
        a = (p.T @ a.astype(np.float64) @ p).tocsr().astype(F32)
        a.sort_indices()
    return levels, a


def transpose(p):
    """R = P^T as CSR with sorted columns."""
    r = p.T.tocsr()
    r.sort_indices()
    return r


def add_levels(native, levels, i32=np.int32):
    """Hands (A, dinv, P) levels to a NativeVCycle (host arrays: the CPU build)."""
    for a, dinv, p in levels:
        r = transpose(p)
        native.add_level(*(np.ascontiguousarray(t, dtype=i32) for t in (a.indptr, a.indices)),
                         np.ascontiguousarray(a.data, F32), np.ascontiguousarray(dinv, F32),
                         *(np.ascontiguousarray(t, dtype=i32) for t in (p.indptr, p.indices)),
                         np.ascontiguousarray(p.data, F32),
                         *(np.ascontiguousarray(t, dtype=i32) for t in (r.indptr, r.indices)),
                         np.ascontiguousarray(r.data, F32))
