"""Result records: read-only attributes, views that keep their parent alive, identity
of live views, representations, text that is not UTF-8."""

import gc
import os
import struct
import weakref

import pytest

import qel
from conftest import write

RESULT_CLASSES = ["SymbolEntry", "RelatedSymbol", "QueryResult", "DensityResult",
                  "SmartQueryResult", "SnippetResult"]


@pytest.mark.parametrize("name", RESULT_CLASSES)
def test_no_constructor(name):
    cls = getattr(qel, name)
    for args, kwargs in [((), {}), ((1,), {}), ((), {"name": "x"})]:
        with pytest.raises(TypeError) as caught:
            cls(*args, **kwargs)
        assert str(caught.value) == f"qel.{name}: No constructor defined!"


def _samples(engine, path):
    result = engine.query("caller", 1, qel.relation_bit(qel.Calls))
    smart = engine.smart_query("caller")
    return {
        "SymbolEntry": (result.symbols[0], ["kind", "name", "parent_class", "file_path",
                                            "start_line", "end_line", "signature"]),
        "RelatedSymbol": (result.related_symbols[0], ["name", "kind", "file_path",
                                                      "start_line", "end_line", "signature",
                                                      "relation", "depth"]),
        "QueryResult": (result, ["symbols", "related", "related_symbols"]),
        "DensityResult": (smart.density, ["weighted_score", "edge_type_count", "sufficient",
                                          "expansions_used"]),
        "SmartQueryResult": (smart, ["data", "density"]),
        "SnippetResult": (qel.Engine.pincer_extract(path, 1, 3, "x"),
                          ["file_path", "start_line", "end_line", "code", "pincer_applied"]),
    }


@pytest.mark.parametrize("name", RESULT_CLASSES)
def test_attributes_are_read_only(chain, name):
    engine, path = chain
    obj, fields = _samples(engine, path)[name]
    cls = getattr(qel, name)
    assert [f for f in vars(cls) if isinstance(vars(cls)[f], property)] == fields
    for field in fields:
        before = repr(getattr(obj, field))
        with pytest.raises(AttributeError):
            setattr(obj, field, getattr(obj, field))
        with pytest.raises(AttributeError):
            delattr(obj, field)
        assert repr(getattr(obj, field)) == before
    with pytest.raises(AttributeError):
        obj.extra = 1


def test_symbol_entry_fields(chain):
    engine, path = chain
    [entry] = engine.lookup("caller")
    assert (entry.kind, entry.name, entry.parent_class, entry.file_path) == (
        "FunctionNode", "caller", "", path)
    assert (entry.start_line, entry.end_line) == (5, 7)
    assert entry.signature.startswith("int caller(int y)")
    assert not hasattr(entry, "extras")


def test_related_symbol_fields_and_relation_view(chain):
    engine, path = chain
    result = engine.query("helper", 1, qel.relation_bit(qel.Calls), True)
    [related] = result.related_symbols
    assert (related.name, related.kind, related.file_path, related.depth) == (
        "caller", "FunctionNode", path, 1)
    assert (related.start_line, related.end_line) == (5, 7)
    relation = related.relation
    assert relation == qel.RelationKind.CalledBy and relation is not qel.CalledBy
    assert type(relation) is qel.RelationKind
    assert related.relation is relation


def test_reprs(chain):
    engine, path = chain
    [entry] = engine.lookup("helper")
    assert repr(entry) == str(entry) == f"<SymbolEntry FunctionNode helper @ {path}:1>"
    [file_entry] = engine.lookup(path)
    assert repr(file_entry) == f"<SymbolEntry FileNode {path} @ {path}:0>"
    deep = engine.query("top", 2, qel.relation_bit(qel.Calls))
    assert [repr(r) for r in deep.related_symbols] == [
        "<RelatedSymbol FunctionNode caller depth=1>",
        "<RelatedSymbol FunctionNode helper depth=2>"]
    assert str(deep.related_symbols[1]) == "<RelatedSymbol FunctionNode helper depth=2>"


def test_other_results_have_default_repr(chain):
    engine, path = chain
    for obj, _ in _samples(engine, path).values():
        name = type(obj).__name__
        if name not in ("SymbolEntry", "RelatedSymbol"):
            assert repr(obj).startswith(f"<qel.{name} object at 0x")


def test_lists_are_new_on_every_read_and_elements_stay_identical(chain):
    engine, _ = chain
    result = engine.query("caller")
    for field in ("symbols", "related", "related_symbols"):
        first, second = getattr(result, field), getattr(result, field)
        assert first is not second
        assert len(first) == len(second) > 0
        first.clear()
        assert len(getattr(result, field)) == len(second)
    symbols = result.symbols
    assert result.symbols[0] is symbols[0]
    related = result.related_symbols
    assert all(a is b for a, b in zip(result.related_symbols, related))


