from collections.abc import Sequence
from typing import Annotated

import numpy
from numpy.typing import NDArray


MAX_STAGE_BLOCK: int = 8

BLOCK_SIZES: tuple = (1, 2, 4, 8)

class NativeVCycle:
    def __init__(self) -> None: ...

    def set_smoother(self, degree: int, lower_ratio: float) -> None:
        """
        Set the Chebyshev degree and the lower end of its interval, as a divisor of the smoother's spectral upper bound. Must precede the first add_level.
        """

    def add_level(self, row_ptr: Annotated[NDArray[numpy.int32], dict(shape=(None,), order='C', device='cuda', writable=False)], col_idx: Annotated[NDArray[numpy.int32], dict(shape=(None,), order='C', device='cuda', writable=False)], values: Annotated[NDArray[numpy.float32], dict(shape=(None,), order='C', device='cuda', writable=False)], dinv: Annotated[NDArray[numpy.float32], dict(shape=(None,), order='C', device='cuda', writable=False)], p_row_ptr: Annotated[NDArray[numpy.int32], dict(shape=(None,), order='C', device='cuda', writable=False)], p_col_idx: Annotated[NDArray[numpy.int32], dict(shape=(None,), order='C', device='cuda', writable=False)], p_values: Annotated[NDArray[numpy.float32], dict(shape=(None,), order='C', device='cuda', writable=False)], r_row_ptr: Annotated[NDArray[numpy.int32], dict(shape=(None,), order='C', device='cuda', writable=False)], r_col_idx: Annotated[NDArray[numpy.int32], dict(shape=(None,), order='C', device='cuda', writable=False)], r_values: Annotated[NDArray[numpy.float32], dict(shape=(None,), order='C', device='cuda', writable=False)]) -> None:
        """
        Append one non-coarsest level (fp32 CSR, 1/guard(d), prolongator CSR and its transpose); device arrays are copied into solver-owned buffers.
        """

    def set_coarse(self, ainv: Annotated[NDArray[numpy.float32], dict(shape=(None, None), order='C', device='cuda', writable=False)]) -> None:
        """Set the dense (row-major) inverse of the coarsest matrix."""

    def finalize(self) -> None:
        """Validate level chain consistency; required before apply."""

    def n_levels(self) -> int:
        """
        Number of coarsening levels, excluding the coarsest (dense-inverse) one.
        """

    def apply(self, b: Annotated[NDArray[numpy.float32], dict(shape=(None,), order='C', device='cuda', writable=False)], x: Annotated[NDArray[numpy.float32], dict(shape=(None,), order='C', device='cuda')], stream: int = 0) -> None:
        """
        One V-cycle with zero initial guess: x = M^-1 b. Enqueued on stream; x is written only by the cycle's last kernel.
        """

    def apply_block(self, B: Annotated[NDArray[numpy.float32], dict(shape=(None, None), order='C', device='cuda', writable=False)], X: Annotated[NDArray[numpy.float32], dict(shape=(None, None), order='C', device='cuda')], stream: int = 0) -> None:
        """
        One V-cycle on each column of row-major (n, k) B into X, k in {1, 2, 4, 8}; every column equals apply on that column bit for bit.
        """

def select_size4(row_ptr: Annotated[NDArray[numpy.int32], dict(shape=(None,), order='C', device='cuda', writable=False)], col_idx: Annotated[NDArray[numpy.int32], dict(shape=(None,), order='C', device='cuda', writable=False)], values: Annotated[NDArray[numpy.float32], dict(shape=(None,), order='C', device='cuda', writable=False)], aggregates: Annotated[NDArray[numpy.int32], dict(shape=(None,), order='C', device='cuda')], stream: int = 0) -> int:
    """
    Unsmoothed pairwise aggregation (AMGx SIZE_4). Fills `aggregates` with a surjective row -> aggregate map and returns the aggregate count. Synchronises the stream.
    """

