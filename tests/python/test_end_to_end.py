"""Real files of every supported language, indexed and queried through the module."""

import json
import shutil

import pytest

import qel
from conftest import write

CALLS = qel.relation_bit(qel.Calls)

# Each source declares a type, a function work and a function or method run that calls
# work: (file name, source, type name, its kind label, line of work, line of run, parent
# of run).
LANGUAGES = {
    "c": ("shapes.c", """
        struct Shape { int x; };
        static int work(int a) { return a * 2; }
        int run(void) { return work(1); }
        """, "Shape", "ClassNode", 2, 3, ""),
    "cpp": ("shapes.cpp", """
        int work(int a) { return a * 2; }
        class Shape {
         public:
          int run() { return work(1); }
        };
        """, "Shape", "ClassNode", 1, 4, "Shape"),
    "python": ("shapes.py", """
        def work(a):
            return a * 2

        class Shape:
            def run(self):
                return work(1)
        """, "Shape", "ClassNode", 1, 5, "Shape"),
    "java": ("Shape.java", """
        class Shape {
            int work(int a) { return a * 2; }
            int run() { return work(1); }
        }
        """, "Shape", "ClassNode", 2, 3, "Shape"),
    "csharp": ("Shape.cs", """
        class Shape {
            int work(int a) { return a * 2; }
            int run() { return work(1); }
        }
        """, "Shape", "ClassNode", 2, 3, "Shape"),
    "go": ("shape.go", """
        package main

        type Shape struct{ x int }

        func work(a int) int { return a * 2 }

        func (s *Shape) run() int { return work(1) }
        """, "Shape", "ClassNode", 5, 7, "Shape"),
    "javascript": ("shape.js", """
        function work(a) { return a * 2; }
        class Shape {
          run() { return work(1); }
        }
        """, "Shape", "ClassNode", 1, 3, "Shape"),
    "typescript": ("shape.ts", """
        interface Named { name: string; }
        function work(a: number): number { return a * 2; }
        class Shape implements Named {
          name = "s";
          run(): number { return work(1); }
        }
        """, "Named", "InterfaceNode", 2, 5, "Shape"),
    "tsx": ("shape.tsx", """
        function work(a: number): number { return a * 2; }
        class Shape {
          run(): number { return work(1); }
        }
        """, "Shape", "ClassNode", 1, 3, "Shape"),
    "rust": ("shape.rs", """
        struct Shape { x: i32 }
        fn work(a: i32) -> i32 { a * 2 }
        impl Shape {
            fn run(&self) -> i32 { work(1) }
        }
        """, "Shape", "ClassNode", 2, 4, "Shape"),
}


@pytest.mark.parametrize("language", list(LANGUAGES))
def test_language_end_to_end(tmp_path, engine, language):
    name, source, type_name, type_kind, work_line, run_line, run_parent = LANGUAGES[language]
    path = write(tmp_path, name, source)
    assert engine.index_files([path]) == 1

    [work] = engine.lookup("work")
    assert (work.kind, work.file_path, work.start_line) == ("FunctionNode", path, work_line)
    [run] = engine.lookup("run")
    assert (run.kind, run.start_line, run.parent_class) == ("FunctionNode", run_line, run_parent)
    assert [e.kind for e in engine.lookup(type_name)] == [type_kind]
    assert [e.kind for e in engine.lookup(path)] == ["FileNode"]

    forward = engine.query("run", 1, CALLS)
    assert forward.related == ["work"]
    assert [(r.name, r.relation, r.depth) for r in forward.related_symbols] == [
        ("work", qel.Calls, 1)]
    backward = engine.query("work", 1, CALLS, True)
    assert backward.related == ["run"]
    assert [(r.name, r.relation, r.start_line) for r in backward.related_symbols] == [
        ("run", qel.CalledBy, run_line)]
    # Only reverse-kind bits: no stored edge carries them.
    assert engine.query("work", 3, qel.relation_bit(qel.CalledBy), True).related == []


def test_unsupported_and_missing_files(tmp_path, engine):
    text = write(tmp_path, "notes.txt", "int f(void) { return 0; }\n")
    missing = str(tmp_path / "missing.c")
    assert engine.index_files([text]) == 0
    engine.index_files([missing])
    assert engine.lookup("f") == []
    assert engine.lookup(text) == []


def compact(value):
    return json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False)


