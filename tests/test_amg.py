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


def test_errors(running_backend):
    with pytest.raises(ValueError, match="square"):
        build_hierarchy(sp.csr_matrix(np.ones((3, 4))), running_backend)
    indefinite = sp.csr_matrix(np.diag([1.0, -1.0, 2.0]))
    with pytest.raises(ValueError, match="not positive definite"):
        build_hierarchy(indefinite, running_backend)


def test_levels_chain_and_complexities(running_backend):
    be = running_backend
    needs_aggregation(be)
    a = box(8)  # 729 rows
    h = build_hierarchy(a, be, coarse_size=40, degree=2, lower_ratio=10.0)
    assert h.vcycle.n_levels() == len(h.levels) >= 2
    assert h.levels[0].rows == a.shape[0]
    for fine, coarse in zip(h.levels, h.levels[1:] + [None]):
        nc = fine.p.shape[1]
        agg = be.to_host(fine.aggregates)
        assert sorted(set(agg)) == list(range(nc))  # surjective onto 0 .. nc-1
        assert (coarse.rows if coarse else h.coarse.shape[0]) == nc
        assert fine.p.nnz == fine.rows and fine.r.shape == (nc, fine.rows)
    assert h.coarse.shape[0] <= 40
    # Galerkin: the coarse matrix equals R A P of the float64 level above it.
    p = be.csr_to_host(h.levels[-1].p).astype(np.float64)
    prev = a
    for lv in h.levels[:-1]:
        q = be.csr_to_host(lv.p).astype(np.float64)
        prev = q.T @ prev @ q
    np.testing.assert_allclose((p.T @ prev @ p).toarray(), be.csr_to_host(h.coarse).toarray(),
                               atol=1e-12 * abs(a).max())
    rows = [lv.rows for lv in h.levels] + [h.coarse.shape[0]]
    nnz = [lv.nnz for lv in h.levels] + [h.coarse.nnz]
    assert h.grid_complexity == pytest.approx(sum(rows) / rows[0])
    assert h.operator_complexity == pytest.approx(sum(nnz) / nnz[0])
    text = repr(h)
    assert f"{h.operator_complexity:.3f}" in text and f"{h.grid_complexity:.3f}" in text
    for r, z in zip(rows, nnz):
        assert f"{r:10d} {z:12d}" in text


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


@pytest.mark.parametrize("mesh", ["box", "layered ball"])
def test_iterations_stay_flat_under_refinement(running_backend, mesh):
    be = running_backend
    needs_aggregation(be)
    if mesh == "box":
        sizes = [box(n) for n in (8, 12, 18)]
    else:
        # Two shells with a conductivity jump of 1:100, as between brain and skull.
        def ball(layers):
            nodes, tets, shell = shells_mesh([80.0, 95.0], [layers, max(1, layers // 3)])
            return fem_matrix(nodes, tets, np.where(shell == 0, 1.0, 0.01))
        sizes = [ball(n) for n in (6, 9, 13)]
    # coarse_size 50 so that the finer meshes get more levels, as at full size.
    counts = [cg_iterations(a, build_hierarchy(a, be, coarse_size=50)) for a in sizes]
    iterations = [c for c, _ in counts]
    assert max(iterations) - min(iterations) <= 0.25 * min(iterations)
    assert max(f for _, f in counts) < 0.5