class PcgAmgSolver:
    def __init__(self, row_ptr: Annotated[NDArray[numpy.int32], dict(shape=(None,), order='C', device='cuda', writable=False)], col_idx: Annotated[NDArray[numpy.int32], dict(shape=(None,), order='C', device='cuda', writable=False)], values: Annotated[NDArray[numpy.float64], dict(shape=(None,), order='C', device='cuda', writable=False)]) -> None: ...

    def update_values(self, values: Annotated[NDArray[numpy.float64], dict(shape=(None,), order='C', device='cuda', writable=False)], stream: int) -> None: ...

    def solve_mixed(self, preconditioner: NativeVCycle, b: Annotated[NDArray[numpy.float64], dict(shape=(None,), order='C', device='cuda', writable=False)], x: Annotated[NDArray[numpy.float64], dict(shape=(None,), order='C', device='cuda')], tolerance: float, max_iters: int, stream: int, x0: Annotated[NDArray[numpy.float64], dict(shape=(None,), order='C', device='cuda', writable=False)] | None = None) -> tuple: ...

    def solve_mixed_block(self, preconditioner: NativeVCycle, B: Annotated[NDArray[numpy.float64], dict(shape=(None, None), order='C', device='cuda', writable=False)], X: Annotated[NDArray[numpy.float64], dict(shape=(None, None), order='C', device='cuda')], tolerance: float, max_iters: int, stream: int, X0: Annotated[NDArray[numpy.float64], dict(shape=(None, None), order='C', device='cuda', writable=False)] | None = None) -> tuple:
        """
        Lockstep k-RHS mixed-precision PCG over row-major (n, k) operands; returns (block iterations, per-column relative residuals, per-column iteration counts). A column freezes once its own residual meets tolerance, so it stops where it would have solved alone. k in {1, 2, 4, 8}.
        """

def p1_gradients(nodes_mm: Annotated[NDArray[numpy.float64], dict(shape=(None, None), order='C', device='cuda', writable=False)], tet_nodes: Annotated[NDArray[numpy.int32], dict(shape=(None, None), order='C', device='cuda', writable=False)], g: Annotated[NDArray[numpy.float64], dict(shape=(None, None, None), order='C', device='cuda')], vols: Annotated[NDArray[numpy.float64], dict(shape=(None,), order='C', device='cuda')], stream: int) -> None:
    """
    P1 basis-function gradients (n_tet, 4, 3) in 1/m and element volumes in m^3, from node coordinates in millimetres; writes into caller-allocated g/vols.
    """

def dadt_nbody(s: Annotated[NDArray[numpy.float32], dict(shape=(None, None), order='C', device='cuda', writable=False)], mp: Annotated[NDArray[numpy.float32], dict(shape=(None, None), order='C', device='cuda', writable=False)], sn: Annotated[NDArray[numpy.float32], dict(shape=(None,), order='C', device='cuda', writable=False)], r: Annotated[NDArray[numpy.float32], dict(shape=(None, None), order='C', device='cuda', writable=False)], out: Annotated[NDArray[numpy.float32], dict(shape=(None, None), order='C', device='cuda')], didt: float, mu0_4pi: float, stream: int) -> None:
    """
    Fused dA/dt at nodes from placed magnetic dipoles; writes into caller-allocated out.
    """

def dadt_node_to_element(dadt_nodes: Annotated[NDArray[numpy.float32], dict(shape=(None, None), order='C', device='cuda', writable=False)], tet_nodes: Annotated[NDArray[numpy.int32], dict(shape=(None, None), order='C', device='cuda', writable=False)], out: Annotated[NDArray[numpy.float32], dict(shape=(None, None), order='C', device='cuda')], stream: int) -> None:
    """Average nodal dA/dt onto tetrahedra; writes into caller-allocated out."""

