"""Write a coil model file (point dipoles) from the generators, and show its size and field.

The coil lies in its own frame: centre at the origin, windings in the plane
z = 0, z pointing into the head and y along the handle (placement maps this
frame onto the scalp). Lengths in metres. The file is NPZ when its name ends
in .npz, plain text otherwise (see stimfield.coil.files).
"""

import numpy as np

from .common import add_command

MU0_4PI = 1e-7  # T m / A
EXAMPLE = """\
stimfield coil figure8 --radius 0.045 --turns 9 --dipoles-per-wing 200 -o fig8.npz
stimfield coil circle --radius 0.02 0.03 0.04 --turns 5 -o circle.txt
stimfield coil dipole --moment 0 0 1 -o dipole.npz"""


def add_parser(commands):
    parser = add_command(commands, "coil", "write a coil model file", EXAMPLE, __doc__)
    kinds = parser.add_subparsers(dest="kind", metavar="KIND", required=True)
    specs = {
        "dipole": "a single magnetic dipole",
        "circle": "a flat circular coil of concentric turns",
        "figure8": "two circular windings side by side, currents in opposite senses",
    }
    for kind, help_text in specs.items():
        p = kinds.add_parser(kind, help=help_text, description=help_text.capitalize() + ".", epilog=f"example:\n  "
                             + next(line for line in EXAMPLE.splitlines() if f" {kind} " in line),
                             formatter_class=parser.formatter_class)
        if kind == "dipole":
            p.add_argument("--moment", type=float, nargs=3, default=[0.0, 0.0, 1.0], metavar=("MX", "MY", "MZ"),
                           help="moment in A m^2 per ampere (default 0 0 1)")
            p.add_argument("--position", type=float, nargs=3, default=[0.0, 0.0, 0.0], metavar=("X", "Y", "Z"),
                           help="position in metres (default the origin)")
        else:
            p.add_argument("--radius", type=float, nargs="+", default=[0.045],
                           help="radius of the turns in metres, one value or one per radius (default 0.045)")
            p.add_argument("--turns", type=float, default=9, help="turns at each radius (default 9)")
            if kind == "circle":
                p.add_argument("--dipoles", type=int, default=200, help="number of dipoles (default 200)")
            else:
                p.add_argument("--dipoles-per-wing", type=int, default=200, help="dipoles per wing (default 200)")
                p.add_argument("--gap", type=float, default=0.002, help="gap between the wings, metres (default 0.002)")
        p.add_argument("-o", "--output", required=True, help="coil file to write (.npz, or text otherwise)")
        p.add_argument("--point", type=float, nargs=3, default=[0.0, 0.0, 0.02], metavar=("X", "Y", "Z"),
                       help="reference point for the printed field, metres in the coil frame (default 0 0 0.02: "
                            "20 mm below the centre, towards the head)")
        p.add_argument("--didt", type=float, default=1e6, help="dI/dt for the printed induced field, A/s (default 1e6)")
        p.set_defaults(run=run)


def make_coil(args):
    from stimfield import coil

    if args.kind == "dipole":
        return coil.single_dipole(args.position, args.moment)
    if args.kind == "circle":
        return coil.circular_coil(radius=args.radius, turns=args.turns, n_dipoles=args.dipoles)
    return coil.figure_of_eight(radius=args.radius, turns=args.turns, dipoles_per_wing=args.dipoles_per_wing,
                                gap=args.gap)


def dipole_fields(coil, point):
    """Magnetic flux density B (T per A of coil current) and vector potential A (T m per A) of the dipoles at
    ``point`` (m): B = mu0/4pi (3 n (n.m) - m) / d^3, A = mu0/4pi m x d / d^3, d = point - position."""
    d = np.asarray(point, dtype=np.float64) - coil.positions
    dist = np.linalg.norm(d, axis=1)
    if np.any(dist == 0):
        raise ValueError("the reference point lies on a dipole; choose another --point")
    n = d / dist[:, None]
    m = coil.moments
    b = MU0_4PI * (3.0 * n * np.sum(n * m, axis=1)[:, None] - m) / dist[:, None] ** 3
    a = MU0_4PI * np.cross(m, d) / dist[:, None] ** 3
    return b.sum(axis=0), a.sum(axis=0)


def run(args):
    from stimfield.coil import save_coil

    coil = make_coil(args)
    save_coil(args.output, coil)
    b, a = dipole_fields(coil, args.point)
    e = -a * args.didt
    mm = ", ".join(f"{1e3 * x:g}" for x in args.point)
    print(f"{args.kind}: {len(coil)} dipoles, total moment {_vec(coil.moment)} A m^2 per A; written to {args.output}")
    print(f"at ({mm}) mm in the coil frame: B = {_vec(1e6 * b)} uT per A (|B| {1e6 * np.linalg.norm(b):.4g}), "
          f"-dA/dt = {_vec(e)} V/m (|.| {np.linalg.norm(e):.4g}) at dI/dt = {args.didt:g} A/s")


def _vec(v):
    return "(" + ", ".join(f"{x + 0.0:.4g}" for x in v) + ")"  # + 0.0: no "-0"
