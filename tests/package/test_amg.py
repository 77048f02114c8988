"""The hierarchy builder: coarse (pseudo-)inverse, level chain, complexities, and the V-cycle's quality as a
CG preconditioner under mesh refinement."""

import numpy as np
import pytest
import scipy.sparse as sp
from assembly_support import coo_stiffness, numpy_gradients
from scipy.sparse.linalg import cg

from stimfield.amg import build_hierarchy
from stimfield.mesh import box_mesh, shells_mesh


def fem_matrix(nodes, tets, sigma=None):
    g, vols = numpy_gradients(nodes, tets)
    scale = vols if sigma is None else vols * sigma
    return coo_stiffness(g, scale, tets, len(nodes))


def needs_aggregation(be):
    if not hasattr(be.ext, "select_size4"):
        pytest.skip("this build has no select_size4 yet")


def box(n, seed=1):
    return fem_matrix(*box_mesh(n, jitter=0.2, seed=seed))


def two_boxes():
    """Two separate jittered boxes: the constants of each part are in the null space."""
    a = box(3)
    return sp.block_diag([a, box(3, seed=2)], format="csr")


def grounded(a):
    """The matrix with node 0 held at zero (row and column replaced by the identity): positive definite."""
    a = a.tolil()
    a[0, :] = 0
    a[:, 0] = 0
    a[0, 0] = 1.0
    return a.tocsr()


@pytest.mark.parametrize("case", ["neumann", "two parts", "grounded"])
def test_dense_coarsest_level_is_the_pseudo_inverse(running_backend, case):
    # Below the coarse size the hierarchy is the dense coarse level alone: one V-cycle is
    # pinv(A) b, which maps the constants (of every connected part) to zero.
    be = running_backend
    a = {"neumann": lambda: box(4), "two parts": two_boxes, "grounded": lambda: grounded(box(4))}[case]()
    h = build_hierarchy(a, be)
    assert h.vcycle.n_levels() == 0 and len(h) == 1
    assert ("pseudo-inverse" in h.coarse_method) == (case != "grounded")
    pinv = np.linalg.pinv(a.toarray(), hermitian=True)
    b = be.asarray(np.random.default_rng(0).normal(size=a.shape[0]), np.float32)
    x = h.apply(b)
    be.synchronize()
    expected = pinv @ be.to_host(b).astype(np.float64)
    np.testing.assert_allclose(be.to_host(x), expected, atol=2e-5 * np.abs(expected).max())
    if case != "grounded":
        np.testing.assert_allclose(be.to_host(h.coarse_inverse).sum(axis=1), 0.0,
                                   atol=1e-5 * np.abs(pinv).max())


@pytest.mark.parametrize("option, value, message", [
    ("over_correction", 2.0, "over_correction"),
    ("aggregation_passes", 3, "aggregation_passes"),
    ("smoothing_weight", 2.0, "smoothing_weight"),
    ("smoothing_weight", 0.0, "smoothing_weight"),
    ("filter_strength", -0.1, "filter_strength"),
    ("filter_strength", float("nan"), "filter_strength"),
    ("smoothed_levels", -1, "smoothed_levels"),
])
def test_option_errors(running_backend, option, value, message):
    with pytest.raises(ValueError, match=message):
        build_hierarchy(box(2), running_backend, **{option: value})


def test_errors(running_backend):
    with pytest.raises(ValueError, match="square"):
        build_hierarchy(sp.csr_matrix(np.ones((3, 4))), running_backend)
    indefinite = sp.csr_matrix(np.diag([1.0, -1.0, 2.0]))
    with pytest.raises(ValueError, match="not positive definite"):
        build_hierarchy(indefinite, running_backend)


# (options, Galerkin tolerance relative to the largest entry: a smoothed P is float32 in the level
# and float64 in the coarse product).
CHAINS = {
    "piecewise constant": ({"aggregation_passes": 1, "smoothed_levels": 0}, 1e-12),
    "two rounds, smoothed finest": ({"aggregation_passes": 2, "smoothed_levels": 1, "coarse_size": 10}, 1e-6),
}