def rhs_assemble(dadt_elm: Annotated[NDArray[numpy.float32], dict(shape=(None, None), order='C', device='cuda', writable=False)], g: Annotated[NDArray[numpy.float32], dict(shape=(None, None, None), order='C', device='cuda', writable=False)], neg_vc: Annotated[NDArray[numpy.float32], dict(shape=(None,), order='C', device='cuda', writable=False)], ptr: Annotated[NDArray[numpy.int32], dict(shape=(None,), order='C', device='cuda', writable=False)], idx: Annotated[NDArray[numpy.int32], dict(shape=(None,), order='C', device='cuda', writable=False)], b: Annotated[NDArray[numpy.float32], dict(shape=(None,), order='C', device='cuda')], stream: int) -> None:
    """
    Deterministic node-centric RHS assembly; writes into caller-allocated b.
    """

def rhs_assemble_staged(dadt_elm: Annotated[NDArray[numpy.float32], dict(shape=(None, None), order='C', device='cuda', writable=False)], g: Annotated[NDArray[numpy.float32], dict(shape=(None, None, None), order='C', device='cuda', writable=False)], neg_vc: Annotated[NDArray[numpy.float32], dict(shape=(None,), order='C', device='cuda', writable=False)], ptr: Annotated[NDArray[numpy.int32], dict(shape=(None,), order='C', device='cuda', writable=False)], idx: Annotated[NDArray[numpy.int32], dict(shape=(None,), order='C', device='cuda', writable=False)], b: Annotated[NDArray[numpy.float32], dict(shape=(None,), order='C', device='cuda')], stream: int) -> None:
    """Deterministic node-centric RHS assembly, corner pass then gather."""

def tet_lowest_node(inverse: Annotated[NDArray[numpy.int32], dict(shape=(None,), order='C', device='cuda', writable=False)], tet_nodes: Annotated[NDArray[numpy.int32], dict(shape=(None, None), order='C', device='cuda', writable=False)], lowest: Annotated[NDArray[numpy.int32], dict(shape=(None,), order='C', device='cuda')], stream: int) -> None:
    """
    Smallest permuted node index of each tetrahedron, the sort key of the Morton layout.
    """

def count_incident_node_csr(tet_nodes: Annotated[NDArray[numpy.int32], dict(shape=(None, None), order='C', device='cuda', writable=False)], ptr: Annotated[NDArray[numpy.int32], dict(shape=(None,), order='C', device='cuda', writable=False)], idx: Annotated[NDArray[numpy.int32], dict(shape=(None,), order='C', device='cuda', writable=False)], out_ptr: Annotated[NDArray[numpy.int32], dict(shape=(None,), order='C', device='cuda')], stream: int) -> int:
    """
    Row offsets of the distinct nodes of the tetrahedra in each segment of a corner CSR. Fills out_ptr and returns nnz, the length to allocate the column index at. Synchronises the stream.
    """

def fill_incident_node_csr(tet_nodes: Annotated[NDArray[numpy.int32], dict(shape=(None, None), order='C', device='cuda', writable=False)], ptr: Annotated[NDArray[numpy.int32], dict(shape=(None,), order='C', device='cuda', writable=False)], idx: Annotated[NDArray[numpy.int32], dict(shape=(None,), order='C', device='cuda', writable=False)], out_ptr: Annotated[NDArray[numpy.int32], dict(shape=(None,), order='C', device='cuda', writable=False)], out_idx: Annotated[NDArray[numpy.int32], dict(shape=(None,), order='C', device='cuda')], stream: int) -> None:
    """Fill the column index for the rows count_incident_node_csr sized."""

def count_patch_csr(r1_ptr: Annotated[NDArray[numpy.int32], dict(shape=(None,), order='C', device='cuda', writable=False)], r1_idx: Annotated[NDArray[numpy.int32], dict(shape=(None,), order='C', device='cuda', writable=False)], neighbour: Annotated[NDArray[numpy.int32], dict(shape=(None,), order='C', device='cuda', writable=False)], min_nodes: int, out_ptr: Annotated[NDArray[numpy.int32], dict(shape=(None,), order='C', device='cuda')], stream: int) -> int:
    """
    Row offsets of the recovery patches: a slot reaching fewer than min_nodes grows to the union of its neighbours' rings. Same convention as count_incident_node_csr.
    """

