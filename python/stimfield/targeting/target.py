"""A cortical target and its reciprocal solve: the nodal current dipoles whose magnetic field scores any coil.

The target quantity of a coil placement is the volume-weighted mean over the
target's tetrahedra T of E . t, with E the element field of the forward model
(E = -grad v - a, a the element average of the nodal dA/dt, K v = b the
potential solve) and t a direction per tetrahedron. With the impressed current
density J = t / |T| on T:

    mean over T of E . t = sum_e vol_e J_e . E_e
                         = -sum_e vol_e J_e . G_e v - sum_e vol_e J_e . a_e.

Let K u = c, c_n = sum_e vol_e J_e . g_en (corners gathered onto nodes). The
forward right-hand side is b_n = -sum_e vol_e sigma_e g_en . a_e, and K is
symmetric, so sum_e vol_e J_e . G_e v = c.v = u.K v = u.b = -sum_e vol_e
sigma_e G_e u . a_e. Hence

    mean over T of E . t = -sum_e vol_e (J_e - sigma_e G_e u) . a_e = -sum_n W_n . dA/dt(n),

W_n a quarter of vol_e (J_e - sigma_e G_e u) from each element at node n. With
dA/dt(n) = didt mu0/4pi sum_d m_d x (r_n - s_d) / |r_n - s_d|^3 the sum turns
around into one over the coil's dipoles:

    mean over T of E . t = -didt sum_d m_d . B_W(s_d),
    B_W(s) = mu0/4pi sum_n W_n x (s - r_n) / |s - r_n|^3,

the magnetic field of the nodal current elements W_n at the dipole. ``dadt_nbody``
with the W_n as its "dipoles" (a = W_n, b = W_n x r_n) evaluates B_W.
"""

import numpy as np

from ..batch import containing_tet
from .surface import outer_surface

KINDS = ("normal", "magnitude")


class Target:
    """Tetrahedra of ``tissue`` whose barycentre lies within ``radius`` (m) of ``centre`` (m), and a direction.

    ``direction``: "normal" (the outward normal of the tissue's outer
    surface nearest each tetrahedron; ``tissue`` None takes the tissue at the
    centre), "magnitude" (the three Cartesian directions: the magnitude of
    the mean field vector) or a vector (x, y, z). ``elements``: the caller's
    tetrahedron indices; ``directions``: (k, len(elements), 3) unit vectors, k =
    3 for "magnitude" and 1 otherwise. The reciprocal solve (one block solve
    of k columns) runs here: ``sources`` (n_nodes, k, 3) float64 nodal current
    dipoles W in the internal node order, at ``nodes_m`` (n_nodes, 3).
    """

    def __init__(self, model, centre, radius, tissue=None, direction="normal"):
        head = model.head
        self.model = model
        self.centre = np.asarray(centre, dtype=np.float64).reshape(-1)
        if self.centre.shape != (3,) or not np.isfinite(self.centre).all():
            raise ValueError(f"target centre must be three finite numbers (metres), not {centre!r}")
        self.radius = float(radius)
        if not (np.isfinite(self.radius) and self.radius > 0):
            raise ValueError(f"target radius must be positive (metres), not {radius!r}")
        try:
            at_centre = containing_tet(head.nodes_m, head.tets, self.centre)
        except ValueError:
            raise ValueError(f"target centre {_mm(self.centre)} mm lies outside the mesh (centres are in "
                             "metres)") from None
        tags = np.unique(head.tags)
        if tissue is not None and int(tissue) not in tags:
            raise ValueError(f"target tissue {tissue} is not a tag of the mesh (its tags: "
                             f"{', '.join(map(str, tags))})")
        self.tissue = int(head.tags[at_centre]) if tissue is None else int(tissue)
        self.kind = _kind(direction)
        bary = head.nodes_m[head.tets].mean(axis=1)
        near = np.linalg.norm(bary - self.centre, axis=1) <= self.radius
        if tissue is not None:
            near &= head.tags == self.tissue
        self.elements = np.flatnonzero(near)
        if len(self.elements) == 0:
            where = "" if tissue is None else f" of tissue {self.tissue}"
            raise ValueError(f"the target is empty: no tetrahedron{where} has its barycentre within "
                             f"{self.radius * 1e3:.3g} mm of {_mm(self.centre)} mm; give a larger radius")
        self.directions = self._directions(head, bary[self.elements], direction)
        self.sources, self.iterations = _reciprocal_sources(model, self.elements, self.directions)
        self.nodes_m = model.assembly.nodes_mm * 1e-3

    def _directions(self, head, bary, direction):
        m = len(self.elements)
        if self.kind == "magnitude":
            return np.repeat(np.eye(3)[:, None, :], m, axis=1)
        if self.kind == "normal":
            from scipy.spatial import cKDTree

            tris, normals = outer_surface(head.nodes_m, head.tets, head.tags, self.tissue)
            _, nearest = cKDTree(head.nodes_m[tris].mean(axis=1)).query(bary)
            return normals[nearest][None]
        t = np.asarray(direction, dtype=np.float64)
        return np.broadcast_to(t / np.linalg.norm(t), (1, m, 3)).copy()

    def __len__(self):
        return len(self.elements)

    def __repr__(self):
        return (f"<Target {len(self)} tetrahedra of tissue {self.tissue} within {self.radius * 1e3:.3g} mm of "
                f"{_mm(self.centre)} mm, direction {self.kind}>")

    def mean(self, element_field):
        """The target quantity of a forward element field (n_tet, 3) in the caller's order: (k,) values."""
        vols = self.model.assembly.element_to_caller(self.model.assembly.vols)[self.elements]
        e = np.asarray(element_field, dtype=np.float64)[self.elements]
        return np.einsum("e,kec,ec->k", vols, self.directions, e) / vols.sum()

    def field(self, coil, placements, didt=1e6, method="direct", progress=False):
        """The target quantity of ``coil`` at ``placements`` by reciprocity: (n,) values, or for "magnitude"
        (n, 4), the mean field's x, y, z components and its norm. NaN for a placement that fails to place.

        ``method``: "direct" sums B_W at every dipole over all nodes; "grid"
        interpolates it from values on grids around the head (see
        :mod:`stimfield.targeting.grid`).
        """
        from .evaluate import target_values

        return target_values(self, coil, placements, didt, method, progress)