@pytest.mark.parametrize("case", CHAINS)
def test_levels_chain_and_complexities(running_backend, case):
    be = running_backend
    needs_aggregation(be)
    options, tol = CHAINS[case]
    options = {"coarse_size": 40, **options}
    a = box(8)  # 729 rows
    h = build_hierarchy(a, be, degree=2, lower_ratio=10.0, **options)
    assert h.vcycle.n_levels() == len(h.levels) >= 2
    assert h.levels[0].rows == a.shape[0]
    smoothed = options.get("smoothed_levels", 0)
    for i, (fine, coarse) in enumerate(zip(h.levels, h.levels[1:] + [None])):
        nc = fine.p.shape[1]
        agg = be.to_host(fine.aggregates)
        assert sorted(set(agg)) == list(range(nc))  # surjective onto 0 .. nc-1
        assert (coarse.rows if coarse else h.coarse.shape[0]) == nc
        p = be.csr_to_host(fine.p)
        assert fine.r.shape == (nc, fine.rows)
        assert (be.csr_to_host(fine.r) != p.T).nnz == 0
        if i >= smoothed:  # piecewise constant on the aggregates
            assert fine.p.nnz == fine.rows and np.array_equal(p.indices, agg)
        else:  # nonzero on the row's own aggregate, and beyond it on some rows
            assert fine.p.nnz > fine.rows and np.all(p[np.arange(fine.rows), agg] != 0)
    if options.get("aggregation_passes") == 2:
        assert h.levels[0].p.shape[1] < a.shape[0] / 8  # aggregates of aggregates
    assert h.coarse.shape[0] <= options["coarse_size"]
    # Each coarse matrix is R A P / over-correction of the float64 level above it.
    p = be.csr_to_host(h.levels[-1].p).astype(np.float64)
    prev = a
    for lv in h.levels[:-1]:
        q = be.csr_to_host(lv.p).astype(np.float64)
        prev = q.T @ prev @ q / h.over_correction
    np.testing.assert_allclose((p.T @ prev @ p).toarray() / h.over_correction, be.csr_to_host(h.coarse).toarray(),
                               atol=tol * abs(a).max())
    rows = [lv.rows for lv in h.levels] + [h.coarse.shape[0]]
    nnz = [lv.nnz for lv in h.levels] + [h.coarse.nnz]
    assert h.grid_complexity == pytest.approx(sum(rows) / rows[0])
    assert h.operator_complexity == pytest.approx(sum(nnz) / nnz[0])
    text = repr(h)
    assert f"{h.operator_complexity:.3f}" in text and f"{h.grid_complexity:.3f}" in text
    for r, z in zip(rows, nnz):
        assert f"{r:10d} {z:12d}" in text


@pytest.mark.parametrize("options", [
    {"smoothed_levels": 25},
    {"smoothed_levels": 1, "aggregation_passes": 2, "filter_strength": 0.1},
], ids=["smoothed", "two rounds, filtered"])
def test_smoothed_prolongator_keeps_the_constants(running_backend, options):
    # The smoothing step must leave P 1 = 1 (the filter lumps what it drops into the diagonal),
    # so that every coarse matrix keeps the constants of each connected part in its null space
    # and the coarsest one gets the pseudo-inverse; otherwise CG on the singular system stalls.
    be = running_backend
    needs_aggregation(be)
    a = sp.block_diag([box(6), box(5, seed=2)], format="csr")
    h = build_hierarchy(a, be, coarse_size=30, **options)
    assert "pseudo-inverse" in h.coarse_method
    for lv in h.levels:
        p = be.csr_to_host(lv.p).astype(np.float64)
        np.testing.assert_allclose(p @ np.ones(p.shape[1]), 1.0, rtol=0, atol=1e-6)
    coarse = be.csr_to_host(h.coarse)
    np.testing.assert_allclose(coarse @ np.ones(coarse.shape[0]), 0.0, atol=1e-12 * abs(coarse).max())
    single = box(8)  # one connected part, so that a mean-free right-hand side is consistent
    assert cg_iterations(single, build_hierarchy(single, be, coarse_size=30, **options))[0] < 40
    again = build_hierarchy(a, be, coarse_size=30, **options)  # the same bits
    for lv, lv2 in zip(h.levels, again.levels):
        assert np.array_equal(be.to_host(lv.p.data), be.to_host(lv2.p.data))
    assert np.array_equal(be.to_host(h.coarse_inverse), be.to_host(again.coarse_inverse))