def fill_patch_csr(r1_ptr: Annotated[NDArray[numpy.int32], dict(shape=(None,), order='C', device='cuda', writable=False)], r1_idx: Annotated[NDArray[numpy.int32], dict(shape=(None,), order='C', device='cuda', writable=False)], neighbour: Annotated[NDArray[numpy.int32], dict(shape=(None,), order='C', device='cuda', writable=False)], min_nodes: int, out_ptr: Annotated[NDArray[numpy.int32], dict(shape=(None,), order='C', device='cuda', writable=False)], out_idx: Annotated[NDArray[numpy.int32], dict(shape=(None,), order='C', device='cuda')], stream: int) -> None:
    """Fill the column index for the rows count_patch_csr sized."""

def assemble_stiffness_values(g: Annotated[NDArray[numpy.float64], dict(shape=(None, None, None), order='C', device='cuda', writable=False)], scale: Annotated[NDArray[numpy.float64], dict(shape=(None,), order='C', device='cuda', writable=False)], tet_nodes: Annotated[NDArray[numpy.int32], dict(shape=(None, None), order='C', device='cuda', writable=False)], ptr: Annotated[NDArray[numpy.int32], dict(shape=(None,), order='C', device='cuda', writable=False)], idx: Annotated[NDArray[numpy.int32], dict(shape=(None,), order='C', device='cuda', writable=False)], indptr: Annotated[NDArray[numpy.int32], dict(shape=(None,), order='C', device='cuda', writable=False)], indices: Annotated[NDArray[numpy.int32], dict(shape=(None,), order='C', device='cuda', writable=False)], data: Annotated[NDArray[numpy.float64], dict(shape=(None,), order='C', device='cuda')], stream: int) -> None:
    """
    Fill a CSR pattern's values with the stiffness matrix, one thread per row.
    """

def l1_dinv(indptr: Annotated[NDArray[numpy.int32], dict(shape=(None,), order='C', device='cuda', writable=False)], indices: Annotated[NDArray[numpy.int32], dict(shape=(None,), order='C', device='cuda', writable=False)], data: Annotated[NDArray[numpy.float32], dict(shape=(None,), order='C', device='cuda', writable=False)], dinv: Annotated[NDArray[numpy.float32], dict(shape=(None,), order='C', device='cuda')], stream: int) -> None:
    """
    l1-Jacobi smoother scaling 1 / (sign(a_ii) * sum_j |a_ij|), one thread per row.
    """

def rhs_assemble_staged_block(dadt_elm: Sequence[Annotated[NDArray[numpy.float32], dict(shape=(None, None), order='C', device='cuda', writable=False)]], g: Annotated[NDArray[numpy.float32], dict(shape=(None, None, None), order='C', device='cuda', writable=False)], neg_vc: Annotated[NDArray[numpy.float32], dict(shape=(None,), order='C', device='cuda', writable=False)], ptr: Annotated[NDArray[numpy.int32], dict(shape=(None,), order='C', device='cuda', writable=False)], idx: Annotated[NDArray[numpy.int32], dict(shape=(None,), order='C', device='cuda', writable=False)], b_block: Annotated[NDArray[numpy.float32], dict(shape=(None, None), order='C', device='cuda')], stream: int) -> None:
    """
    Block RHS assembly for <=8 placements: the gradients and node2corner are read once for the whole block; writes row-major (n_nodes, k) float32.
    """

