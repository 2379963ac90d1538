"""Import facts: what `_native` holds and what its exec slot does."""

import importlib.util
import inspect
import os
import shutil
import sys
import types

import pytest

import _native
from common import IS_PYPY, run_python

SIGNATURE = "(connected_crop_rows, points_in_rows, row_information, tolerance, num_threads)"


def test_module_holds_only_the_function_and_all():
    assert _native.__name__ == "_native"
    assert _native.__doc__ == ""
    assert _native.__all__ == ["merge_points_removing_overlap"]
    own = {n for n in vars(_native) if not (n.startswith("__") and n.endswith("__"))}
    assert own == {"merge_points_removing_overlap"}


def test_function_facts():
    f = _native.merge_points_removing_overlap
    assert type(f).__name__ == "builtin_function_or_method"
    assert f.__name__ == "merge_points_removing_overlap"
    assert f.__module__ == "_native"
    assert f.__text_signature__ == SIGNATURE
    assert str(inspect.signature(f)) == SIGNATURE
    assert f.__doc__ in (None, "")


def test_star_import_binds_only_the_function():
    scope = {}
    exec("from _native import *", scope)
    assert {n for n in scope if n != "__builtins__"} == {"merge_points_removing_overlap"}


def test_import_neither_imports_numpy_nor_needs_it():
    from common import HIDE_NUMPY

    result = run_python(
        HIDE_NUMPY
        + """
import _native
print(sorted(m for m in sys.modules if m.split(".")[0] == "numpy"))
print(_native.__all__)
"""
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n")[:2] == ["[]", "['merge_points_removing_overlap']"]


def fresh_module():
    """A new module object from the definition, its exec slot not yet run."""
    spec = importlib.util.find_spec("_native")
    return spec, importlib.util.module_from_spec(spec)


@pytest.mark.parametrize(
    "before, after",
    [
        (["a", "b"], ["a", "b", "merge_points_removing_overlap"]),
        (["merge_points_removing_overlap"], ["merge_points_removing_overlap"] * 2),
    ],
)
def test_exec_appends_to_an_existing_all(before, after):
    spec, module = fresh_module()
    module.__all__ = list(before)
    spec.loader.exec_module(module)
    assert module.__all__ == after


def test_exec_appends_past_a_list_subclass_append():
    class Logged(list):
        calls = 0

        def append(self, item):
            Logged.calls += 1
            super().append(item)

    spec, module = fresh_module()
    module.__all__ = Logged()
    spec.loader.exec_module(module)
    assert list(module.__all__) == ["merge_points_removing_overlap"]
    assert Logged.calls == 0


def test_two_modules_get_two_functions():
    spec, one = fresh_module()
    spec.loader.exec_module(one)
    spec, two = fresh_module()
    spec.loader.exec_module(two)
    assert one.merge_points_removing_overlap is not two.merge_points_removing_overlap
    assert one.__all__ is not two.__all__


def test_exec_refuses_an_all_that_is_no_list():
    # (A module without a str __name__ never reaches the slot: both
    # interpreters refuse it first.)
    spec, module = fresh_module()
    module.__all__ = ("x",)
    before = dict(vars(module))
    with pytest.raises(TypeError) as raised:
        spec.loader.exec_module(module)
    assert str(raised.value) == "'tuple' object is not an instance of 'list'"
    assert vars(module) == before


def test_function_module_names_the_package(tmp_path):
    package = tmp_path / "fieldpkg"
    package.mkdir()
    (package / "__init__.py").write_text("")
    shutil.copy(_native.__file__, package / os.path.basename(_native.__file__))
    result = run_python(
        f"""
import sys
import types
sys.path.insert(0, {str(tmp_path)!r})
import fieldpkg._native as m
print(m.merge_points_removing_overlap.__module__, m.__name__)
"""
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["fieldpkg._native", "fieldpkg._native"]


def test_only_the_entry_point_is_exported():
    if sys.platform != "linux":
        pytest.skip("reads the ELF symbol table with nm")
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    import subprocess

    out = subprocess.run(
        [nm, "-D", "--defined-only", _native.__file__], capture_output=True, text=True
    ).stdout
    names = [line.split()[-1] for line in out.splitlines() if line.strip()]
    assert names == ["PyInit__native"]


class RefusesFunction(types.ModuleType):
    def __setattr__(self, name, value):
        if name == "merge_points_removing_overlap":
            raise RuntimeError("no function here")
        super().__setattr__(name, value)


class AllRaises(types.ModuleType):
    @property
    def __all__(self):
        raise KeyError("all")


class AllMissingAndFixed(types.ModuleType):
    @property
    def __all__(self):
        raise AttributeError("no __all__")


@pytest.mark.parametrize(
    "cls, error, all_after",
    [
        (RefusesFunction, RuntimeError, ["merge_points_removing_overlap"]),
        (AllRaises, KeyError, None),
        (AllMissingAndFixed, AttributeError, None),  # setting the new list fails
    ],
    ids=["function-attribute-refused", "all-read-raises", "all-cannot-be-set"],
)
def test_exec_errors_pass_through_unchanged(cls, error, all_after):
    spec, module = fresh_module()
    module.__class__ = cls
    with pytest.raises(error) as raised:
        spec.loader.exec_module(module)
    assert type(raised.value) is error
    assert not getattr(raised.value, "__notes__", None)
    assert "merge_points_removing_overlap" not in vars(module)
    assert vars(module).get("__all__") == all_after


@pytest.mark.skipif(not IS_PYPY, reason="CPython refuses a nameless module first")
@pytest.mark.parametrize(
    "name, error, text",
    [
        (None, AttributeError, "__name__"),
        (5, TypeError, "'int' object is not an instance of 'str'"),
    ],
    ids=["deleted", "int"],
)
def test_exec_refuses_a_module_without_a_str_name(name, error, text):
    spec, module = fresh_module()
    if name is None:
        del module.__dict__["__name__"]
    else:
        module.__dict__["__name__"] = name
    with pytest.raises(error) as raised:
        spec.loader.exec_module(module)
    assert str(raised.value) == text
    assert "merge_points_removing_overlap" not in vars(module)
    assert "__all__" not in vars(module)