def cg_iterations(a, h, tol=1e-8):
    b = np.random.default_rng(7).normal(size=a.shape[0])
    b -= b.mean()
    count = 0

    def step(_):
        nonlocal count
        count += 1

    x, info = cg(a, b, rtol=tol, atol=0.0, maxiter=300, M=h.aslinearoperator(), callback=step)
    assert info == 0
    return count, (np.linalg.norm(b - a @ x) / np.linalg.norm(b)) ** (1.0 / count)


def four_shells(layers):
    """The four-shell sphere (thin outer shells of one layer each), brain-fluid-skull-scalp conductivities."""
    nodes, tets, shell = shells_mesh([80.0, 83.0, 88.0, 95.0], [layers, 1, 1, 1])
    return fem_matrix(nodes, tets, np.array([0.275, 1.654, 0.01, 0.465])[shell])


# (meshes, build_hierarchy options, largest iteration growth from the coarsest to the finest mesh,
# factor bound). coarse_size 50 gives these small meshes the 3 to 6 levels that the full-size problems
# have. Measured with one aggregation round and degree 1 (ratio 16) unless stated: box with
# over-correction 1.8: 17, 18, 18 iterations, factors 0.32-0.36; box with plain Galerkin: 18, 23, 29
# (one more level each time, 5-6 iterations per level), factors 0.35-0.52; box with smoothed
# prolongators: 13, 13, 13, factors 0.22-0.23; four shells, plain Galerkin: 53, 57, 79 (5, 5, 6
# levels), factors 0.70-0.79; four shells, two rounds, smoothed P, degree 3: 26, 32, 39, factors
# 0.49-0.61 (degree 4: 22, 24, 29, factors 0.42-0.52); with the defaults (degree 2): 36, 43, 53, factors
# 0.60-0.70. The bounds leave about 10 % of slack; a V-cycle that lost its coarse
# correction or its smoothing takes hundreds, a prolongator smoothed the wrong way loses the gain
# over plain Galerkin.
BOXES = (8, 12, 18)
PLAIN = {"aggregation_passes": 1, "smoothed_levels": 0, "degree": 1, "lower_ratio": 16.0}
QUALITY = {
    "box, over-corrected": (lambda: [box(n) for n in BOXES], {**PLAIN, "over_correction": 1.8}, 0.15, 0.4),
    "box, Galerkin": (lambda: [box(n) for n in BOXES], PLAIN, 0.65, 0.58),
    "box, smoothed P": (lambda: [box(n) for n in BOXES], {**PLAIN, "smoothed_levels": 25}, 0.1, 0.26),
    "four shells, Galerkin": (lambda: [four_shells(n) for n in (5, 8, 12)], PLAIN, 0.6, 0.85),
    "four shells, smoothed P, degree 3": (lambda: [four_shells(n) for n in (5, 8, 12)], {"degree": 3}, 0.65, 0.68),
    "four shells, defaults": (lambda: [four_shells(n) for n in (5, 8, 12)], {}, 0.65, 0.77),
}


@pytest.mark.parametrize("case", QUALITY)
def test_iterations_under_refinement(running_backend, case):
    be = running_backend
    needs_aggregation(be)
    meshes, options, growth, factor_bound = QUALITY[case]
    runs = [cg_iterations(a, build_hierarchy(a, be, coarse_size=50, **options)) for a in meshes()]
    iterations = [c for c, _ in runs]
    assert iterations[-1] <= (1 + growth) * iterations[0]
    assert max(f for _, f in runs) < factor_bound


@pytest.mark.parametrize("native", [False, True], ids=["numpy", "native"])
@pytest.mark.parametrize("case", ["spd", "one", "indefinite", "singular", "zero columns", "two threads"])
def test_sweep_inverse(case, native):
    """The coarsest inverse without BLAS: the inverse to rounding, symmetric, None without positive pivots; the
    host module's sweep has the NumPy sweep's bits (blocks of pivots, zero products of both signs)."""
    from stimfield import amg

    assert not native or amg._dense is not None, "the host module stimfield._dense is not built"
    rng = np.random.default_rng(5)
    m = rng.normal(size=(40, 40))
    spd = m @ m.T + 40 * np.eye(40)
    zeros = spd.copy()
    zeros[3, 5:] = zeros[5:, 3] = 0.0
    zeros[7, :3] = zeros[:3, 7] = -0.0
    big = rng.normal(size=(300, 300))  # past the size from which two threads share the rows
    big = big @ big.T + 300 * np.eye(300)
    big[10, 20:] = big[20:, 10] = 0.0
    a = {"spd": spd, "one": np.array([[4.0]]), "indefinite": m + m.T, "singular": np.ones((2, 2)),
         "zero columns": zeros, "two threads": big}[case]
    inv = amg.sweep_inverse(a, native=native)
    if case in ("indefinite", "singular"):
        assert inv is None
        return
    assert np.array_equal(inv, inv.T)
    assert np.abs(inv @ a - np.eye(len(a))).max() < 1e-12
    if native:
        assert np.array_equal(inv.view(np.int64), amg.sweep_inverse(a, native=False).view(np.int64))


