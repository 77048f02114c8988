"""The accuracy report: the layered sphere (brain, fluid, skull, scalp) against its exact field.

At each mesh size (mm) the sphere is meshed (by Gmsh when the gmsh package is
installed, else by the built-in shell mesher), a tilted single dipole and a
figure-of-eight coil are run, and the element field and the SPR- and
HPR-recovered fields are compared with the exact field over the brain:
relative L2 error and error of the largest magnitude, and the convergence
order fitted over the sizes. bench/accuracy.py runs the same at finer sizes.
"""

from .common import UsageError, add_command

EXAMPLE = "stimfield validate\nstimfield validate --sizes 10 8 6 --out accuracy --tolerance-study 8"


def add_parser(commands):
    from stimfield.accuracy import COILS, DEFAULT_SIZES, FIELDS

    parser = add_command(commands, "validate", "accuracy report on the layered sphere", EXAMPLE, __doc__)
    parser.add_argument("--sizes", type=float, nargs="+", default=list(DEFAULT_SIZES), metavar="MM",
                        help=f"element sizes in mm (default {' '.join(f'{s:g}' for s in DEFAULT_SIZES)})")
    parser.add_argument("--coils", nargs="+", choices=COILS, default=list(COILS), help="coils (default both)")
    parser.add_argument("--fields", nargs="+", choices=FIELDS, default=list(FIELDS),
                        help="fields to measure (default all: the element field, SPR and HPR with patches across "
                             "tissues and with one-tissue patches, HPR with fits across interfaces)")
    parser.add_argument("--mesher", choices=("auto", "gmsh", "shells"), default="auto",
                        help="auto: Gmsh when installed, else the built-in shell mesher (default auto)")
    parser.add_argument("--tolerance-study", type=float, default=None, metavar="MM",
                        help="also measure the effect of the solver tolerance on a mesh of this size")
    parser.add_argument("--out", default=None, metavar="DIR",
                        help="write accuracy.md, accuracy.csv and convergence.png (needs matplotlib) here")
    parser.set_defaults(run=run)


def run(args):
    from stimfield.accuracy import report

    if any(not s > 0 for s in args.sizes):
        raise UsageError("--sizes must be positive element sizes in mm, e.g. --sizes 12 9 7")
    if args.out:
        from stimfield.plot.backend import new_figure

        new_figure()  # fails before the study, not after it, when matplotlib is missing
    result = report(args.sizes, args.coils, args.mesher, args.out, args.tolerance_study, fields=args.fields,
                    log=lambda line: print(line, flush=True))
    print()
    print(result["text"])
    if args.out:
        print(f"\nwritten to {args.out}: accuracy.md, accuracy.csv, convergence.png")
