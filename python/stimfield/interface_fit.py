"""Harmonic patch fits across tissue interfaces: the ``"interface"`` patch layout of :mod:`stimfield.recovery`.

With one-tissue patches a slot at an interface fits one-sided, and a slot next
to one fits a patch grown away from it. Here such slots fit over the node's
patch across tissues instead (its first ring, or its neighbours' rings), the
other tissues' nodes joined through the transmission conditions of the
potential problem: the potential and the tangential field are continuous across
an interface, and so is the normal current sigma E.n. In coordinates x about
the slot's node, with n the interface normal and kappa = sigma_own / sigma_row,
each patch node's value is fitted by

    a0 + g.x + (g.n) ((kappa - 1) (n.x) + s) + shared harmonic terms of degree 2-3

with kappa = 1 and s = 0 on the slot's own tissue. Every tissue shares the
potential and the field at the node, and the normal gradient on the far side is
scaled to carry the same normal current. For plane interfaces parallel to each
other this is exact for a potential linear in each tissue that meets the
conditions: s places the interface, s = (kappa_mid - kappa) d with d the
distance along n to the interface (the mean n.x of the patch nodes in both
tissues) and kappa_mid that of the tissue before it (the slot's own, for a
slot next to an interface; the other tissue at the node, for a tissue beyond a
second interface, e.g. the skull behind the fluid). A tissue whose interface
has no patch node gets a free constant instead. The higher terms are shared;
across an interface their normal parts misfit by about |kappa - 1| times
themselves, so the other tissue at the slot's node weighs
max(1, |kappa - 1|)^(-3/4) in the least squares, and the other tissues of a
slot next to an interface 1 / max(1, |kappa - 1|).

Slots at an interface are those of nodes with exactly two slots; slots next to
one, those of one-slot nodes whose patch across tissues reaches another tissue;
both off the outer boundary. Others keep their one-tissue fits.

The conditions hold for the field E = -grad(phi) - dA/dt, not for grad(phi):
the fit is made of psi = phi + a.(x - x0), a the slot node's dA/dt, whose
gradient at the node is -E. With the fit's weights W (grad psi = W psi) and
the patch offsets P, E = -W phi - (W P) a: the weights go to ``hpr_grad``
unchanged, and each interface slot's dA/dt becomes M a with M = W P (the
identity for a fit that reproduces every linear function, as the one-tissue
fits do).

Everything here is elementwise NumPy in a fixed order (no BLAS or LAPACK), so
the weights have the same bits for the same mesh.
"""

import numpy as np

# (shared harmonic functions, least patch nodes) of each rung, widest first: the rungs of the one-tissue fit
RUNGS = ((16, 20), (9, 9), (4, 4))
ACCEPT = 50.0  # largest sum of |weight| * h of an accepted fit, as the one-tissue fit takes it
CHUNK = 2048  # slots fitted at once


def harmonic_basis(x, y, z, k):
    """The first ``k`` (4, 9 or 16) harmonic polynomials of the one-tissue fit at local coordinates x, y, z."""
    xx, yy, zz = x * x, y * y, z * z
    q = [np.ones_like(x), x, y, z]
    if k > 4:
        q += [xx - yy, yy - zz, x * y, x * z, y * z]
    if k > 9:
        q += [z * (((zz + zz) - xx * 3) - yy * 3), x * ((zz * 4 - xx) - yy), y * ((zz * 4 - xx) - yy),
              z * (xx - yy), (x * y) * z, x * (xx - yy * 3), y * (xx * 3 - yy)]
    return q


