import qel


def test_module_docstring():
    assert qel.__doc__ == "QEL — Tessivane: in-memory code graph for instant symbol lookup"
