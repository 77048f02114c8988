"""The accuracy report: the layered sphere against its exact field at a series of mesh sizes."""

from .common import add_command

EXAMPLE = "stimfield validate\nstimfield validate --sizes 10 8 6 --out accuracy"


def add_parser(commands):
    parser = add_command(commands, "validate", "accuracy report on the layered sphere", EXAMPLE, __doc__)
    parser.set_defaults(run=run)


def run(args):
    raise NotImplementedError
