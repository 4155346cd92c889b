"""The Engine class: signatures and defaults, lifecycle and context manager,
subclassing, failures that leave the engine usable."""

import gc
import json
import re
import weakref

import pytest

import qel
from conftest import CHAIN_C, write

DOCS = [
    ("__init__", "__init__(self: qel.Engine) -> None", None),
    ("initialize", "initialize(self: qel.Engine) -> None",
     "Initialize engine (must be the first call)"),
    ("release", "release(self: qel.Engine) -> None", "Release engine resources"),
    ("index_files", "index_files(self: qel.Engine, file_paths: list[str]) -> int",
     "Parse file list and build symbol index. Returns number of processed files."),
    ("reindex_files", "reindex_files(self: qel.Engine, file_paths: list[str]) -> int",
     "Remove and re-parse specific files (incremental update)"),
    ("remove_files", "remove_files(self: qel.Engine, file_paths: list[str]) -> None",
     "Remove symbols/edges for specific files"),
    ("set_preprocess_config",
     "set_preprocess_config(self: qel.Engine, config: qel.PreprocessConfig) -> None",
     "C preprocessor config (gcc -E)"),
    ("query", "query(self: qel.Engine, name: str, bfs_depth: int = 2, filter: int = 0, "
              "reverse: bool = False) -> qel.QueryResult", "BFS graph traversal by symbol name"),
    ("lookup", "lookup(self: qel.Engine, name: str) -> list[qel.SymbolEntry]",
     "Direct lookup by symbol name"),
    ("symbol_count", "symbol_count(self: qel.Engine) -> int", "Total number of indexed symbols"),
    ("pincer_extract", "pincer_extract(file_path: str, start_line: int, end_line: int, "
                       "target_name: str, radius: int = 7) -> qel.SnippetResult",
     "Extract ±radius lines around target call site from file"),
    ("get_file_tree", "get_file_tree(self: qel.Engine) -> str", "List of indexed files (JSON)"),
    ("get_file_symbols", "get_file_symbols(self: qel.Engine, path: str) -> str",
     "Symbol list for a specific file (JSON)"),
    ("search_symbols", "search_symbols(self: qel.Engine, prefix: str, limit: int = 20) -> str",
     "Search symbols by name prefix/substring (JSON)"),
    ("__enter__", "__enter__(self: qel.Engine) -> qel.Engine", None),
    ("__exit__", "__exit__(self: qel.Engine, arg0: object, arg1: object, arg2: object) -> None",
     None),
]


@pytest.mark.parametrize("name, signature, doc", DOCS)
def test_signature_lines_and_docstrings(name, signature, doc):
    expected = signature + "\n" + ("" if doc is None else f"\n{doc}\n")
    assert getattr(qel.Engine, name).__doc__ == expected


def test_members_are_registered_in_order():
    names = [name for name in vars(qel.Engine) if name in {n for n, _, _ in DOCS}]
    assert names == [n for n, _, _ in DOCS]


def test_smart_query_default_shows_the_one_default_object():
    signature = qel.Engine.smart_query.__doc__.splitlines()
    assert re.fullmatch(r"smart_query\(self: qel\.Engine, name: str, density_config: "
                        r"qel\.DensityConfig = <qel\.DensityConfig object at 0x[0-9a-f]+>\) "
                        r"-> qel\.SmartQueryResult", signature[0])
    assert signature[1:] == ["", "Density evaluation + auto-expansion smart query"]


def test_pincer_extract_is_static():
    assert isinstance(vars(qel.Engine)["pincer_extract"], staticmethod)


def test_query_defaults_are_depth_2_all_relations_forward(chain):
    engine, _ = chain
    by_default = engine.query("top")
    explicit = engine.query("top", 2, 0, False)
    assert by_default.related == explicit.related
    assert [(r.name, r.depth) for r in by_default.related_symbols
            if r.name in ("caller", "helper")] == [("caller", 1), ("helper", 2)]
    assert engine.query("top", 1).related.count("helper") == 0


def test_every_named_parameter_works_by_keyword(chain):
    engine, path = chain
    calls = qel.relation_bit(qel.Calls)
    assert engine.query(name="helper", bfs_depth=1, filter=calls, reverse=True).related == [
        "caller"]
    assert engine.lookup(name="caller")[0].start_line == 5
    assert json.loads(engine.search_symbols(prefix="help", limit=1))[0]["name"] == "helper"
    assert json.loads(engine.get_file_symbols(path=path))
    assert engine.smart_query(name="caller", density_config=qel.DensityConfig()) is not None
    snippet = qel.Engine.pincer_extract(file_path=path, start_line=1, end_line=2,
                                        target_name="x", radius=0)
    assert snippet.code == "int helper(int x) {\n  return x + 1;"
    assert engine.reindex_files(file_paths=[path]) == 1
    engine.remove_files(file_paths=[path])
    assert engine.lookup("helper") == []
    engine.set_preprocess_config(config=qel.PreprocessConfig())


def test_smart_query_default_equals_default_config(chain):
    engine, _ = chain
    implicit = engine.smart_query("caller")
    explicit = engine.smart_query("caller", qel.DensityConfig.default_config())
    fields = ("weighted_score", "edge_type_count", "sufficient", "expansions_used")
    assert [getattr(implicit.density, f) for f in fields] == [
        getattr(explicit.density, f) for f in fields]
    assert implicit.density.weighted_score > 0.0
    zero = engine.smart_query("caller", qel.DensityConfig())
    assert zero.density.weighted_score == 0.0 and zero.density.sufficient is False
    assert zero.density.edge_type_count == implicit.density.edge_type_count