def reconstruct_e_block(v_block: Annotated[NDArray[numpy.float64], dict(shape=(None, None), order='C', device='cuda', writable=False)], tet_nodes: Annotated[NDArray[numpy.int32], dict(shape=(None, None), order='C', device='cuda', writable=False)], g: Annotated[NDArray[numpy.float32], dict(shape=(None, None, None), order='C', device='cuda', writable=False)], dadt_elm: Sequence[Annotated[NDArray[numpy.float32], dict(shape=(None, None), order='C', device='cuda', writable=False)]], e_out: Sequence[Annotated[NDArray[numpy.float32], dict(shape=(None, None), order='C', device='cuda')]], magn_out: Sequence[Annotated[NDArray[numpy.float32], dict(shape=(None,), order='C', device='cuda')]], stream: int) -> None:
    """
    Block E/magnE reconstruction for <=8 placements: tet_nodes/g read once; v_block is row-major (n_nodes, k) float64.
    """

def reconstruct_e(v: Annotated[NDArray[numpy.float64], dict(shape=(None,), order='C', device='cuda', writable=False)], tet_nodes: Annotated[NDArray[numpy.int32], dict(shape=(None, None), order='C', device='cuda', writable=False)], g: Annotated[NDArray[numpy.float32], dict(shape=(None, None, None), order='C', device='cuda', writable=False)], dadt_elm: Annotated[NDArray[numpy.float32], dict(shape=(None, None), order='C', device='cuda', writable=False)], e_out: Annotated[NDArray[numpy.float32], dict(shape=(None, None), order='C', device='cuda')], magn_out: Annotated[NDArray[numpy.float32], dict(shape=(None,), order='C', device='cuda')], stream: int) -> None:
    """
    Element-centric E/magnE reconstruction; writes into caller-allocated e_out/magn_out.
    """

def mark_outer_boundary(tet_nodes: Annotated[NDArray[numpy.int32], dict(shape=(None, None), order='C', device='cuda', writable=False)], ptr: Annotated[NDArray[numpy.int32], dict(shape=(None,), order='C', device='cuda', writable=False)], idx: Annotated[NDArray[numpy.int32], dict(shape=(None,), order='C', device='cuda', writable=False)], is_boundary: Annotated[NDArray[numpy.int32], dict(shape=(None,), order='C', device='cuda')], stream: int) -> None:
    """
    Mark the nodes of every face owned by exactly one tet, counted over the node2corner incidence CSR. is_boundary is only ever set, so it arrives zeroed.
    """

def spr_weights(nodes_mm: Annotated[NDArray[numpy.float64], dict(shape=(None, None), order='C', device='cuda', writable=False)], tet_nodes: Annotated[NDArray[numpy.int32], dict(shape=(None, None), order='C', device='cuda', writable=False)], vols: Annotated[NDArray[numpy.float32], dict(shape=(None,), order='C', device='cuda', writable=False)], ptr: Annotated[NDArray[numpy.int32], dict(shape=(None,), order='C', device='cuda', writable=False)], idx: Annotated[NDArray[numpy.int32], dict(shape=(None,), order='C', device='cuda', writable=False)], slot_node: Annotated[NDArray[numpy.int32], dict(shape=(None,), order='C', device='cuda', writable=False)] | None, is_boundary: Annotated[NDArray[numpy.int32], dict(shape=(None,), order='C', device='cuda', writable=False)] | None, w: Annotated[NDArray[numpy.float32], dict(shape=(None,), order='C', device='cuda')], n_fallback: Annotated[NDArray[numpy.int32], dict(shape=(None,), order='C', device='cuda')] | None, stream: int) -> None:
    """
    One scalar patch weight per corner. Pass slot_node=None when a slot is a node, is_boundary=None to fit every slot, n_fallback=None to skip the counter.
    """

