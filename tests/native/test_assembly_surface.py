"""Names, parameters and docstrings of the assembly entry points, on both builds."""

import re

import pytest

SURFACE = [
    ("rhs_assemble", "dadt_elm g neg_vc ptr idx b stream",
     "Deterministic node-centric RHS assembly; writes into caller-allocated b."),
    ("rhs_assemble_staged", "dadt_elm g neg_vc ptr idx b stream",
     "Deterministic node-centric RHS assembly, corner pass then gather."),
    ("tet_lowest_node", "inverse tet_nodes lowest stream",
     "Smallest permuted node index of each tetrahedron, the sort key of the Morton layout."),
    ("count_incident_node_csr", "tet_nodes ptr idx out_ptr stream",
     "Row offsets of the distinct nodes of the tetrahedra in each segment of a corner CSR. Fills out_ptr and "
     "returns nnz, the length to allocate the column index at. Synchronises the stream."),
    ("fill_incident_node_csr", "tet_nodes ptr idx out_ptr out_idx stream",
     "Fill the column index for the rows count_incident_node_csr sized."),
    ("count_patch_csr", "r1_ptr r1_idx neighbour min_nodes out_ptr stream",
     "Row offsets of the recovery patches: a slot reaching fewer than min_nodes grows to the union of its "
     "neighbours' rings. Same convention as count_incident_node_csr."),
    ("fill_patch_csr", "r1_ptr r1_idx neighbour min_nodes out_ptr out_idx stream",
     "Fill the column index for the rows count_patch_csr sized."),
    ("assemble_stiffness_values", "g scale tet_nodes ptr idx indptr indices data stream",
     "Fill a CSR pattern's values with the stiffness matrix, one thread per row."),
    ("l1_dinv", "indptr indices data dinv stream",
     "l1-Jacobi smoother scaling 1 / (sign(a_ii) * sum_j |a_ij|), one thread per row."),
    ("rhs_assemble_staged_block", "dadt_elm g neg_vc ptr idx b_block stream",
     "Block RHS assembly for <=8 placements: the gradients and node2corner are read once for the whole block; "
     "writes row-major (n_nodes, k) float32."),
]


@pytest.mark.parametrize("name, params, doc", SURFACE, ids=[s[0] for s in SURFACE])
def test_entry_point(backend, name, params, doc):
    signature, _, text = getattr(backend.mod, name).__doc__.partition("\n\n")
    assert text == doc
    assert re.findall(r"(?:\(|, )(\w+):", signature) == params.split()
    assert "=" not in signature.replace("dtype=", "").replace("order=", "").replace("device=", "").replace(
        "shape=", "").replace("writable=", "")  # no defaults


def test_registration_order(backend):
    # The module registers these callables in this relative order.
    names = [n for n in vars(backend.mod._solver_ext) if not n.startswith("_")]
    mine = [n for n in names if n in {s[0] for s in SURFACE}]
    assert mine == [s[0] for s in SURFACE]
