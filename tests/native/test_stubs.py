"""The typing stub of the native module: generated from each build, equal to the checked-in reference.

The reference pins the binding table (names, order, argument names, types,
defaults, docstrings), so a change to it shows up here and is made on purpose.
"""

import difflib
from pathlib import Path

from nanobind.stubgen import StubGen

import stimfield

REFERENCE = Path(__file__).parents[1] / "stubs" / "_solver_ext.pyi"
REGENERATE = ("If the bindings changed on purpose, regenerate the reference from the installed CPU build:\n"
              "    python -m nanobind.stubgen -q -m stimfield.cpu._solver_ext -o tests/stubs/_solver_ext.pyi\n"
              "and commit it with the change.")


def generated_stub(module):
    gen = StubGen(module=module, quiet=True)
    gen.put(module)
    return gen.get()


def test_stub_matches_reference(backend):
    module = backend.mod._solver_ext
    stub = generated_stub(module)
    # The builds differ only in the device their arrays live on.
    same_device = stub.replace("device='cuda'", "device='cpu'")
    reference = REFERENCE.read_text()
    if same_device != reference:
        diff = "".join(difflib.unified_diff(reference.splitlines(True), same_device.splitlines(True),
                                            "tests/stubs/_solver_ext.pyi", f"generated from {module.__name__}"))
        raise AssertionError(f"the stub of {module.__name__} differs from the reference:\n{diff[:6000]}\n{REGENERATE}")
    # The build installs the same stub next to the module, with the marker that the package is typed.
    assert Path(module.__file__).with_name("_solver_ext.pyi").read_text() == stub
    assert (Path(stimfield.__file__).parent / "py.typed").exists()
