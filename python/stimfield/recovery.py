"""Field recovery: SPR and HPR data per mesh, and the recovery of a block of placements.

Recovery points ("slots") sit at the nodes. Three patch layouts:

- ``"cross"``: one slot per node; its patch takes every tetrahedron around the
  node, whatever its tissue.
- ``"tissue"``: one slot per node and tissue present at the node; its patch
  holds only that tissue's tetrahedra, and each tetrahedron samples the slots
  of its own tissue. The normal field jumps across conductivity interfaces, so
  a patch that mixes tissues smears the jump; one-tissue patches keep it, at
  the price of one-sided fits at interface nodes.
- ``"interface"``: the slots and fits of ``"tissue"``, except that HPR at the
  slots on and next to an interface fits over the node's patch across tissues,
  the other tissues joined through the transmission conditions
  (:mod:`stimfield.interface_fit`). SPR takes one-tissue patches.

SPR (superconvergent patch recovery) fits the element field linearly over the
centroids of a slot's patch (nodes on the outer surface take a
volume-weighted average); HPR (harmonic patch recovery) fits the potential by
harmonic polynomials over the patch nodes, grown to at least ``min_nodes``
nodes through the neighbouring slots, and adds -dA/dt at the node. Both give
a field per slot, which is then sampled back at the tetrahedra's barycentres
(mean of the four corner slots) with its magnitude.
"""

import numpy as np

from .mesh.topology import stable_argsort

METHODS = ("none", "spr", "hpr")
PATCHES = ("cross", "tissue", "interface")
DEFAULT_PATCHES = "tissue"
MIN_PATCH_NODES = 20  # the harmonic cubic fit needs 20 nodes at least


