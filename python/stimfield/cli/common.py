"""What the commands share: errors, help with examples, conductivity tables, reading a head model."""

import argparse
import math
import os

import numpy as np


def package_version():
    """The installed package's version (its metadata), else the version of the source tree."""
    from importlib.metadata import PackageNotFoundError, version

    try:
        return version("stimfield")
    except PackageNotFoundError:
        import stimfield

        return stimfield.__version__


class UsageError(Exception):
    """A mistake in what the user gave; the message says what is wrong and what to do."""


def add_command(commands, name, help_text, example, module_doc):
    """A sub-parser whose ``--help`` ends with ``example`` (one or more command lines)."""
    parser = commands.add_parser(name, help=help_text, description=module_doc,
                                 formatter_class=argparse.RawDescriptionHelpFormatter,
                                 epilog="example:\n  " + example.strip().replace("\n", "\n  "))
    parser.add_argument("--debug", action="store_true", default=argparse.SUPPRESS,
                        help="show the full traceback of an error")
    return parser


class Interrupted(KeyboardInterrupt):
    """Ctrl-C or SIGTERM during a command; the message says what was completed (exit status 130)."""


def parse_conductivity(text):
    """{tag: S/m} from a file (one ``tag value`` pair a line, comma or white space between them, ``#``
    comments, an optional header line) or from a list ``1:0.275,2:1.654`` (``=`` works as well as ``:``)."""
    def conductivity(tag, value, where):
        try:
            sigma = float(value)
        except ValueError:
            raise UsageError(f"{where}: '{tag} {value}' is not 'tag conductivity' (an integer and S/m)") from None
        if not (np.isfinite(sigma) and sigma > 0):
            raise UsageError(f"{where}: tag {tag} needs a positive conductivity in S/m, got {value}")
        return sigma

    return _tag_table(_table_items(text, "--conductivity", "conductivity table", "1:0.275,2:1.654"), conductivity,
                      f"{text}: no conductivities; give 'tag conductivity' pairs, e.g. 1:0.275,2:1.654")


def parse_names(text):
    """{tag: tissue name} from a list ``1:brain,2:csf`` or a file of ``tag name`` lines (the name is the rest
    of the line; ``#`` comments and a header line are allowed)."""
    def name_of(tag, name, where):
        if not name:
            raise UsageError(f"{where}: tag {tag} has no name; give 'tag name'")
        return name

    return _tag_table(_table_items(text, "--names", "names table", "1:brain,2:csf", whole_rest=True), name_of,
                      f"{text}: no names; give 'tag name' pairs, e.g. 1:brain,2:csf")


def _tag_table(items, value_of, empty_error):
    """{tag: value_of(tag, text, where)} of the (tag, text, where) ``items``; a tag given twice or no tag at all
    is a UsageError."""
    table = {}
    for tag, text, where in items:
        value = value_of(tag, text, where)
        if tag in table:
            raise UsageError(f"{where}: tag {tag} is given twice")
        table[tag] = value
    if not table:
        raise UsageError(empty_error)
    return table


def _table_items(text, option, what, example, whole_rest=False):
    """(tag, value text, where) of each entry of a ``tag value`` file or of a list ``1:a,2:b``."""
    if os.path.isfile(text):
        with open(text) as f:
            lines = list(enumerate(f, start=1))
        from_file = True
    elif any(sep in text for sep in ":=") and os.path.splitext(text)[1] not in (".csv", ".txt", ".tsv"):
        lines = [(i, item.replace(":", " ", 1).replace("=", " ", 1)) for i, item in enumerate(text.split(","), 1)]
        from_file = False
    else:
        raise UsageError(f"{what} {text!r}: no such file; give a file or a list like {example}")
    for number, line in lines:
        line = line.split("#", 1)[0].strip()
        if not whole_rest:
            line = line.replace(",", " ").replace(";", " ")
        if not line:
            continue
        where = f"{text}, line {number}" if from_file else f"{option}, item {number}"
        fields = line.replace(",", " ", 1).split(None, 1) if whole_rest else line.split()
        try:
            tag = int(fields[0])
            if len(fields) != 2 or (not whole_rest and len(fields[1].split()) != 1):
                raise ValueError
        except (ValueError, IndexError):
            from stimfield.placements import is_number

            if number == 1 and from_file and not is_number(fields[0]):
                continue  # a header line
            kind = "name" if whole_rest else "conductivity"
            raise UsageError(f"{where}: {line!r} is not 'tag {kind}' (an integer and "
                             f"{'a name' if whole_rest else 'S/m'})") from None
        yield tag, fields[1].strip(), where


def parse_xyz(text, option, hint):
    """Three finite numbers from ``X,Y,Z`` (commas or spaces) given to ``option``; ``hint`` ends the error."""
    try:
        values = [float(x) for x in text.replace(" ", ",").split(",") if x]
    except ValueError:
        values = []
    if len(values) != 3 or not all(map(math.isfinite, values)):
        raise UsageError(f"{option} {text}: {hint}")
    return values


def backend_option(name):
    """The backend ``--backend name`` asks for; a missing GPU or CuPy is the user's error."""
    from stimfield.backend import get_backend

    try:
        return get_backend(name)
    except RuntimeError as exc:
        raise UsageError(f"--backend {name}: {exc}; use --backend cpu or auto") from None


def require_file(path, what):
    if not os.path.isfile(path):
        raise UsageError(f"{what} {path}: no such file; check the path")


def read_head(path, conductivity, units, tag_name=None, names=None, allow_disconnected=False):
    """The validated head model in ``path``, every tag of ``conductivity`` (and of ``names``) present in it."""
    from stimfield.mesh import MeshError, read_mesh

    require_file(path, "mesh")
    try:
        head = read_mesh(path, conductivity, units=units, tag_name=tag_name, allow_disconnected=allow_disconnected)
    except MeshError as exc:
        text = str(exc).replace("pass tag_name", "pass --tag-name")
        hint = f"; 'stimfield info {path}' lists its tags" if "conductivity" in text else ""
        where = "" if text.startswith(str(path)) else f"{path}: "
        raise UsageError(f"{where}{text}{hint}") from None
    present = [int(t) for t in np.unique(head.tags)]
    for table, what in ((conductivity, "the conductivity table names"), (names or {}, "--names names")):
        unknown = sorted(set(table) - set(present))
        if unknown:
            raise UsageError(f"{what} tags {', '.join(map(str, unknown))} that {path} does not have "
                             f"(its tags: {', '.join(map(str, present))}); check the table")
    return head.with_names(names) if names else head
