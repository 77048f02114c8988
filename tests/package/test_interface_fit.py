"""HPR fits across tissue interfaces (patches="interface"): exact where the exact field is in their space."""

import numpy as np
import pytest

from stimfield.assembly import prepare_assembly
from stimfield.backend import StageTimer
from stimfield.mesh import box_mesh, from_arrays
from stimfield.recovery import Recovery

SPACING_MM = 5.0
N = 6
PLANE = 3  # grid layer of the interface (z = 15 mm)
E_BELOW = np.array([1.0, -2.0, 3.0])  # V/m, the field in tissue 1 (below the plane)


def two_half_spaces(sigma_below, sigma_above):
    """A 30 mm box of jittered tetrahedra, tissue 1 below z = 15 mm and 2 above; the plane's nodes stay on it."""
    nodes, tets = box_mesh(N)
    rng = np.random.default_rng(3)
    inside = np.all((nodes > 0) & (nodes < N), axis=1)
    jitter = rng.uniform(-0.2, 0.2, size=nodes.shape) * inside[:, None]
    jitter[nodes[:, 2] == PLANE, 2] = 0.0
    nodes = (nodes + jitter) * SPACING_MM
    tags = np.where(nodes[tets].mean(axis=1)[:, 2] < PLANE * SPACING_MM, 1, 2)
    return from_arrays(nodes, tets, tags, {1: sigma_below, 2: sigma_above}, units="mm")


def recovered(backend, head, potential_of, dadt):
    """Slot fields of the potential ``potential_of(points_m)`` and the uniform dA/dt ``dadt``, with the slots'
    recovery data."""
    be = backend
    asm = prepare_assembly(head, be, StageTimer(be))
    rec = Recovery(asm, "hpr", "interface")
    v = potential_of(asm.nodes_mm * 1e-3)
    dadt_nodes = be.asarray(np.tile(np.asarray(dadt, np.float32), (asm.n_nodes, 1)))
    slots = rec.recover(asm, [None], be.asarray(v[:, None]), [dadt_nodes])[0][0]
    be.synchronize()
    return rec, asm, be.to_host(slots)


def transmitted(sigma_below, sigma_above, dadt, normal_ratio=None):
    """Potential whose field E = -grad(v) - dadt is E_BELOW below the plane and, above it, the same tangential
    field with the normal current continuous (or the normal field scaled by ``normal_ratio``); and E per side."""
    ratio = sigma_below / sigma_above if normal_ratio is None else normal_ratio
    e_above = E_BELOW * [1.0, 1.0, ratio]
    plane_m = PLANE * SPACING_MM * 1e-3

    def potential(p):
        below = p[:, 2] < plane_m
        e = np.where(below[:, None], E_BELOW, e_above)
        # psi = v + dadt.x has gradient -E on each side and is continuous at the plane
        return -(e[:, :2] * p[:, :2]).sum(axis=1) - e[:, 2] * (p[:, 2] - plane_m) - p @ np.asarray(dadt)

    return potential, E_BELOW, e_above


@pytest.mark.parametrize("sigma_below, sigma_above, dadt", [
    (0.275, 1.654, (0.0, 0.0, 0.0)),  # brain under fluid
    (0.275, 0.01, (0.3, 0.5, -0.7)),  # brain under skull, with a primary field
    (0.465, 0.275, (-2.0, 0.0, 1.0)),
])
def test_interface_slots_reproduce_a_potential_that_meets_the_transmission_conditions(running_backend, sigma_below,
                                                                                     sigma_above, dadt):
    head = two_half_spaces(sigma_below, sigma_above)
    potential, e_below, e_above = transmitted(sigma_below, sigma_above, dadt)
    rec, asm, slots = recovered(running_backend, head, potential, dadt)
    plane = np.abs(asm.nodes_mm[rec.slot_node, 2] - PLANE * SPACING_MM) < 1e-9
    fitted = np.zeros(rec.n_slots, dtype=bool)
    fitted[rec.interface_slots] = True
    assert fitted[plane].sum() > 0 and fitted[~plane].sum() > 0  # slots on the interface and next to it
    expected = np.where((rec.slot_tissue == 0)[:, None], e_below, e_above)
    scale = np.abs(expected).max()
    np.testing.assert_allclose(slots, expected, rtol=0, atol=2e-5 * scale)


def test_a_field_that_breaks_the_normal_current_is_not_reproduced(running_backend):
    """The fit does reach across: a jump in the normal current shows at the interface slots."""
    head = two_half_spaces(0.275, 1.654)
    potential, e_below, e_above = transmitted(0.275, 1.654, (0.0, 0.0, 0.0), normal_ratio=1.0)
    rec, asm, slots = recovered(running_backend, head, potential, (0.0, 0.0, 0.0))
    fitted = rec.interface_slots
    expected = np.where((rec.slot_tissue == 0)[:, None], e_below, e_above)
    assert np.abs(slots[fitted] - expected[fitted]).max() > 0.01 * np.abs(expected).max()


def test_the_interface_weights_have_the_same_bits_every_time(running_backend):
    head = two_half_spaces(0.275, 0.01)
    asm = prepare_assembly(head, running_backend, StageTimer(running_backend))
    a, b = (Recovery(asm, "hpr", "interface") for _ in range(2))
    for name in ("pptr", "pidx", "w", "_m"):
        assert np.array_equal(running_backend.to_host(getattr(a, name)), running_backend.to_host(getattr(b, name)))


@pytest.mark.parametrize("sigma_above", [0.01, 0.275])  # two tissues; one conductivity (still two tags)
def test_slots_away_from_the_interface_keep_their_one_tissue_fits(running_backend, sigma_above):
    be = running_backend
    asm = prepare_assembly(two_half_spaces(0.275, sigma_above), be, StageTimer(be))
    tissue, interface = Recovery(asm, "hpr", "tissue"), Recovery(asm, "hpr", "interface")
    assert np.array_equal(tissue.slot_node, interface.slot_node)
    rows = {}
    for name, rec in (("tissue", tissue), ("interface", interface)):
        ptr, idx, w = (be.to_host(a) for a in (rec.pptr, rec.pidx, rec.w))
        rows[name] = [(idx[ptr[s]:ptr[s + 1]], w[ptr[s]:ptr[s + 1]]) for s in range(rec.n_slots)]
    kept = np.setdiff1d(np.arange(tissue.n_slots), interface.interface_slots)
    assert 0 < len(kept) < tissue.n_slots
    for s in kept:
        assert np.array_equal(rows["tissue"][s][0], rows["interface"][s][0])
        assert np.array_equal(rows["tissue"][s][1], rows["interface"][s][1])
    for s in interface.interface_slots:
        assert np.all(np.diff(rows["interface"][s][0]) > 0)  # each row ascending, as hpr_grad's patches are
