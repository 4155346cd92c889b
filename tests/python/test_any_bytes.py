"""File names and source text in any bytes: paths cross as os.fsencode and os.fsdecode
make them, other text that is not UTF-8 reads with U+FFFD per invalid sequence in records
and JSON alike, and a path holding a NUL never opens a file."""

import json
import os
import random
import shutil

import pytest

import qel
from conftest import write

SOURCE = b"def probe():\n    return helper()\n\n\ndef helper():\n    pass\n"

# The file's name on disk, and whether index_files is given it as str or as bytes.
NAMES = [
    ("latin-1", b"caf\xe9.py", bytes),
    ("lone continuation byte", b"a\x80b.py", bytes),
    ("overlong encoding", b"\xc0\xaf.py", bytes),
    ("surrogate escape as str", b"s\xff\xfe.py", str),
    ("beyond the BMP", "\U0001f600.py".encode(), str),
]


@pytest.mark.parametrize("name, given_as", [n[1:] for n in NAMES], ids=[n[0] for n in NAMES])
def test_a_file_named_in_any_bytes(tmp_path, engine, name, given_as):
    raw = os.fsencode(tmp_path) + b"/" + name
    with open(raw, "wb") as f:
        f.write(SOURCE)
    path = os.fsdecode(raw)
    # A clean file beside it: one odd name must not spoil the answers about the others.
    clean = write(tmp_path, "clean.py", "def other():\n    pass\n")
    assert engine.index_files([path if given_as is str else raw, clean]) == 2

    [probe] = engine.lookup("probe")
    assert probe.file_path == path
    with open(probe.file_path, "rb") as f:
        assert f.read() == SOURCE
    assert repr(probe) == \
        f"<SymbolEntry FunctionNode probe @ {raw.decode('utf-8', 'backslashreplace')}:1>"
    [caller] = engine.query("helper", 1, qel.relation_bit(qel.Calls), True).related_symbols
    assert (caller.name, caller.file_path) == ("probe", path)
    assert [(s.name, s.file_path) for s in engine.smart_query("probe").data.symbols] == \
        [("probe", path)]
    # The File symbol's name is its path, and the path finds it.
    [file_symbol] = engine.lookup(probe.file_path)
    assert (file_symbol.kind, file_symbol.name, file_symbol.file_path) == ("FileNode", path, path)
    assert sorted(engine.query(path, 1, 0, True).related) == ["helper", "probe"]

    assert json.loads(engine.get_file_tree()) == [
        {"name": os.path.basename(path), "path": path},
        {"name": "clean.py", "path": clean}]
    assert json.loads(engine.get_file_symbols(probe.file_path)) == [
        {"kind": "FileNode", "line": 0, "name": path},
        {"kind": "FunctionNode", "line": 1, "name": "probe"},
        {"kind": "FunctionNode", "line": 5, "name": "helper"}]
    assert json.loads(engine.search_symbols("probe")) == [
        {"file": path, "kind": "FunctionNode", "line": 1, "name": "probe"}]
    snippet = qel.Engine.pincer_extract(probe.file_path, 1, 2, "helper")
    assert (snippet.file_path, snippet.code) == (path, "def probe():\n    return helper()")

    count = engine.symbol_count()
    assert engine.reindex_files([probe.file_path]) == 1
    assert engine.symbol_count() == count
    engine.remove_files([probe.file_path])
    assert engine.lookup("probe") == []
    assert [s["path"] for s in json.loads(engine.get_file_tree())] == [clean]


def test_a_path_with_a_nul_opens_no_file(tmp_path, engine):
    # The bytes before the NUL name files of their own, which must never be read.
    write(tmp_path, "a", SOURCE)
    real = write(tmp_path, "a.py", SOURCE)
    for cut in (str(tmp_path / "a") + "\0b.py", os.fsencode(real) + b"\0"):
        assert engine.index_files([cut]) == 0
        assert engine.reindex_files([cut]) == 0
        assert engine.symbol_count() == 0
        snippet = qel.Engine.pincer_extract(cut, 1, 2, "helper")
        assert (snippet.code, snippet.pincer_applied) == ("", False)

    assert engine.index_files([real]) == 1
    before = engine.get_file_symbols(real)
    engine.remove_files([real + "\0"])
    assert engine.reindex_files([real + "\0"]) == 0
    assert engine.get_file_symbols(real) == before
    assert engine.get_file_symbols(real + "\0") == "[]"
    assert len(engine.lookup("probe")) == 1


