"""What the commands share: errors, help with examples, conductivity tables, reading a head model."""

import argparse
import os

import numpy as np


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


def parse_conductivity(text):
    """{tag: S/m} from a file (one ``tag value`` pair a line, comma or white space between them, ``#``
    comments, an optional header line) or from a list ``1:0.275,2:1.654`` (``=`` works as well as ``:``)."""
    if os.path.isfile(text):
        with open(text) as f:
            lines = list(enumerate(f, start=1))
        source = text
    elif any(sep in text for sep in ":=") and not os.path.splitext(text)[1] in (".csv", ".txt", ".tsv"):
        lines = [(i, item.replace(":", " ").replace("=", " ")) for i, item in enumerate(text.split(","), 1)]
        source = "--conductivity"
    else:
        raise UsageError(f"conductivity table {text!r}: no such file; give a file or a list like 1:0.275,2:1.654")
    table = {}
    for number, line in lines:
        line = line.split("#", 1)[0].replace(",", " ").replace(";", " ").strip()
        if not line:
            continue
        fields = line.split()
        where = f"{source}, line {number}" if source != "--conductivity" else f"--conductivity, item {number}"
        try:
            tag, value = int(fields[0]), float(fields[1])
            if len(fields) != 2:
                raise ValueError
        except (ValueError, IndexError):
            if number == 1 and source != "--conductivity" and not _is_number(fields[0]):
                continue  # a header line
            raise UsageError(f"{where}: {' '.join(fields)!r} is not 'tag conductivity' (an integer and S/m)") from None
        if not (np.isfinite(value) and value > 0):
            raise UsageError(f"{where}: tag {tag} needs a positive conductivity in S/m, got {fields[1]}")
        if tag in table:
            raise UsageError(f"{where}: tag {tag} is given twice")
        table[tag] = value
    if not table:
        raise UsageError(f"{source}: no conductivities; give 'tag conductivity' pairs, e.g. 1:0.275,2:1.654")
    return table


def _is_number(text):
    try:
        float(text)
    except ValueError:
        return False
    return True


def require_file(path, what):
    if not os.path.isfile(path):
        raise UsageError(f"{what} {path}: no such file; check the path")


def read_head(path, conductivity, units):
    """The validated head model in ``path``, every tag of ``conductivity`` present in it."""
    from stimfield.mesh import MeshError, read_mesh

    require_file(path, "mesh")
    try:
        head = read_mesh(path, conductivity, units=units)
    except MeshError as exc:
        hint = f"; 'stimfield info {path}' lists its tags" if "conductivity" in str(exc) else ""
        raise UsageError(f"{path}: {exc}{hint}") from None
    present = [int(t) for t in np.unique(head.tags)]
    unknown = sorted(set(conductivity) - set(present))
    if unknown:
        raise UsageError(f"the conductivity table names tags {', '.join(map(str, unknown))} that {path} does not "
                         f"have (its tags: {', '.join(map(str, present))}); check the table")
    return head
