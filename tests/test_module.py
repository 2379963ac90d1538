import _native


def test_module_imports():
    assert _native.__name__ == "_native"
