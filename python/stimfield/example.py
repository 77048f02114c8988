"""Built-in example: P1 gradients and volumes of a small generated mesh on the CPU backend.

Run with ``python -m stimfield.example``.
"""

import argparse

import numpy as np

from stimfield.mesh import box_mesh


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python -m stimfield.example", description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=6, help="cubes per box edge (1 mm each)")
    parser.add_argument("--jitter", type=float, default=0.2, help="interior node jitter in mm")
    args = parser.parse_args(argv)

    from stimfield import cpu

    nodes, tets = box_mesh(args.n, jitter=args.jitter, seed=1)
    g = np.empty((len(tets), 4, 3))
    vols = np.empty(len(tets))
    cpu.p1_gradients(nodes, tets, g, vols, 0)
    cpu.runtime.stream_synchronize(0)

    grad_norm = np.linalg.norm(g, axis=2)
    # Linear functions are reproduced exactly: sum_i g_i x_i^T = 1000 I (1/m * mm).
    identity = np.einsum("tid,tie->tde", g, nodes[tets]) / 1000.0
    print(f"box mesh: {args.n}^3 cubes of 1 mm, jitter {args.jitter} mm")
    print(f"nodes {len(nodes)}, tetrahedra {len(tets)}")
    print(f"total volume {vols.sum():.6e} m^3 (box {args.n ** 3 * 1e-9:.6e} m^3)")
    print(f"element volume min {vols.min():.6e} max {vols.max():.6e} m^3")
    print(f"gradient magnitude min {grad_norm.min():.3f} max {grad_norm.max():.3f} 1/m")
    print(f"max |sum of a tet's gradients| {np.abs(g.sum(axis=1)).max():.3e} 1/m")
    print(f"max |sum_i g_i x_i^T / 1000 - I| {np.abs(identity - np.eye(3)).max():.3e}")


if __name__ == "__main__":
    main()
