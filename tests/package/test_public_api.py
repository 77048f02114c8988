"""The package's top level: every public name resolves, and none loads a native build."""

import subprocess
import sys


def test_public_names_load_no_native_build():
    code = ("import sys, stimfield\n"
            "missing = [n for n in stimfield.__all__ if getattr(stimfield, n, None) is None]\n"
            "native = [m for m in sys.modules if m.startswith(('stimfield.cpu', 'stimfield.cuda'))]\n"
            "print(missing, native)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.split("\n")[0] == "[] []"