@pytest.mark.parametrize("a", [np.eye(3, dtype=np.float32), np.eye(4)[:, ::2], np.eye(6)[::2, ::2]],
                         ids=["float32", "strided", "strided square"])
def test_native_sweep_refuses_arrays_it_would_have_to_copy(a):
    """The sweep works in place: a converted copy would take the result and leave the caller's array as it was."""
    from stimfield import amg

    assert amg._dense is not None, "the host module stimfield._dense is not built"
    with pytest.raises(TypeError):
        amg._dense.sweep(a)


@pytest.mark.parametrize("x, y", [
    ([1.5, -2.0, 3.0], [-0.25, 7.0]),
    ([-1.0, 0.0, 2.0], [3.0, -0.0]),  # zero products, of both signs
    ([1e-200, -3.0], [-1e-200, 2.0]),  # a product that underflows to -0
], ids=["nonzero", "zeros", "underflow"])
def test_outer_product_has_the_bits_of_multiply_outer(x, y):
    from stimfield.amg import outer_product

    x, y = np.array(x), np.array(y)
    out = np.full((len(x), len(y)), np.nan)
    outer_product(x, y, out)
    assert np.array_equal(out.view(np.int64), np.multiply.outer(x, y).view(np.int64))


FILTER_CASES = {
    # (rows as {column: value}, strength): 0-1 and 1-2 strong, 1-3 weak (0.125 < 0.1 * 2), 0-2 positive.
    "weak and positive entries": ([{0: 4.0, 1: -0.5, 2: 0.25}, {0: -0.5, 1: 4.0, 2: -3.0, 3: -0.125},
                                   {0: 0.25, 1: -3.0, 2: 4.0}, {1: -0.125, 3: 1.0}], 0.1),
    # Row 1 stores no diagonal: the lumped sum becomes a new diagonal entry.
    "row without a diagonal": ([{0: 2.0, 1: 0.5}, {0: 0.5, 2: -1.0}, {1: -1.0, 2: 2.0}], 0.05),
    # Stored zeros off the diagonal are dropped; row 0's diagonal, which the lumping cancels, is not stored.
    "zeros": ([{0: 1.0, 1: -1.0}, {0: -1.0, 1: 4.0, 2: 0.0}, {1: 0.0, 2: 2.0}], 2.0),
    # An infinite entry is dropped whole (no 0 * inf left behind) and lumps an infinite diagonal.
    "infinite entry": ([{0: 1.0, 1: np.inf}, {0: -1.0, 1: 2.0}], 0.1),
}


@pytest.mark.parametrize("case", FILTER_CASES)
def test_filtered_lumps_what_it_drops(case):
    from stimfield.amg import filtered

    rows, strength = FILTER_CASES[case]
    n = len(rows)
    entries = [(i, j, v) for i, row in enumerate(rows) for j, v in sorted(row.items())]
    i, j, v = map(np.array, zip(*entries))
    m = sp.csr_matrix((v.astype(float), (i, j)), shape=(n, n))
    d = np.abs(m.diagonal())
    expected = np.zeros((n, n))
    for r, row in enumerate(rows):
        lumped = 0.0
        for c, value in sorted(row.items()):  # dropped entries summed in row order
            if c != r and -value < strength * np.sqrt(d[r] * d[c]):
                lumped += value
            else:
                expected[r, c] += value
        expected[r, r] += lumped
    f = filtered(m, strength)
    assert f.has_canonical_format and np.all(f.data != 0)
    assert np.array_equal(f.toarray(), expected)
    assert np.array_equal(f.toarray() @ np.ones(n), m.toarray() @ np.ones(n))  # row sums kept
    # On the pattern of m (compact when a row lumps into a diagonal it does not store): the same matrix.
    kept = filtered(m, strength, keep_pattern=True)
    assert kept.has_canonical_format and np.array_equal(kept.toarray(), expected)