def fit_interfaces(asm, slot_node, slot_tissue, slot_of_corner, on_boundary, cptr, cidx):
    """The fits of the slots at and next to interfaces, for :class:`stimfield.recovery.Recovery`.

    ``asm``: the mesh (internal order); slots as the one-tissue layout numbers them; ``on_boundary``: bool per
    node; (``cptr``, ``cidx``): each node's patch across tissues. Returns (fitted slots, entry slot, entry node,
    weights float32 (m, 3), M (n_fitted, 3, 3), rung (n_fitted,)), the entries grouped by slot.
    """
    n_slots = len(slot_node)
    slot_of_corner = slot_of_corner.astype(np.int64)
    cptr, cidx = cptr.astype(np.int64), cidx.astype(np.int64)
    nodes_m = asm.nodes_mm * 1e-3
    sigma = np.zeros(n_slots)
    sigma[slot_of_corner] = np.repeat(asm.sigma, 4)
    outward = slot_normals(nodes_m, asm.tets_host, slot_of_corner, n_slots)
    slots, siblings = interface_pairs(slot_node, on_boundary)
    near = near_slots(slot_node, slot_tissue, on_boundary, cptr, cidx)
    candidates = np.concatenate([slots, near])
    partner = np.concatenate([siblings, np.full(len(near), -1)])  # -1: a slot next to an interface
    rows = _rows(asm.n_nodes, slot_node, slot_tissue, sigma, candidates, partner, cptr, cidx)
    rptr, rnode, rside, rkappa, rweight, rtissue, present = rows
    pair_normal = outward[slots] - outward[siblings]
    # Next to an interface: the normal of the interface nodes in the patch, out of the slot's tissue.
    n_t = int(slot_tissue.max()) + 1
    key_slot = np.full(asm.n_nodes * n_t, -1, dtype=np.int64)
    key_slot[slot_node.astype(np.int64) * n_t + slot_tissue] = np.arange(n_slots)
    count = np.bincount(slot_node, minlength=asm.n_nodes)
    first = rptr[len(slots)]  # the rows of the slots next to an interface
    of = np.repeat(np.arange(len(near)), np.diff(rptr[len(slots):]))
    node = rnode[first:]
    at = key_slot[node * n_t + slot_tissue[near[of]]]
    use = (at >= 0) & (count[node] >= 2) & ~on_boundary[node]
    near_normal = np.stack([np.bincount(of[use], weights=outward[at[use], c], minlength=len(near))
                            for c in range(3)], axis=1)
    normal = np.concatenate([pair_normal, near_normal])
    length = np.sqrt((normal[:, 0] ** 2 + normal[:, 1] ** 2) + normal[:, 2] ** 2)
    normal /= np.where(length > 0, length, 1.0)[:, None]
    rside, rshift = _layer_shifts(nodes_m, slot_node, slot_tissue, sigma, candidates, partner, normal, rptr, rnode,
                                  rside, rkappa, rtissue, present)
    e_of, e_node, e_w, m, rung = interface_weights(nodes_m, slot_node[candidates], rptr, rnode, rside, rkappa,
                                                   rshift, rweight, normal)
    done = (rung < 3) & (length > 0)
    keep = done[e_of]
    return candidates[done], candidates[e_of[keep]], e_node[keep], e_w[keep], m[done], rung[done]


def near_slots(slot_node, slot_tissue, on_boundary, cptr, cidx):
    """Slots of nodes with one slot, off the outer boundary, whose patch across tissues (``cptr``, ``cidx``)
    reaches a node off the slot's tissue."""
    n_nodes = len(on_boundary)
    count = np.bincount(slot_node, minlength=n_nodes)
    single = np.flatnonzero((count[slot_node] == 1) & ~on_boundary[slot_node])
    n_t = int(slot_tissue.max()) + 1
    present = np.zeros(n_nodes * n_t, dtype=bool)
    present[slot_node.astype(np.int64) * n_t + slot_tissue] = True
    tissue_of_node = np.zeros(n_nodes, dtype=np.int64)
    tissue_of_node[slot_node[single]] = slot_tissue[single]
    of = np.repeat(np.arange(n_nodes), np.diff(cptr))
    off = ~present[cidx * n_t + tissue_of_node[of]]
    reaches = np.bincount(of[off], minlength=n_nodes) > 0
    return single[reaches[slot_node[single]]]


