"""Module initialisation: attributes, constants, relation_bit, the version check and
the conversion rules every binding shares."""

import decimal
import fractions
import glob
import re
import subprocess
import sys
import textwrap

import pytest

import qel

RELATIONS = ["Inherits", "DerivedBy", "MemberOf", "HasMember", "DefinedIn", "Contains",
             "Includes", "IncludedBy", "Calls", "CalledBy", "Returns", "ReturnedBy",
             "TypedAs", "TypeOf"]
SYMBOL_KINDS = ["Function", "Class", "Struct", "Enum", "Variable", "Macro", "Alias",
                "Include", "Namespace", "Concept", "Interface", "File", "Unknown"]
SEMANTIC = ["Inherits", "DerivedBy", "MemberOf", "HasMember", "Calls", "CalledBy",
            "Returns", "ReturnedBy", "TypedAs", "TypeOf"]


def test_docstring():
    assert qel.__doc__ == "QEL — Tessivane: in-memory code graph for instant symbol lookup"


def test_attributes_are_created_in_registration_order():
    expected = (["RelationKind"] + RELATIONS + ["SymbolKind"] + SYMBOL_KINDS +
                ["SymbolEntry", "RelatedSymbol", "QueryResult", "DensityResult",
                 "SmartQueryResult", "SnippetResult", "DensityConfig", "PreprocessConfig",
                 "ALL_RELATIONS", "SEMANTIC_RELATIONS", "relation_bit", "Engine"])
    names = [name for name in vars(qel) if not name.startswith("__")]
    assert names == expected


def test_constants_are_plain_ints():
    assert type(qel.ALL_RELATIONS) is int and qel.ALL_RELATIONS == 0
    assert type(qel.SEMANTIC_RELATIONS) is int and qel.SEMANTIC_RELATIONS == 0x3F0F == 16143


@pytest.mark.parametrize("name, bit", [(name, 1 << value) for value, name in enumerate(RELATIONS)])
def test_relation_bit_of_each_member(name, bit):
    assert qel.relation_bit(getattr(qel.RelationKind, name)) == bit
    assert qel.relation_bit(kind=getattr(qel, name)) == bit


def test_relation_bit_masks():
    semantic = 0
    for name in SEMANTIC:
        semantic |= qel.relation_bit(getattr(qel, name))
    every = 0
    for name in RELATIONS:
        every |= qel.relation_bit(getattr(qel, name))
    assert semantic == qel.SEMANTIC_RELATIONS == 16143
    assert every == 16383


@pytest.mark.parametrize("value, bit", [(40, 256), (-1, 2147483648), (31, 1 << 31),
                                        (32, 1), (-2**31, 1)])
def test_relation_bit_shift_wraps_at_32(value, bit):
    assert qel.relation_bit(qel.RelationKind(value)) == bit


@pytest.mark.parametrize("arg", [8, None, 8.0, "Calls", qel.SymbolKind.Function])
def test_relation_bit_refuses_non_members(arg):
    with pytest.raises(TypeError, match=r"^relation_bit\(\): incompatible function arguments"):
        qel.relation_bit(arg)


def test_relation_bit_doc():
    assert qel.relation_bit.__doc__ == (
        "relation_bit(kind: qel.RelationKind) -> int\n\nConvert RelationKind to bitmask\n")


@pytest.mark.parametrize("obj", [
    lambda: qel.Engine(),
    lambda: qel.DensityConfig(),
    lambda: qel.PreprocessConfig(),
    lambda: qel.DensityConfig.default_config(),
])
def test_no_instance_dictionary(obj):
    instance = obj()
    with pytest.raises(AttributeError):
        instance.not_an_attribute = 1
    assert not hasattr(instance, "__dict__")


def test_only_enumerations_have_class_docstrings():
    for name in ["SymbolEntry", "RelatedSymbol", "QueryResult", "DensityResult",
                 "SmartQueryResult", "SnippetResult", "DensityConfig", "PreprocessConfig",
                 "Engine"]:
        assert getattr(qel, name).__doc__ is None, name
    assert qel.RelationKind.__doc__.startswith("Members:")
    assert qel.SymbolKind.__doc__.startswith("Members:")


# --- The version check -------------------------------------------------------------

OTHER_PYTHONS = sorted(glob.glob("/root/.pyenv/versions/3.12.*/bin/python3.12"))

LOAD_AS_OTHER_VERSION = textwrap.dedent("""
    import importlib.machinery, importlib.util, os, sys
    # The default RTLD_NOW would stop at symbols that only 3.13 exports, before the
    # module's own check runs.
    sys.setdlopenflags(os.RTLD_LAZY)
    path = sys.argv[1]
    loader = importlib.machinery.ExtensionFileLoader("qel", path)
    spec = importlib.util.spec_from_file_location("qel", path, loader=loader)
    try:
        importlib.util.module_from_spec(spec)
    except ImportError as error:
        print("ImportError:", error)
        print("in sys.modules:", "qel" in sys.modules)
        print(sys.version)
    else:
        print("imported")
""")