def test_graph_lifecycle(tmp_path, engine):
    a = write(tmp_path, "src/b.py", """
        def alpha():
            return beta()

        def beta():
            return 1
        """)
    b = write(tmp_path, "src/a.c", "int gamma(void) { return 0; }\n")
    assert engine.symbol_count() == 0
    assert engine.get_file_tree() == engine.get_file_symbols("x") == "[]"
    assert engine.index_files((a, b)) == 2
    count = engine.symbol_count()
    assert count == 2 + 3

    assert engine.get_file_tree() == compact([{"name": "b.py", "path": a},
                                              {"name": "a.c", "path": b}])
    assert engine.get_file_symbols(a) == compact([
        {"kind": "FileNode", "line": 0, "name": a},
        {"kind": "FunctionNode", "line": 1, "name": "alpha"},
        {"kind": "FunctionNode", "line": 4, "name": "beta"}])
    assert engine.get_file_symbols("a.c") == compact([
        {"kind": "FileNode", "line": 0, "name": b},
        {"kind": "FunctionNode", "line": 1, "name": "gamma"}])
    hits = json.loads(engine.search_symbols("ALP"))
    assert hits == [{"file": a, "kind": "FunctionNode", "line": 1, "name": "alpha"}]
    assert json.loads(engine.search_symbols("a", limit=2))[:2] == json.loads(
        engine.search_symbols("a", 2))
    assert len(json.loads(engine.search_symbols("a", 2))) == 2
    assert engine.search_symbols("a", 0) == "[]"

    # Indexing the same path again adds a second copy.
    assert engine.index_files([b]) == 1
    assert engine.symbol_count() == count + 2
    assert len(engine.lookup("gamma")) == 2

    # Re-indexing replaces both copies with the file's new content.
    write(tmp_path, "src/a.c", "int delta(void) { return gamma(); }\n")
    assert engine.reindex_files([b]) == 1
    assert engine.lookup("gamma") == []
    assert [e.start_line for e in engine.lookup("delta")] == [1]
    assert engine.query("delta", 1, CALLS).related == ["gamma"]
    assert engine.symbol_count() == count

    engine.remove_files([a])
    assert engine.lookup("alpha") == []
    assert engine.symbol_count() == 2
    assert engine.get_file_tree() == compact([{"name": "a.c", "path": b}])
    assert json.loads(engine.search_symbols("alp")) == []


def test_smart_query_scores_a_function(tmp_path, engine):
    path = write(tmp_path, "smart.c", """
        int leaf_one(int a) {
          int b = a;
          int c = b;
          int d = c;
          return d;
        }
        int leaf_two(int a) {
          int b = a;
          int c = b;
          int d = c;
          return d;
        }
        int hub(int a) {
          int x = leaf_one(a);
          int y = leaf_two(x);
          return x + y;
        }
        int root(int a) {
          int b = a;
          int c = b;
          int d = c;
          return hub(d);
        }
        """)
    engine.index_files([path])
    smart = engine.smart_query("hub")
    assert [s.name for s in smart.data.symbols] == ["hub"]
    pairs = [(r.name, r.relation) for r in smart.data.related_symbols]
    assert ("leaf_one", qel.Calls) in pairs and ("leaf_two", qel.Calls) in pairs
    assert ("root", qel.CalledBy) in pairs
    # Two callees (3.0 each) and one caller (2.0) at least; Calls and CalledBy kinds.
    assert smart.density.weighted_score >= 8.0
    assert smart.density.edge_type_count >= 2
    assert smart.density.sufficient is True

    unknown = engine.smart_query("no_such_name")
    assert (unknown.data.symbols, unknown.data.related, unknown.data.related_symbols) == (
        [], [], [])
    assert (unknown.density.weighted_score, unknown.density.edge_type_count,
            unknown.density.sufficient) == (0.0, 0, False)


def test_pincer_extract_around_call_sites(tmp_path, chain):
    engine, _ = chain
    body = ["void big(void) {"] + [f"  step{i}();" for i in range(1, 39)] + ["}"]
    body[10] = "  target(1);"
    path = write(tmp_path, "big.c", "\n".join(body) + "\n")
    engine.index_files([path])
    [big] = engine.lookup("big")
    snippet = engine.pincer_extract(path, big.start_line, big.end_line, "target", 2)
    assert snippet.pincer_applied is True
    assert snippet.code == "// ...\n" + "\n".join(body[8:13]) + "\n// ..."
    whole = engine.pincer_extract(path, 1, 3, "target")
    assert whole.code == "\n".join(body[:3]) and whole.pincer_applied is False


def test_preprocessor_settings_are_copied_into_the_engine(tmp_path, monkeypatch):
    if not (shutil.which("gcc") or shutil.which("clang")):
        pytest.skip("no C compiler on the search path")
    # Private batch files: nothing of this test is left in the shared temporary directory.
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    path = write(tmp_path, "feature.c", """
        #ifdef FEATURE
        int feature_on(void) { return 1; }
        #else
        int feature_off(void) { return 0; }
        #endif
        int always(void) { return 2; }
        """)
    with qel.Engine() as engine:
        config = qel.PreprocessConfig()
        config.enabled = True
        config.defines = ["FEATURE"]
        engine.set_preprocess_config(config)
        config.defines = []  # not passed again: the engine keeps its copy
        engine.index_files([path])
        assert [e.start_line for e in engine.lookup("feature_on")] == [2]
        assert engine.lookup("feature_off") == []
        assert [e.start_line for e in engine.lookup("always")] == [6]

        engine.set_preprocess_config(config)
        engine.reindex_files([path])
        assert engine.lookup("feature_on") == []
        assert [e.start_line for e in engine.lookup("feature_off")] == [4]