@pytest.mark.parametrize("call", [
    lambda e: e.smart_query("caller", None),
    lambda e: e.smart_query("caller", qel.PreprocessConfig()),
    lambda e: e.set_preprocess_config(None),
    lambda e: e.set_preprocess_config(qel.DensityConfig()),
])
def test_none_or_wrong_record_is_refused(engine, call):
    with pytest.raises(TypeError, match=r"incompatible function arguments"):
        call(engine)


def test_records_of_python_subclasses_are_accepted(chain):
    class MyDensity(qel.DensityConfig):
        pass

    engine, _ = chain
    config = MyDensity()
    config.score_threshold = -1.0
    config.min_edge_types = 0
    assert engine.smart_query("caller", config).density.sufficient is True


def test_pincer_extract_without_engine_uses_radius_7(tmp_path):
    lines = [f"line{i};" for i in range(1, 41)]
    lines[19] = "target();"
    path = write(tmp_path, "long.c", "\n".join(lines) + "\n")
    snippet = qel.Engine.pincer_extract(path, 1, 40, "target")
    assert snippet.pincer_applied is True
    assert snippet.code == "// ...\n" + "\n".join(lines[12:27]) + "\n// ..."
    assert qel.Engine().pincer_extract(path, 1, 40, "target", 7).code == snippet.code


def test_pincer_extract_missing_file_echoes_arguments(tmp_path):
    snippet = qel.Engine.pincer_extract(str(tmp_path / "missing.c"), 3, 9, "f")
    assert (snippet.file_path, snippet.start_line, snippet.end_line) == (
        str(tmp_path / "missing.c"), 3, 9)
    assert (snippet.code, snippet.pincer_applied) == ("", False)


def test_enter_returns_self_and_with_binds_the_new_object():
    engine = qel.Engine()
    assert engine.__enter__() is engine
    assert engine.__exit__(None, None, None) is None
    with qel.Engine() as bound:
        assert type(bound) is qel.Engine


def test_with_block_initialises_and_releases(tmp_path):
    inside = write(tmp_path, "inside.c", "int inside(void) { return 0; }\n")
    after = write(tmp_path, "after.c", "int after(void) { return 0; }\n")
    with qel.Engine() as engine:
        engine.set_preprocess_config(qel.PreprocessConfig())
        engine.index_files([inside])
        assert [e.kind for e in engine.lookup("inside")] == ["FunctionNode"]
    # Released: the graph stays, but the handler tables are empty.
    engine.index_files([after])
    assert engine.lookup("after") == []
    assert engine.lookup(after)[0].kind == "FileNode"
    assert [e.kind for e in engine.lookup("inside")] == ["FunctionNode"]


def test_with_block_releases_and_propagates_exceptions(tmp_path):
    path = write(tmp_path, "late.c", "int late(void) { return 0; }\n")
    with pytest.raises(KeyError, match="boom"):
        with qel.Engine() as engine:
            raise KeyError("boom")
    engine.index_files([path])
    assert engine.lookup("late") == []


@pytest.mark.parametrize("args, kwargs", [
    ((), {}), ((None,), {}), ((None, None), {}), ((None, None, None, None), {}),
    ((None, None), {"arg2": None}), ((), {"arg0": None, "arg1": None, "arg2": None}),
    ((None, None, None), {"traceback": None}),
])
def test_exit_takes_exactly_three_positional_arguments(args, kwargs):
    with pytest.raises(TypeError, match=r"^__exit__\(\): incompatible function arguments"):
        qel.Engine().__exit__(*args, **kwargs)


def test_exit_accepts_objects_of_any_type():
    assert qel.Engine().__exit__(1, "two", [3]) is None


def test_index_before_initialize_yields_only_file_symbols(tmp_path):
    path = write(tmp_path, "early.c", "int early(void) { return 0; }\n")
    engine = qel.Engine()
    assert engine.index_files([path]) == 1
    assert engine.symbol_count() == 1
    assert engine.lookup("early") == []


def test_init_again_keeps_the_engine(chain):
    engine, _ = chain
    count = engine.symbol_count()
    assert engine.__init__() is None
    assert engine.symbol_count() == count


def test_subclass_must_call_base_init():
    class Skips(qel.Engine):
        def __init__(self):
            pass

    class Calls(qel.Engine):
        def __init__(self):
            super().__init__()
            self_count = self.symbol_count()
            assert self_count == 0

    with pytest.raises(TypeError) as caught:
        Skips()
    assert str(caught.value) == "qel.Engine.__init__() must be called when overriding __init__"
    assert Calls().symbol_count() == 0


def test_results_outlive_release_and_the_engine(tmp_path):
    # Built here rather than by a fixture, which would keep the engine alive.
    path = write(tmp_path, "chain.c", CHAIN_C)
    engine = qel.Engine()
    engine.initialize()
    engine.set_preprocess_config(qel.PreprocessConfig())
    engine.index_files([path])
    entries = engine.lookup("helper")
    result = engine.query("caller")
    smart = engine.smart_query("caller")
    watcher = weakref.ref(engine)
    engine.release()
    del engine
    gc.collect()
    assert watcher() is None
    assert repr(entries[0]) == f"<SymbolEntry FunctionNode helper @ {path}:1>"
    assert "helper" in result.related
    assert smart.data.symbols[0].name == "caller"


def test_lookup_twice_gives_distinct_equal_records(chain):
    engine, _ = chain
    first, second = engine.lookup("helper"), engine.lookup("helper")
    assert first is not second and first[0] is not second[0]
    assert repr(first[0]) == repr(second[0])


def test_queries_after_release_answer_as_before(chain):
    engine, _ = chain
    before = engine.query("top").related
    engine.release()
    assert engine.query("top").related == before


def test_initialize_twice_and_release_twice(chain):
    engine, _ = chain
    assert engine.initialize() is None
    assert engine.initialize() is None
    assert engine.release() is None
    assert engine.release() is None