@pytest.mark.skipif(not (shutil.which("gcc") or shutil.which("clang")),
                    reason="no C compiler on the search path")
def test_an_include_path_with_a_nul_is_never_searched(tmp_path, monkeypatch):
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    write(tmp_path, "inc/only_here.h", "#define FROM_HEADER 1\n")
    # Parsed as written, a file declares both functions; preprocessed, only the first.
    source = write(tmp_path, "main.c", '#include "only_here.h"\n#if FROM_HEADER\n'
                   "int found(void) { return 0; }\n#else\nint missed(void) { return 1; }\n#endif\n")
    counts = []
    for include in (str(tmp_path / "inc"), str(tmp_path / "inc") + "\0x"):
        engine = qel.Engine()
        engine.initialize()
        config = qel.PreprocessConfig()
        config.enabled = True
        config.include_paths = [include]
        engine.set_preprocess_config(config)
        assert engine.index_files([source]) == 1
        counts.append(len(engine.lookup("missed")))
    assert counts == [0, 1]


def test_include_paths_cross_as_paths():
    config = qel.PreprocessConfig()
    paths = [os.fsdecode(b"/src/caf\xe9"), "/src/plain"]
    config.include_paths = [os.fsencode(paths[0]), paths[1]]
    assert config.include_paths == paths


# Each language's import and signature text, holding bytes that are not UTF-8.
LANGUAGES = [
    ("bytes.c", b'#include "caf\xe9.h"\nint ok(const char *s /* \xff */) { return 0; }\n',
     b"caf\xe9.h", b"int ok(const char *s /* \xff */)"),
    ("bytes.go", b'package p\n\nimport "caf\xe9"\n\nfunc ok(s string /* \xc0\xaf */) {}\n',
     b"caf\xe9", b"func ok(s string /* \xc0\xaf */)"),
    ("bytes.js", b'import d from "\xf0\x9f\x98";\nfunction ok(s = "\xed\xa0\x80") {}\n',
     b"\xf0\x9f\x98", b'function ok(s = "\xed\xa0\x80")'),
]


@pytest.mark.parametrize("file, source, name, signature", LANGUAGES, ids=[l[0] for l in LANGUAGES])
def test_names_and_signatures_in_any_bytes(tmp_path, engine, file, source, name, signature):
    path = write(tmp_path, file, source)
    assert engine.index_files([path]) == 1
    shown = name.decode("utf-8", "replace")
    [imported] = engine.lookup(name)
    assert (imported.kind, imported.name) == ("IncludeNode", shown)
    assert [s["name"] for s in json.loads(engine.get_file_symbols(path))
            if s["kind"] == "IncludeNode"] == [shown]
    assert shown in [s.name for s in engine.query(path, 1, 0).related_symbols]
    [ok] = engine.lookup("ok")
    assert ok.signature == signature.decode("utf-8", "replace")
    assert engine.query("ok", 1, 0, True).symbols[0].signature == ok.signature


def test_every_invalid_sequence_reads_as_python_decodes_it(tmp_path, engine):
    """Names of random bytes: the JSON views and the records give what
    bytes.decode("utf-8", "replace") gives, one U+FFFD per maximal invalid subpart."""
    rng = random.Random(28)
    pieces = [b"\x80", b"\xbf", b"\xc2", b"\xe0\xa0", b"\xe0\x80", b"\xed\xa0", b"\xf0\x90\x80",
              b"\xf4\x90", b"\xf5", b"\xff", "\u00e9".encode(), "\u20ac".encode(),
              "\U0001f642".encode(), b"x"]
    names = sorted({b"n" + b"".join(rng.choices(pieces, k=rng.randint(1, 6)))
                    for _ in range(300)})
    path = write(tmp_path, "many.c", b"".join(b'#include "' + n + b'"\n' for n in names))
    assert engine.index_files([path]) == 1
    expected = [n.decode("utf-8", "replace") for n in names]
    listed = json.loads(engine.get_file_symbols(path))[1:]
    assert [s["name"] for s in listed] == expected
    assert [engine.lookup(n)[0].name for n in names] == expected
    found = json.loads(engine.search_symbols("n", 2 * len(names)))
    assert sorted(s["name"] for s in found if s["kind"] == "IncludeNode") == sorted(expected)
