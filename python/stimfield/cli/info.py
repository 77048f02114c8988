"""Describe a head mesh: nodes, tetrahedra, tissue tags with their volumes, scalp area, element quality and
the problems that would stop a simulation.
"""

from .common import add_command, parse_names, require_file

EXAMPLE = "stimfield info head.msh\nstimfield info head.vtu --units m --tag-name tissue --names 1:brain,2:csf"


def add_parser(commands):
    parser = add_command(commands, "info", "describe a head mesh", EXAMPLE, __doc__)
    parser.add_argument("mesh", help="mesh file that meshio reads (Gmsh .msh with physical tags, .vtu, ...)")
    parser.add_argument("--units", choices=("mm", "m"), default="mm", help="unit of the coordinates (default mm)")
    parser.add_argument("--tag-name", default=None,
                        help="cell data holding the tissue tag (default gmsh:physical, else tissue)")
    parser.add_argument("--names", default=None, metavar="FILE_OR_LIST",
                        help="tissue names per tag, a list 1:brain,2:csf or a file of 'tag name' lines; they add to "
                             "(and override) the file's physical names (default: the file's names only)")
    parser.set_defaults(run=run)


def run(args):
    from stimfield.mesh.quality import describe

    names = parse_names(args.names) if args.names else None
    require_file(args.mesh, "mesh")
    print(describe(args.mesh, units=args.units, tag_name=args.tag_name, names=names))