@pytest.mark.skipif(not OTHER_PYTHONS, reason="no CPython 3.12 from pyenv on this machine")
def test_other_interpreter_version_is_refused():
    run = subprocess.run([OTHER_PYTHONS[-1], "-c", LOAD_AS_OTHER_VERSION, qel.__file__],
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    version = "\n".join(lines[2:])
    assert version.startswith("3.12")
    assert lines[0] == ("ImportError: Python version mismatch: module was compiled for Python "
                        f"3.13, but the interpreter version is incompatible: {version}.")
    assert lines[1] == "in sys.modules: False"


def test_running_interpreter_is_3_13():
    assert sys.version.startswith("3.13") and not sys.version[4].isdigit()


# --- Argument conversion (through Engine methods) ---------------------------------

def test_str_parameters_accept_bytes_and_bytearray(chain):
    engine, path = chain
    as_str = [repr(entry) for entry in engine.lookup("helper")]
    assert as_str == [f"<SymbolEntry FunctionNode helper @ {path}:1>"]
    assert [repr(entry) for entry in engine.lookup(b"helper")] == as_str
    assert [repr(entry) for entry in engine.lookup(bytearray(b"helper"))] == as_str
    assert [entry.name for entry in engine.lookup(name=b"helper")] == ["helper"]


@pytest.mark.parametrize("name", [None, 5, ["helper"], "lone \ud800 surrogate"])
def test_str_parameters_refuse(engine, name):
    with pytest.raises(TypeError, match=r"^lookup\(\): incompatible function arguments"):
        engine.lookup(name)


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.mark.parametrize("kwargs", [
    {"bfs_depth": 1}, {"bfs_depth": True}, {"bfs_depth": Index(1)},
    {"bfs_depth": decimal.Decimal(1)}, {"bfs_depth": fractions.Fraction(3, 2)},
    {"bfs_depth": -2**31}, {"bfs_depth": 2**31 - 1},
    {"filter": 0}, {"filter": 2**32 - 1}, {"filter": Index(256)}, {"filter": qel.Calls},
    {"reverse": None}, {"reverse": 1}, {"reverse": 0.0}, {"reverse": True},
])
def test_integer_and_bool_parameters_accept(chain, kwargs):
    engine, _ = chain
    assert isinstance(engine.query("caller", **kwargs), qel.QueryResult)


@pytest.mark.parametrize("kwargs", [
    {"bfs_depth": 2.0}, {"bfs_depth": 1.5}, {"bfs_depth": "2"}, {"bfs_depth": None},
    {"bfs_depth": 2**31}, {"bfs_depth": -2**31 - 1},
    {"filter": -1}, {"filter": 2**32}, {"filter": 256.0},
    {"reverse": "yes"}, {"reverse": []}, {"reverse": b""},
])
def test_integer_and_bool_parameters_refuse(chain, kwargs):
    engine, _ = chain
    with pytest.raises(TypeError, match=r"^query\(\): incompatible function arguments"):
        engine.query("caller", **kwargs)


def test_none_for_reverse_is_false_and_one_is_true(chain):
    engine, _ = chain
    calls = qel.relation_bit(qel.Calls)
    forward = engine.query("helper", 1, calls, None)
    backward = engine.query("helper", 1, calls, 1)
    assert forward.related == [] and backward.related == ["caller"]


@pytest.mark.parametrize("paths", [
    lambda p: (p,), lambda p: [p.encode()], lambda p: (bytearray(p.encode()),),
])
def test_path_lists_accept_sequences_of_strings(tmp_path, engine, paths):
    path = str(tmp_path / "one.c")
    with open(path, "w") as f:
        f.write("int one(void) { return 1; }\n")
    assert engine.index_files(paths(path)) == 1
    assert [entry.file_path for entry in engine.lookup("one")] == [path]


@pytest.mark.parametrize("paths", [
    "a.c", b"a.c", None, {"a.c"}, iter(["a.c"]), (p for p in ["a.c"]), ["a.c", 3], ["a.c", None],
])
def test_path_lists_refuse(engine, paths):
    with pytest.raises(TypeError, match=r"^index_files\(\): incompatible function arguments"):
        engine.index_files(paths)
    assert engine.symbol_count() == 0


def test_incompatible_arguments_message(engine):
    with pytest.raises(TypeError) as caught:
        engine.search_symbols("x", 1.5, limit=3)
    message = str(caught.value)
    assert message.startswith(
        "search_symbols(): incompatible function arguments. The following argument types "
        "are supported:\n"
        "    1. (self: qel.Engine, prefix: str, limit: int = 20) -> str\n\n"
        "Invoked with: <qel.Engine object at 0x")
    assert re.search(r">, 'x', 1\.5; kwargs: limit=3$", message)


def test_incompatible_constructor_message():
    with pytest.raises(TypeError) as caught:
        qel.Engine(1)
    assert str(caught.value) == (
        "__init__(): incompatible constructor arguments. The following argument types are "
        "supported:\n    1. qel.Engine()\n\nInvoked with: 1")


@pytest.mark.parametrize("call", [
    lambda e: e.query(),
    lambda e: e.query("x", 1, 0, False, 5),
    lambda e: e.query("x", depth=1),
    lambda e: e.lookup(),
])
def test_missing_extra_and_unknown_arguments(engine, call):
    with pytest.raises(TypeError, match=r"incompatible function arguments"):
        call(engine)
