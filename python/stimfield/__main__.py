"""``python -m stimfield``: the command line (see ``stimfield --help``)."""

from stimfield.cli import main

raise SystemExit(main())
