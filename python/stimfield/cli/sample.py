"""Write a small sample head and the files a run needs: head.msh (five tissues of nested off-centre ellipsoids,
Gmsh format 2.2 in millimetres, tissue and surface names), tissues.csv (conductivities), placements.csv and
fig8.txt (a figure-of-eight coil). Meshed by Gmsh when it is installed, else by the built-in mesher; the same
files for the same options on every run.
"""

from .common import add_command

EXAMPLE = """\
stimfield sample sample
stimfield simulate sample/head.msh --conductivity sample/tissues.csv --coil sample/fig8.txt \\
    --placements sample/placements.csv --out run1"""


def add_parser(commands):
    parser = add_command(commands, "sample", "write a sample head model with its tables and a coil", EXAMPLE,
                         __doc__)
    parser.add_argument("folder", help="folder to write the files to (made if missing)")
    parser.add_argument("--mesher", choices=("auto", "gmsh", "builtin"), default="auto",
                        help="gmsh, the built-in mesher, or auto: Gmsh when it is installed (default auto)")
    parser.add_argument("--overwrite", action="store_true", help="replace sample files that exist already")
    parser.set_defaults(run=run)


def run(args):
    from stimfield.sample import TISSUES, write_sample_head

    sample = write_sample_head(args.folder, mesher=args.mesher, overwrite=args.overwrite)
    tissues = ", ".join(f"{tag} {name}" for tag, name, _ in TISSUES)
    print(f"sample head: {sample.n_nodes} nodes, {sample.n_tet} tetrahedra ({sample.mesher} mesher), "
          f"coordinates in mm; tissues {tissues}")
    for path in (sample.mesh, sample.conductivity, sample.placements, sample.coil):
        print(f"  {path}")