def test_view_identity_ends_with_the_last_view(chain):
    engine, _ = chain
    result = engine.query("caller")
    watcher = weakref.ref(result.symbols[0])
    gc.collect()
    assert watcher() is None
    assert result.symbols[0].name == "caller"


def test_element_view_keeps_query_result_alive(chain):
    engine, _ = chain
    result = engine.query("caller")
    parent = weakref.ref(result)
    entry = result.symbols[0]
    related = result.related_symbols[0]
    del result
    gc.collect()
    assert parent() is not None
    assert entry.name == "caller" and related.depth == 1
    del entry, related
    gc.collect()
    assert parent() is None


def test_data_view_keeps_smart_result_alive_and_chains(chain):
    engine, _ = chain
    smart = engine.smart_query("caller")
    parent = weakref.ref(smart)
    data = smart.data
    assert smart.data is data and smart.density is smart.density
    entry = data.symbols[0]
    del smart, data
    gc.collect()
    assert parent() is not None
    assert entry.name == "caller"
    del entry
    gc.collect()
    assert parent() is None


def test_relation_view_keeps_its_related_symbol_alive(chain):
    engine, _ = chain
    relation = engine.query("caller", 1, qel.relation_bit(qel.Calls)).related_symbols[0].relation
    gc.collect()
    assert relation == qel.Calls and relation.name == "Calls"


def test_lookup_entries_are_owners(chain):
    engine, _ = chain
    entry = engine.lookup("helper")[0]
    later = engine.query("helper").symbols[0]
    assert later is not entry and repr(later) == repr(entry)


def test_results_are_snapshots(chain):
    engine, path = chain
    result = engine.query("caller")
    entries = engine.lookup("caller")
    engine.remove_files([path])
    assert engine.lookup("caller") == []
    assert result.symbols[0].name == "caller" and entries[0].start_line == 5


def test_weighted_score_is_single_precision_widened(chain):
    engine, _ = chain
    density = engine.smart_query("caller").density
    score = density.weighted_score
    assert type(score) is float and score > 0.0
    assert struct.unpack("f", struct.pack("f", score))[0] == score
    assert type(density.sufficient) is bool
    assert type(density.edge_type_count) is int and type(density.expansions_used) is int


def test_invalid_utf8_in_snippet_code(tmp_path):
    path = write(tmp_path, "latin.c", b"int caf\xe9(void);\nint x;\n")
    snippet = qel.Engine.pincer_extract(path, 1, 2, "x")
    with pytest.raises(UnicodeDecodeError):
        snippet.code
    assert (snippet.file_path, snippet.start_line, snippet.end_line, snippet.pincer_applied) == (
        path, 1, 2, False)


def test_invalid_utf8_in_names_and_signatures(tmp_path, engine):
    path = write(tmp_path, "bytes.c",
                 b"int helper(void) { return 0; }\n"
                 b"int odd(int a /* \xff */) { return helper(); }\n")
    engine.index_files([path])
    [entry] = engine.lookup("odd")
    assert entry.signature == "int odd(int a /* \ufffd */)"
    assert entry.name == "odd" and entry.start_line == 2
    [related] = engine.query("helper", 1, 0, True).related_symbols
    assert (related.name, related.signature) == ("odd", entry.signature)


def test_invalid_utf8_in_paths_and_reprs(tmp_path, engine):
    path = os.fsencode(tmp_path) + b"/n\xff.c"
    with open(path, "wb") as f:
        f.write(b"int named(void) { return 0; }\n")
    engine.index_files([path])
    [entry] = engine.lookup("named")
    assert entry.file_path == os.fsdecode(path)
    # A representation shows the bytes, so that it always prints.
    shown = os.fsencode(tmp_path).decode("utf-8", "backslashreplace") + "/n\\xff.c"
    assert repr(entry) == str(entry) == f"<SymbolEntry FunctionNode named @ {shown}:1>"
    # A File symbol's name is its path.
    [file_entry] = engine.lookup(path)
    assert file_entry.name == file_entry.file_path == os.fsdecode(path)


def test_invalid_utf8_in_names(tmp_path, engine):
    path = write(tmp_path, "inc.c", b'#include "caf\xe9.h"\nint x;\n')
    engine.index_files([path])
    [entry] = engine.lookup(b"caf\xe9.h")
    assert entry.name == "caf\ufffd.h"
    assert repr(entry) == f"<SymbolEntry IncludeNode caf\\xe9.h @ {path}:1>"
    assert (entry.kind, entry.start_line, entry.file_path) == ("IncludeNode", 1, path)
    result = engine.query(path, 1, qel.relation_bit(qel.Includes))
    assert result.related == ["caf\ufffd.h"]
    [related] = result.related_symbols
    assert related.name == "caf\ufffd.h"
    assert repr(related) == "<RelatedSymbol IncludeNode caf\\xe9.h depth=1>"
    assert related.kind == "IncludeNode" and related.relation == qel.Includes