class Recovery:
    """Recovery data of one mesh (internal order, see :mod:`stimfield.assembly`) for ``method`` and ``patches``.

    ``slot_node`` (host int32, node of each slot), ``slot_of_corner`` (backend
    int32, slot of each tetrahedron corner) and the weights of the method.
    ``status``: HPR's fit per slot (0-2 fitted, 3 none), ``n_fallback``: SPR
    slots that took the volume-weighted average; ``interface_slots`` (HPR,
    ``patches="interface"``): the slots fitted across an interface.
    """

    def __init__(self, asm, method, patches=DEFAULT_PATCHES, min_nodes=MIN_PATCH_NODES):
        if method not in ("spr", "hpr"):
            raise ValueError(f"recovery must be one of {METHODS}, not {method!r}")
        if patches not in PATCHES:
            raise ValueError(f"patches must be one of {PATCHES}, not {patches!r}")
        self.method, self.patches = method, patches
        be = self.backend = asm.backend
        self._slots(asm)
        if method == "spr":
            self._spr(asm)
        else:
            self.min_nodes = min_nodes
            self._hpr(asm, min_nodes)
        self._slot_of_key = None
        be.synchronize()
        self._node_mean = None if patches == "cross" else self._node_mean_matrix(asm)

    @property
    def n_slots(self):
        return len(self.slot_node)

    def _slots(self, asm):
        """Slots, the slot-to-corner CSR (``sptr``, ``sidx``, corners in node2corner order) and ``slot_of_corner``."""
        be = self.backend
        corner_node = asm.tets_host.ravel().astype(np.int64)
        if self.patches == "cross":
            self.slot_node = np.arange(asm.n_nodes, dtype=np.int32)
            self.slot_tissue = None
            self.sptr, self.sidx = asm.incidence
            self.slot_of_corner = be.asarray(corner_node, np.int32)
            return
        # Each tetrahedron's tissue numbered 0, 1, ... in the order of the tags (np.unique's inverse, without
        # its sort of every tetrahedron).
        present_tags = np.unique(asm.tags)
        tissue = np.searchsorted(present_tags, asm.tags)
        n_tissues = len(present_tags)
        key = corner_node * n_tissues + np.repeat(tissue, 4)  # slot key of every corner: node, then tissue
        # The keys present, ascending, and each corner's rank among them (np.unique's
        # inverse) by a table over all possible keys instead of a sort.
        present = np.zeros(asm.n_nodes * n_tissues, dtype=bool)
        present[key] = True
        keys = np.flatnonzero(present)
        self._slot_of_key = np.cumsum(present, dtype=np.int64) - 1
        slot_of_corner = self._slot_of_key[key]
        self.slot_node = (keys // n_tissues).astype(np.int32)
        self.slot_tissue = (keys % n_tissues).astype(np.int32)
        # Each slot's corners ascending, the order of the node2corner CSR (whose segments ascend).
        sidx = stable_argsort(slot_of_corner, len(keys))
        sptr = np.zeros(len(keys) + 1, dtype=np.int64)
        np.cumsum(np.bincount(slot_of_corner, minlength=len(keys)), out=sptr[1:])
        self.sptr, self.sidx = be.asarray(sptr, np.int32), be.asarray(sidx, np.int32)
        self.slot_of_corner = be.asarray(slot_of_corner, np.int32)

    def _spr(self, asm):
        be, ext, stream = self.backend, self.backend.ext, self.backend.stream
        boundary = be.zeros(asm.n_nodes, np.int32)
        ext.mark_outer_boundary(asm.tets, *asm.incidence, boundary, stream)
        self.w = be.empty(len(self.sidx), np.float32)
        fallback = be.zeros(1, np.int32)
        slot_node = None if self.patches == "cross" else be.asarray(self.slot_node)
        ext.spr_weights(be.asarray(asm.nodes_mm), asm.tets, be.asarray(asm.vols, np.float32), self.sptr, self.sidx,
                        slot_node, boundary, self.w, fallback, stream)
        be.synchronize()
        self.n_fallback = int(be.to_host(fallback)[0])

    def _hpr(self, asm, min_nodes):
        from .assembly import node_adjacency

        be, ext, stream = self.backend, self.backend.ext, self.backend.stream
        # First ring of each slot: the nodes of its patch's tetrahedra; the neighbour
        # of a ring entry is the slot of that node in the same tissue.
        if self.patches == "cross":
            r1_ptr, r1_idx = asm.pattern
            neighbour = r1_idx
        else:
            r1_ptr, r1_idx = node_adjacency(be, asm.tets, self.sptr, self.sidx)
            be.synchronize()
            ring_ptr, ring_node = be.to_host(r1_ptr), be.to_host(r1_idx).astype(np.int64)
            ring_tissue = np.repeat(self.slot_tissue, np.diff(ring_ptr)).astype(np.int64)
            n_tissues = int(self.slot_tissue.max()) + 1
            neighbour = be.asarray(self._slot_of_key[ring_node * n_tissues + ring_tissue], np.int32)
        self.pptr = be.empty(self.n_slots + 1, np.int32)
        self.pidx = be.empty(ext.count_patch_csr(r1_ptr, r1_idx, neighbour, min_nodes, self.pptr, stream), np.int32)
        ext.fill_patch_csr(r1_ptr, r1_idx, neighbour, min_nodes, self.pptr, self.pidx, stream)
        # Coordinates in metres: the weights come out per metre, so that a potential
        # in volts gives its gradient in V/m.
        self.w = be.empty((len(self.pidx), 3), np.float32)
        status = be.empty(self.n_slots, np.int32)
        self.slot_node_dev = be.asarray(self.slot_node)
        ext.hpr_weights(be.asarray(asm.nodes_mm * 1e-3), self.pptr, self.pidx, self.slot_node_dev, self.w, status,
                        stream)
        be.synchronize()
        self.status = be.to_host(status)
        self._dadt_per_slot = False
        if self.patches == "interface":
            self._interface(asm)

    def _interface(self, asm):
        """Fits across the interfaces (:mod:`stimfield.interface_fit`) in place of the one-tissue fits of the slots
        at and next to an interface; ``hpr_grad`` then takes dA/dt per slot (see ``_dadt_of_slots``)."""
        from .interface_fit import fit_interfaces

        be, ext, stream = self.backend, self.backend.ext, self.backend.stream
        boundary = be.zeros(asm.n_nodes, np.int32)
        ext.mark_outer_boundary(asm.tets, *asm.incidence, boundary, stream)
        # The patches across tissues: each node's first ring, or its neighbours' rings when that is small
        cptr = be.empty(asm.n_nodes + 1, np.int32)
        cidx = be.empty(ext.count_patch_csr(*asm.pattern, asm.pattern.indices, self.min_nodes, cptr, stream),
                        np.int32)
        ext.fill_patch_csr(*asm.pattern, asm.pattern.indices, self.min_nodes, cptr, cidx, stream)
        be.synchronize()
        fitted, e_slot, e_node, e_w, m, rung = fit_interfaces(
            asm, self.slot_node, self.slot_tissue, be.to_host(self.slot_of_corner), be.to_host(boundary) != 0,
            be.to_host(cptr), be.to_host(cidx))
        pptr, pidx = be.to_host(self.pptr).astype(np.int64), be.to_host(self.pidx)
        replaced = np.zeros(self.n_slots, dtype=bool)
        replaced[fitted] = True
        # A slot's rows come whole from one side: its one-tissue rows or its fit's, both ascending in node as
        # fill_patch_csr gives them, and each fitted slot's entries together; so each row goes to its slot's
        # start plus its rank in its slot.
        counts = np.where(replaced, 0, np.diff(pptr)) + np.bincount(e_slot, minlength=self.n_slots)
        new_ptr = np.zeros(self.n_slots + 1, dtype=np.int64)
        np.cumsum(counts, out=new_ptr[1:])
        entry_slot = np.repeat(np.arange(self.n_slots), np.diff(pptr))
        keep = np.flatnonzero(~replaced[entry_slot])
        kept_slot = entry_slot[keep]
        to_keep = new_ptr[kept_slot] + (keep - pptr[kept_slot])
        run = np.flatnonzero(np.r_[True, e_slot[1:] != e_slot[:-1]]) if len(e_slot) else np.zeros(0, np.int64)
        rank = np.arange(len(e_slot)) - np.repeat(run, np.diff(np.r_[run, len(e_slot)]))
        to_fit = new_ptr[e_slot] + rank
        node = np.empty(new_ptr[-1], dtype=np.int32)
        node[to_keep], node[to_fit] = pidx[keep], e_node
        w = np.empty((new_ptr[-1], 3), dtype=np.float32)
        w[to_keep], w[to_fit] = be.to_host(self.w)[keep], e_w
        self.pptr, self.pidx, self.w = be.asarray(new_ptr, np.int32), be.asarray(node), be.asarray(w)
        self.status[fitted] = rung
        self.interface_slots = fitted
        # hpr_grad takes dA/dt at slot_node[s]: here one row per slot, M a at the fitted slots
        self._node_of_slot = be.asarray(self.slot_node.astype(np.int64))
        self._fitted = be.asarray(fitted)
        self._m = be.asarray(m)
        self.slot_node_dev = be.asarray(np.arange(self.n_slots, dtype=np.int32))
        self._dadt_per_slot = True

    def _dadt_of_slots(self, dadt):
        """dA/dt per slot (float32 (n_slots, 3)): the node's, and M a at the interface slots."""
        xp = self.backend.xp
        per_slot = dadt[self._node_of_slot]
        a = per_slot[self._fitted].astype(np.float64)
        m = self._m
        per_slot[self._fitted] = ((m[:, :, 0] * a[:, 0, None] + m[:, :, 1] * a[:, 1, None])
                                  + m[:, :, 2] * a[:, 2, None]).astype(np.float32)
        return xp.ascontiguousarray(per_slot)

    def _node_mean_matrix(self, asm):
        """Sparse (n_nodes, n_slots): each node's field as the volume-weighted mean of its slots."""
        be = self.backend
        soc = be.to_host(self.slot_of_corner)
        slot_volume = np.bincount(soc, weights=np.repeat(asm.vols, 4), minlength=self.n_slots)
        node_volume = np.bincount(self.slot_node, weights=slot_volume, minlength=asm.n_nodes)
        weight = slot_volume / node_volume[self.slot_node]
        m = be.sparse.csr_matrix((be.asarray(weight, np.float64), (be.asarray(self.slot_node),
                                                                    be.xp.arange(self.n_slots))),
                                 shape=(asm.n_nodes, self.n_slots))
        return m

    def recover(self, asm, e, potential, dadt_nodes, out=None):
        """Recovered fields of a block of k placements (lists of k backend arrays).

        ``e``: element fields (n_tet, 3) float32 (read by SPR only); ``potential``:
        (n_nodes, k) float64; ``dadt_nodes``: nodal dA/dt (n_nodes, 3) float32.
        Returns the slot fields (n_slots, 3), the fields at the barycentres (n_tet,
        3) and their magnitudes (n_tet,), float32; enqueued, not synchronised.
        ``out``: lists (elements, magnitudes) to write the last two into instead
        (they may be ``e`` itself); then only the slot fields are returned.
        """
        be, ext, stream = self.backend, self.backend.ext, self.backend.stream
        k = len(e)
        slots = self.slot_fields(e, potential, dadt_nodes)
        if out is not None:
            ext.recover_elements(slots, self.slot_of_corner, out[0], out[1], stream)
            return slots
        elements = [be.empty((asm.n_tet, 3), np.float32) for _ in range(k)]
        magnitudes = [be.empty(asm.n_tet, np.float32) for _ in range(k)]
        ext.recover_elements(slots, self.slot_of_corner, elements, magnitudes, stream)
        return slots, elements, magnitudes

    def slot_fields(self, e, potential, dadt_nodes):
        """The slot fields of a block (a list of k (n_slots, 3) float32 arrays; enqueued, not synchronised):
        :meth:`recover` up to its sampling at the barycentres. Arguments as there; HPR reads no ``e``."""
        be, ext, stream = self.backend, self.backend.ext, self.backend.stream
        # one allocation: see batch.block_arrays
        slots = list(be.empty((len(dadt_nodes), self.n_slots, 3), np.float32))
        if self.method == "spr":
            ext.recover_nodes(e, self.w, self.sptr, self.sidx, slots, stream)
        else:
            if self._dadt_per_slot:
                be.synchronize()
                dadt_nodes = [self._dadt_of_slots(d) for d in dadt_nodes]
            ext.hpr_grad(potential, self.w, self.pptr, self.pidx, self.slot_node_dev, dadt_nodes, slots, stream)
        return slots

    def node_field(self, slots):
        """One field per node (internal order) from a slot field: the slot itself for cross-tissue patches,
        the volume-weighted mean of the node's slots for one-tissue patches (float32 (n_nodes, 3))."""
        if self._node_mean is None:
            return slots
        # C order: a sparse-dense product on the GPU (cuSPARSE) comes back column-major.
        return self.backend.xp.ascontiguousarray(self._node_mean @ slots.astype(np.float64), dtype=np.float32)