def _rows(n_nodes, slot_node, slot_tissue, sigma, slots, siblings, cptr, cidx):
    """Rows of the fits of ``slots`` (sibling -1: a slot next to an interface): CSR (rptr, node, side, kappa,
    weight), each row's tissue and the (node, tissue) incidence. A patch node goes to the slot's tissue (side 0)
    if it touches it, else to the sibling's (side 1), else to the lowest further tissue t it touches (side 2 + t).
    """
    n_t = int(slot_tissue.max()) + 1
    tissue_sigma = np.zeros(n_t)
    tissue_sigma[slot_tissue] = sigma
    present = np.zeros(n_nodes * n_t, dtype=bool)
    present[slot_node.astype(np.int64) * n_t + slot_tissue] = True
    nodes = slot_node[slots].astype(np.int64)
    lens = cptr[nodes + 1] - cptr[nodes]
    of = np.repeat(np.arange(len(slots)), lens)
    node = cidx[np.arange(lens.sum()) - np.repeat(np.cumsum(lens) - lens, lens) + np.repeat(cptr[nodes], lens)]
    own_t = slot_tissue[slots][of]
    sib = siblings[of]
    other_t = np.where(sib >= 0, slot_tissue[np.maximum(sib, 0)], -1)
    side = np.full(len(node), -1, dtype=np.int64)
    tissue = np.zeros(len(node), dtype=np.int64)
    key = node * n_t
    for t in range(n_t):
        here = present[key + t] & (side < 0) & (own_t != t) & (other_t != t)
        side[here], tissue[here] = 2 + t, t
    other = (other_t >= 0) & present[key + np.maximum(other_t, 0)]
    side[other], tissue[other] = 1, other_t[other]
    own = present[key + own_t]
    side[own], tissue[own] = 0, own_t[own]
    kappa = sigma[slots][of] / tissue_sigma[tissue]
    # The shared higher terms misfit across an interface by about |kappa - 1| times their normal parts: the
    # other tissue at the slot's node weighs max(1, |kappa - 1|)^(-3/4), every other tissue of a slot next to
    # an interface 1 / max(1, |kappa - 1|) (chosen by measurement, docs/interfaces.md).
    weight = np.ones(len(node))
    at_node = np.flatnonzero(side == 1)
    beyond = np.flatnonzero((sib < 0) & (side >= 2))
    root = np.sqrt(np.maximum(1.0, np.abs(kappa[at_node] - 1.0)))  # square roots are correctly rounded everywhere
    weight[at_node] = 1.0 / (root * np.sqrt(root))
    weight[beyond] = 1.0 / np.maximum(1.0, np.abs(kappa[beyond] - 1.0))
    rptr = np.zeros(len(slots) + 1, dtype=np.int64)
    np.cumsum(lens, out=rptr[1:])
    return rptr, node, side, kappa, weight, tissue, present.reshape(n_nodes, n_t)


def _layer_shifts(nodes_m, slot_node, slot_tissue, sigma, slots, siblings, normal, rptr, rnode, rside, rkappa,
                  rtissue, present):
    """The shifts s = (kappa_mid - kappa) d (m) of the rows of tissues that do not hold the slot's node (see the
    module's description) and their sides: 1 where d is known, 2 + t (a free constant) where no patch node lies
    on the interface."""
    n_t = present.shape[1]
    row_of = np.repeat(np.arange(len(slots)), np.diff(rptr))
    far = np.flatnonzero(rside >= 2)
    side, shift = rside.copy(), np.zeros(len(rnode))
    if len(far) == 0:
        return side, shift
    tissue_sigma = np.zeros(n_t)
    tissue_sigma[slot_tissue] = sigma

    def middle(of):  # the tissue before the far ones: the sibling's, else the slot's own
        sib = siblings[of]
        return np.where(sib >= 0, slot_tissue[np.maximum(sib, 0)], slot_tissue[slots][of])

    # Only the slots with far rows need their interfaces placed: their rows, in order.
    needed = np.zeros(len(slots), dtype=bool)
    needed[row_of[far]] = True
    rows = np.flatnonzero(needed[row_of])
    of, node = row_of[rows], rnode[rows]
    mid = middle(of)
    # Their nodes on an interface of the middle tissue: in it and in another one.
    on = present[node, mid] & (present[node].sum(axis=1) > 1)
    of, node, mid = of[on], node[on], mid[on]
    p = nodes_m[node] - nodes_m[slot_node[slots]][of]
    nr = normal[of]
    nx = (p[:, 0] * nr[:, 0] + p[:, 1] * nr[:, 1]) + p[:, 2] * nr[:, 2]
    d_sum = np.zeros((len(slots), n_t))
    d_count = np.zeros((len(slots), n_t))
    for t in range(n_t):
        both = present[node, t] & (mid != t)
        d_sum[:, t] = np.bincount(of[both], weights=nx[both], minlength=len(slots))
        d_count[:, t] = np.bincount(of[both], minlength=len(slots))
    count = d_count[row_of[far], rtissue[far]]
    placed = count > 0
    known = far[placed]
    slot_k = row_of[known]
    d = d_sum[slot_k, rtissue[known]] / count[placed]
    kappa_mid = sigma[slots][slot_k] / tissue_sigma[middle(slot_k)]
    side[known] = 1
    shift[known] = (kappa_mid - rkappa[known]) * d
    return side, shift


def interface_pairs(slot_node, on_boundary):
    """(slots, siblings): each slot of a node with exactly two slots, off the outer boundary, and the other one.
    ``slot_node`` is ascending (slots are numbered by node, then tissue)."""
    count = np.bincount(slot_node, minlength=len(on_boundary))
    first = np.searchsorted(slot_node, np.arange(len(count)))
    two = (count == 2) & ~on_boundary
    a = first[two]
    slots = np.stack([a, a + 1], axis=1).ravel()
    siblings = np.stack([a + 1, a], axis=1).ravel()
    return slots, siblings