def skin_normals(nodes_mm: Annotated[NDArray[numpy.float64], dict(shape=(None, None), order='C', device='cuda', writable=False)], tris: Annotated[NDArray[numpy.int32], dict(shape=(None, None), order='C', device='cuda', writable=False)], node_ptr: Annotated[NDArray[numpy.int32], dict(shape=(None,), order='C', device='cuda', writable=False)], node_idx: Annotated[NDArray[numpy.int32], dict(shape=(None,), order='C', device='cuda', writable=False)], out: Annotated[NDArray[numpy.float64], dict(shape=(None, None), order='C', device='cuda')], stream: int) -> None:
    """
    Smoothed outward skin-triangle normals. node_ptr/node_idx is a node-to-corner CSR over the triangles, and its order is the order every node's smoothing sums in.
    """

def hpr_weights(nodes_mm: Annotated[NDArray[numpy.float64], dict(shape=(None, None), order='C', device='cuda', writable=False)], pptr: Annotated[NDArray[numpy.int32], dict(shape=(None,), order='C', device='cuda', writable=False)], pidx: Annotated[NDArray[numpy.int32], dict(shape=(None,), order='C', device='cuda', writable=False)], slot_node: Annotated[NDArray[numpy.int32], dict(shape=(None,), order='C', device='cuda', writable=False)], w: Annotated[NDArray[numpy.float32], dict(shape=(None, None), order='C', device='cuda')], status: Annotated[NDArray[numpy.int32], dict(shape=(None,), order='C', device='cuda')], stream: int) -> None:
    """
    Harmonic-constrained potential-recovery weights: grad_v[s] = sum_m w[s,m] v[m]. status is the rung the fit took, counted down from the widest basis: 0 harmonic cubic, 1 harmonic quadratic, 2 linear, 3 no gradient determined.
    """

def hpr_grad(v_block: Annotated[NDArray[numpy.float64], dict(shape=(None, None), order='C', device='cuda', writable=False)], w: Annotated[NDArray[numpy.float32], dict(shape=(None, None), order='C', device='cuda', writable=False)], pptr: Annotated[NDArray[numpy.int32], dict(shape=(None,), order='C', device='cuda', writable=False)], pidx: Annotated[NDArray[numpy.int32], dict(shape=(None,), order='C', device='cuda', writable=False)], slot_node: Annotated[NDArray[numpy.int32], dict(shape=(None,), order='C', device='cuda', writable=False)], dadt_nodes: Sequence[Annotated[NDArray[numpy.float32], dict(shape=(None, None), order='C', device='cuda', writable=False)]], e_slots: Sequence[Annotated[NDArray[numpy.float32], dict(shape=(None, None), order='C', device='cuda')]], stream: int) -> None:
    """
    Recovered E on slots from the nodal potential: E = -grad_v - dA/dt, with dA/dt taken exactly at the node rather than averaged over an element.
    """

def recover_nodes(e_in: Sequence[Annotated[NDArray[numpy.float32], dict(shape=(None, None), order='C', device='cuda', writable=False)]], w: Annotated[NDArray[numpy.float32], dict(shape=(None,), order='C', device='cuda', writable=False)], ptr: Annotated[NDArray[numpy.int32], dict(shape=(None,), order='C', device='cuda', writable=False)], idx: Annotated[NDArray[numpy.int32], dict(shape=(None,), order='C', device='cuda', writable=False)], e_slots: Sequence[Annotated[NDArray[numpy.float32], dict(shape=(None, None), order='C', device='cuda')]], stream: int) -> None:
    """
    Patch gather E*[s] = sum_c w[c] E[c>>2] for <=8 placements; the operator is read once for the whole block and each column matches its serial counterpart bitwise.
    """

def recover_elements(e_slots: Sequence[Annotated[NDArray[numpy.float32], dict(shape=(None, None), order='C', device='cuda', writable=False)]], slot_of_corner: Annotated[NDArray[numpy.int32], dict(shape=(None,), order='C', device='cuda', writable=False)], e_out: Sequence[Annotated[NDArray[numpy.float32], dict(shape=(None, None), order='C', device='cuda')]], magn_out: Sequence[Annotated[NDArray[numpy.float32], dict(shape=(None,), order='C', device='cuda')]], stream: int) -> None:
    """
    Sample the recovered field back at the barycentres and take its magnitude.
    """

