"""p1_gradients on the CPU backend against a vectorised NumPy computation.

    python bench/gradients.py [n_cubes_per_side]

Prints both times and their ratio (target: at most 1.0x NumPy's time).
"""

import sys

import numpy as np
from timing import best_time

import stimfield.cpu as sf
from stimfield.cpu import runtime
from stimfield.mesh import box_mesh


def numpy_gradients(nodes_mm, tets):
    p = nodes_mm[tets]  # (n, 4, 3)
    a, b, c = p[:, 1] - p[:, 0], p[:, 2] - p[:, 0], p[:, 3] - p[:, 0]
    u, v, w = np.cross(b, c), np.cross(c, a), np.cross(a, b)
    det = np.einsum("ij,ij->i", a, u)
    s = (1000.0 / det)[:, None]
    g = np.empty((len(tets), 4, 3))
    g[:, 1], g[:, 2], g[:, 3] = s * u, s * v, s * w
    g[:, 0] = -(g[:, 1] + g[:, 2] + g[:, 3])
    return g, np.abs(det) * (1e-9 / 6)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 55  # 6 * 55^3 ~ 1.0M tetrahedra
    nodes, tets = box_mesh(n, jitter=0.2, seed=1)
    g = np.empty((len(tets), 4, 3))
    vols = np.empty(len(tets))

    def native():
        sf.p1_gradients(nodes, tets, g, vols, 0)
        runtime.stream_synchronize(0)

    t_native = best_time(native)
    t_numpy = best_time(lambda: numpy_gradients(nodes, tets))
    g_ref, v_ref = numpy_gradients(nodes, tets)
    assert np.allclose(g, g_ref, rtol=1e-9, atol=1e-6) and np.allclose(vols, v_ref, rtol=1e-12)
    print(f"p1_gradients, {len(tets):,} tetrahedra")
    print(f"  stimfield.cpu  {t_native * 1e3:8.1f} ms")
    print(f"  numpy          {t_numpy * 1e3:8.1f} ms")
    print(f"  ratio          {t_native / t_numpy:8.3f}x  (target <= 1.0x)")


if __name__ == "__main__":
    main()