def slot_normals(nodes_m, tets, slot_of_corner, n_slots):
    """Per slot: the sum over its patch's tetrahedra of volume times the gradient of the node's basis function,
    which is a third of the area-weighted normal of the tissue's faces at the node, pointing out of the tissue."""
    p = nodes_m[tets]  # (n_tet, 4, 3)
    total = np.zeros((n_slots, 3))
    for i in range(4):
        j, k, m = [c for c in range(4) if c != i]
        s = np.cross(p[:, k] - p[:, j], p[:, m] - p[:, j])
        e = p[:, i] - p[:, j]
        toward = np.sign((s[:, 0] * e[:, 0] + s[:, 1] * e[:, 1]) + s[:, 2] * e[:, 2])
        v = s * toward[:, None]  # points toward corner i, like the gradient of its basis function
        for c in range(3):
            total[:, c] += np.bincount(slot_of_corner[i::4], weights=v[:, c], minlength=n_slots)
    return total


def _cholesky_gradient(upper):
    """Batched, slots innermost: solve A z_c = e_(c+1) (c = 0, 1, 2) by Cholesky from the upper triangle
    ``upper`` (K, K, n) of the symmetric A; (z (K, 3, n), ok (n,)). A slot whose pivot falls below 1e-12 A[0, 0]
    is not ok (its z is garbage)."""
    k, n = upper.shape[0], upper.shape[2]
    low = np.zeros_like(upper)  # low[r, c]: row r, column c of the factor
    ok = np.ones(n, dtype=bool)
    tau = upper[0, 0] * 1e-12
    for c in range(k):
        d = upper[c, c].copy()
        for j in range(c):
            d -= low[c, j] * low[c, j]
        good = d > tau
        ok &= good
        low[c, c] = np.sqrt(np.where(good, d, 1.0))
        col = upper[c, c + 1:].copy()  # column c below the diagonal
        for j in range(c):
            col -= low[c + 1:, j] * low[c, j]
        low[c + 1:, c] = col / low[c, c]
    y = np.zeros((k, 3, n))
    for i in range(k):
        r = np.zeros((3, n))
        if 1 <= i <= 3:
            r[i - 1] = 1.0
        for j in range(i):
            r -= low[i, j] * y[j]
        y[i] = r / low[i, i]
    z = np.zeros((k, 3, n))
    for i in reversed(range(k)):
        r = y[i].copy()
        for j in range(i + 1, k):
            r -= low[j, i] * z[j]
        z[i] = r / low[i, i]
    return z, ok


def _fit(offsets, side, valid, normal, kappa, shift, weight, k, n_sides):
    """One rung (``k`` shared harmonic functions) for a chunk of n slots, rows padded to L. ``offsets`` (n, L, 3):
    the rows' positions about the node (m); per row (n, L): ``side`` (2 + t: a free constant of tissue t),
    ``kappa``, ``shift`` (m) and ``weight`` as the module describes them, ``valid`` false on padding. Returns
    the rows' gradient weights (L, 3, n) (1/m) and ok (n,)."""
    h = np.max(np.where(valid[..., None], np.abs(offsets), 0.0), axis=(1, 2))
    ok = h > 0
    x = offsets / np.where(ok, h, 1.0)[:, None, None]
    q = harmonic_basis(x[..., 0], x[..., 1], x[..., 2], k)
    nx = (x[..., 0] * normal[:, 0, None] + x[..., 1] * normal[:, 1, None]) + x[..., 2] * normal[:, 2, None]
    cols = q[:1]
    across = (kappa - 1.0) * nx + shift / np.where(ok, h, 1.0)[:, None]
    for c in range(3):  # the shared field, its normal part scaled by kappa off the slot's tissue
        cols.append(q[1 + c] + normal[:, c][:, None] * across)
    cols += q[4:]
    n_fixed = len(cols)
    cols += [(side == s).astype(np.float64) for s in range(2, n_sides)]
    weight = weight * valid
    u, n, width = len(cols), len(x), valid.shape[1]
    by_row = np.empty((width, u, n))  # the weighted basis, row-major by patch row, slots innermost
    for i, c in enumerate(cols):
        by_row[:, i, :] = (c * weight).T
    # The normal matrix's upper triangle, summed row by row in order (its lower triangle would hold the same
    # bits: a product does not depend on the order of its factors).
    upper = np.zeros((u, u, n))
    term = np.empty((u, n))
    for b in by_row:
        for i in range(u):
            np.multiply(b[i], b[i:], out=term[i:])
            upper[i, i:] += term[i:]
    for j in range(n_fixed, u):  # a side absent from a slot's patch: its unknown decoupled, at zero
        upper[j, j][upper[j, j] == 0] = 1.0
    z, solved = _cholesky_gradient(upper)
    g = np.zeros((width, 3, n))  # row-major like by_row
    for i in range(u):
        g += by_row[:, i, None, :] * z[i]
    g *= weight.T[:, None, :]
    size = np.abs(g).sum(axis=0).max(axis=0)
    ok &= solved & (size <= ACCEPT)
    g /= np.where(ok, h, 1.0)
    return g, ok