def element_weight(values: Annotated[NDArray[numpy.float64], dict(shape=(None,), order='C', device='cuda', writable=False)], tet_nodes: Annotated[NDArray[numpy.int32], dict(shape=(None, None), order='C', device='cuda', writable=False)], g: Annotated[NDArray[numpy.float32], dict(shape=(None, None, None), order='C', device='cuda', writable=False)], neg_vc: Annotated[NDArray[numpy.float32], dict(shape=(None,), order='C', device='cuda', writable=False)], w_e: Annotated[NDArray[numpy.float64], dict(shape=(None, None), order='C', device='cuda')], stream: int) -> None:
    """
    Per-element reciprocity weight w_e = vol*sigma*(G_e values); into caller-allocated w_e.
    """

def node_gather(corner: Annotated[NDArray[numpy.float64], dict(shape=(None,), order='C', device='cuda', writable=False)], ptr: Annotated[NDArray[numpy.int32], dict(shape=(None,), order='C', device='cuda', writable=False)], idx: Annotated[NDArray[numpy.int32], dict(shape=(None,), order='C', device='cuda', writable=False)], out: Annotated[NDArray[numpy.float64], dict(shape=(None,), order='C', device='cuda')], stream: int) -> None:
    """
    Node-centric scalar corner gather over the node2corner CSR; into caller-allocated out.
    """

def node_scatter3(w_e: Annotated[NDArray[numpy.float64], dict(shape=(None, None), order='C', device='cuda', writable=False)], ptr: Annotated[NDArray[numpy.int32], dict(shape=(None,), order='C', device='cuda', writable=False)], idx: Annotated[NDArray[numpy.int32], dict(shape=(None,), order='C', device='cuda', writable=False)], node_w: Annotated[NDArray[numpy.float64], dict(shape=(None, None), order='C', device='cuda')], stream: int) -> None:
    """
    Node-centric 3-vector corner gather with 1/4 weight; into caller-allocated node_w.
    """

def accumulate_moments(magn: Annotated[NDArray[numpy.float32], dict(shape=(None,), order='C', device='cuda', writable=False)], sum_e: Annotated[NDArray[numpy.float64], dict(shape=(None,), order='C', device='cuda')], sumsq_e: Annotated[NDArray[numpy.float64], dict(shape=(None,), order='C', device='cuda')], stream: int) -> None:
    """
    Fused streaming |E| moments: sum_e += magn; sumsq_e += magn^2 (in place).
    """

def place_transforms(centers: Annotated[NDArray[numpy.float64], dict(shape=(None, None), order='C', device='cuda', writable=False)], handles: Annotated[NDArray[numpy.float64], dict(shape=(None, None), order='C', device='cuda', writable=False)] | None, dists: Annotated[NDArray[numpy.float64], dict(shape=(None,), order='C', device='cuda', writable=False)], a: Annotated[NDArray[numpy.float64], dict(shape=(None, None), order='C', device='cuda', writable=False)], b: Annotated[NDArray[numpy.float64], dict(shape=(None, None), order='C', device='cuda', writable=False)], c: Annotated[NDArray[numpy.float64], dict(shape=(None, None), order='C', device='cuda', writable=False)], tnorm: Annotated[NDArray[numpy.float64], dict(shape=(None, None), order='C', device='cuda', writable=False)], out: Annotated[NDArray[numpy.float64], dict(shape=(None, None), order='C', device='cuda')], degenerate: Annotated[NDArray[numpy.int32], dict(shape=(None,), order='C', device='cuda')] | None, stream: int) -> None:
    """
    Batched closest-point scalp projection + coil frame; writes (P,16) row-major 4x4 out and a (P,) flag marking placements whose handle left the in-plane axis undefined. Pass handles=None for the projection and normal alone, with degenerate=None.
    """