def _kind(direction):
    if isinstance(direction, str):
        if direction not in KINDS:
            raise ValueError(f"direction must be 'normal', 'magnitude' or a vector (x, y, z), not {direction!r}")
        return direction
    t = np.asarray(direction, dtype=np.float64).reshape(-1)
    if t.shape != (3,) or not np.isfinite(t).all() or not np.linalg.norm(t) > 0:
        raise ValueError(f"direction must be 'normal', 'magnitude' or a non-zero vector (x, y, z), not {direction!r}")
    return "vector"


def _mm(point):
    return "(" + ", ".join(f"{x * 1e3:.4g}" for x in point) + ")"


def _reciprocal_sources(model, elements, directions):
    """Nodal current dipoles W (n_nodes, k, 3) float64, internal order, for the impressed densities t / |T|."""
    asm, be = model.assembly, model.backend
    ext, stream = be.ext, be.stream
    k = len(directions)
    internal = asm.tet_inverse[elements]
    vols = asm.vols[internal]
    current = directions * (vols / vols.sum())[None, :, None]  # vol_e J_e, (k, m, 3)
    g = be.to_host(asm.g32[be.asarray(internal)]).astype(np.float64)  # (m, 4, 3)
    rows = (4 * internal[:, None] + np.arange(4)).ravel()
    b = be.zeros((asm.n_nodes, k), np.float64)
    for c in range(k):
        corner = np.zeros(4 * asm.n_tet)
        corner[rows] = np.einsum("mc,mic->mi", current[c], g).ravel()
        out = be.empty(asm.n_nodes, np.float64)
        ext.node_gather(be.asarray(corner), *asm.incidence, out, stream)
        be.synchronize()
        b[:, c] = out
    # The basis gradients sum to zero per element, so c is mean-free; what float32 gradients leave is removed.
    b -= b.mean(axis=0)
    u, solved = model.solver.solve(b, model.tolerance, model.max_iters)
    if not np.all(solved.true_residuals <= model.tolerance):
        raise RuntimeError(f"the reciprocal solve did not converge: relative residual "
                           f"{float(np.max(solved.true_residuals)):.2e} (tolerance {model.tolerance:.1e})")
    sources = np.empty((asm.n_nodes, k, 3))
    at = be.asarray(internal)
    for c in range(k):
        w_e = be.empty((asm.n_tet, 3), np.float64)
        ext.element_weight(be.xp.ascontiguousarray(u[:, c]), asm.tets, asm.g32, asm.neg_vc, w_e, stream)
        be.synchronize()
        w_e *= -1.0  # vol (J - sigma G u), J only on the target
        w_e[at] += be.asarray(current[c])
        node_w = be.empty((asm.n_nodes, 3), np.float64)
        ext.node_scatter3(w_e, *asm.incidence, node_w, stream)
        be.synchronize()
        sources[:, c] = be.to_host(node_w)
    return sources, solved.column_iterations
