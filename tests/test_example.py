"""The field example runs on the module under test and names it."""

import os

import _native
from common import needs_numpy, run_python

pytestmark = needs_numpy
EXAMPLE = os.path.join(
    os.path.dirname(os.path.abspath(__file__)), os.pardir, "examples", "merge_field.py"
)


def test_example_names_the_module_it_used():
    result = run_python(
        f"""
        import runpy, sys
        sys.argv = ["merge_field.py", "--lines", "3", "--segments", "2"]
        runpy.run_path({EXAMPLE!r}, run_name="__main__")
        """
    )
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == f"module: {_native.__file__}"
    assert any(line.startswith("kept ") for line in lines), result.stdout
