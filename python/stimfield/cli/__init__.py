"""The ``stimfield`` command line: simulate, coil, info, validate, sample, optimize.

Each command lives in a module of this package with ``add_parser(commands)``
and ``run(args)``. Mistakes of the user (a missing file, a bad table, a mesh
the solver cannot take) end the program with one line on stderr that says
what to do and a non-zero exit status; ``--debug`` shows the traceback.
"""

import argparse
import sys

from . import coil, info, optimize, sample, simulate, validate
from .common import UsageError, package_version

COMMANDS = (simulate, coil, info, validate, sample, optimize)

EXAMPLES = """\
examples:
  stimfield sample sample
  stimfield coil figure8 -o fig8.npz
  stimfield info sample/head.msh
  stimfield simulate sample/head.msh --conductivity sample/tissues.csv \\
      --coil fig8.npz --placements sample/placements.csv --out run1 --pictures
  stimfield validate --sizes 8 6 4
"""


def build_parser():
    parser = argparse.ArgumentParser(
        prog="stimfield", formatter_class=argparse.RawDescriptionHelpFormatter, epilog=EXAMPLES,
        description="Electric field that a magnetic stimulation coil induces in a tetrahedral head model.")
    parser.add_argument("--debug", action="store_true", help="show the full traceback of an error")
    parser.add_argument("--version", action="version", version=f"stimfield {package_version()}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    for module in COMMANDS:
        module.add_parser(commands)
    return parser


# Errors that come from what the user gave (files, tables, meshes, options),
# reported as one line. Anything else is a fault of the program: traceback.
_USER_ERRORS = (UsageError, OSError, ValueError, ImportError)


def main(argv=None):
    parser = build_parser()
    argv = sys.argv[1:] if argv is None else [str(a) for a in argv]
    args = parser.parse_args(argv)
    args.argv = argv
    try:
        args.run(args)
    except KeyboardInterrupt as exc:
        print(f"stimfield {args.command}: {exc}" if str(exc) else "stimfield: interrupted", file=sys.stderr)
        return 130
    except _USER_ERRORS as exc:
        if args.debug:
            raise
        print(f"stimfield {args.command}: error: {_one_line(exc)}", file=sys.stderr)
        return 1
    return 0


def _one_line(exc):
    if isinstance(exc, FileNotFoundError) and exc.filename:
        return f"no such file: {exc.filename}; check the path"
    if isinstance(exc, OSError) and exc.filename:
        return f"{exc.filename}: {exc.strerror or exc}"
    text = " ".join(str(exc).split())
    return text or type(exc).__name__