def interface_weights(nodes_m, x0_node, rptr, rnode, rside, rkappa, rshift, rweight, normals):
    """Fits of n interface slots at nodes ``x0_node`` over their rows: CSR ``rptr`` (n + 1) of patch nodes
    ``rnode`` on side ``rside`` (0 the slot's tissue, 1 the other). Returns (entry of, entry node, weights (m, 3)
    float32, M (n, 3, 3), rung (n,)): one weight row per distinct node of a fitted slot, ``entry of`` the index
    of its slot among the n, in the rows' order (a slot's rows list distinct nodes, ascending); rung 3: no rung
    held, the slot keeps its one-tissue fit (and has no entries)."""
    n_rows = np.diff(rptr)
    order = np.argsort(n_rows, kind="stable")  # chunks of similar patch sizes pad little
    n_sides = int(rside.max()) + 1 if len(rside) else 2
    out_slot, out_node, out_w = [], [], []
    m_all = np.zeros((len(n_rows), 3, 3))
    rung_all = np.full(len(n_rows), 3, dtype=np.int32)
    for lo in range(0, len(order), CHUNK):
        pick = order[lo:lo + CHUNK]
        width = int(n_rows[pick].max())
        col = np.arange(width)
        valid = col[None] < n_rows[pick][:, None]
        at = np.where(valid, rptr[pick][:, None] + col[None], 0)
        node = np.where(valid, rnode[at], 0)
        side = np.where(valid, rside[at], 0)
        kappa = np.where(valid, rkappa[at], 1.0)
        shift = np.where(valid, rshift[at], 0.0)
        row_weight = np.where(valid, rweight[at], 0.0)
        x0 = nodes_m[x0_node[pick]]
        offsets = nodes_m[node] - x0[:, None]
        weights = np.zeros((width, 3, len(pick)))
        rung = np.full(len(pick), 3, dtype=np.int32)
        for r, (k, least) in enumerate(RUNGS):
            todo = (rung == 3) & (n_rows[pick] >= least)
            if not todo.any():
                continue
            g, ok = _fit(offsets[todo], side[todo], valid[todo], normals[pick][todo], kappa[todo], shift[todo],
                         row_weight[todo], k, n_sides)
            hit = np.flatnonzero(todo)[ok]
            if len(hit) == len(pick):
                weights = g
            else:
                weights[:, :, hit] = g[:, :, ok]
            rung[hit] = r
        done = rung < 3
        rung_all[pick] = rung
        # One weight per row: a patch lists each node once, ascending (as the patch CSR does)
        slot_of_entry = np.repeat(np.flatnonzero(done), width)
        node_of_entry = node[done].ravel()
        keep = valid[done].ravel()
        w32 = weights[:, :, done].transpose(2, 0, 1).reshape(-1, 3)[keep].astype(np.float32)
        slot_of_entry, node_of_entry = slot_of_entry[keep], node_of_entry[keep]
        same_slot = slot_of_entry[1:] == slot_of_entry[:-1]
        if np.any(same_slot & (node_of_entry[1:] <= node_of_entry[:-1])):
            raise ValueError("interface_weights: a slot's rows must list distinct nodes in ascending order")
        # M = W P with the weights as hpr_grad applies them
        p = nodes_m[node_of_entry] - x0[slot_of_entry]
        m = np.zeros((len(pick), 3, 3))
        for c in range(3):
            for d in range(3):
                m[:, c, d] = np.bincount(slot_of_entry, weights=w32[:, c].astype(np.float64) * p[:, d],
                                         minlength=len(pick))
        m_all[pick] = m
        out_slot.append(pick[slot_of_entry])
        out_node.append(node_of_entry)
        out_w.append(w32)
    if not out_slot:
        return np.zeros(0, np.int64), np.zeros(0, np.int64), np.zeros((0, 3), np.float32), m_all, rung_all
    return np.concatenate(out_slot), np.concatenate(out_node), np.concatenate(out_w), m_all, rung_all
