"""Hostile files through the Python API: garbage contents, huge and deeply nested
sources, paths that cannot be read or that name no regular file, links, and awkward
path names; each with the preprocessor off and, where it matters, on."""

import json
import os
import random
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import qel
from conftest import write

HAS_COMPILER = bool(shutil.which("gcc") or shutil.which("clang"))
EXTENSIONS = ["c", "cpp", "cs", "go", "java", "js", "py", "rs", "ts", "tsx"]


class Engine(qel.Engine):
    """An engine that remembers whether it preprocesses."""
    preprocessed = False


@pytest.fixture(params=["plain", "preprocessed"])
def any_engine(request, tmp_path, monkeypatch):
    """An initialised engine, once without and once with the C preprocessor. Batch files
    go to tmp_path, out of the shared temporary directory."""
    if request.param == "preprocessed" and not HAS_COMPILER:
        pytest.skip("no C compiler on the search path")
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    e = Engine()
    e.initialize()
    if request.param == "plain":
        e.set_preprocess_config(qel.PreprocessConfig())
    e.preprocessed = request.param == "preprocessed"
    yield e
    e.release()


def file_symbols(engine, path):
    return [(s["kind"], s["name"], s["line"]) for s in json.loads(engine.get_file_symbols(path))]


def assert_one_file_symbol(engine, path):
    files = [s for s in engine.lookup(path) if s.kind == "FileNode"]
    assert [(s.file_path, s.start_line, s.end_line) for s in files] == [(path, 0, 0)]


# Declares pre_<n> when preprocessed and plain_<n> as well when parsed as written (the
# parser reads both branches), so the symbols show which road the file took.
def marked_source(n):
    return (f"#ifdef __STDC__\nint pre_{n}(void) {{ return 0; }}\n#else\n"
            f"int plain_{n}(void) {{ return 1; }}\n#endif\nint both_{n}(void) {{ return 2; }}\n")


def assert_marked(engine, n, path, preprocessed):
    assert [(s.file_path, s.start_line) for s in engine.lookup(f"pre_{n}")] == [(path, 2)]
    assert [(s.file_path, s.start_line) for s in engine.lookup(f"both_{n}")] == [(path, 6)]
    assert len(engine.lookup(f"plain_{n}")) == (0 if preprocessed else 1)


def test_random_bytes_give_the_file_symbol_in_every_language(tmp_path, any_engine):
    rng = random.Random(10)
    paths = [write(tmp_path, f"noise.{ext}", rng.randbytes(8192)) for ext in EXTENSIONS]
    assert any_engine.index_files(paths) == len(paths)
    for path in paths:
        assert_one_file_symbol(any_engine, path)
    assert sorted(s["path"] for s in json.loads(any_engine.get_file_tree())) == sorted(paths)


GARBLED = [
    ("nul.c", b"int a(void) { return 0; }\n\x00\nint b(void) { return 1; }\n",
     {("FunctionNode", "a", 1), ("FunctionNode", "b", 3)}),
    ("nul.py", b"def a():\n    pass\n\x00\ndef b():\n    pass\n",
     {("FunctionNode", "a", 1), ("FunctionNode", "b", 4)}),
    ("latin1.c", b"/* caf\xe9 */\nint ok(void) { return 0; }\nconst char *s = \"\xff\xfe\";\n",
     {("FunctionNode", "ok", 2), ("VariableNode", "s", 3)}),
    ("latin1.py", b"# caf\xe9\ndef ok():\n    return '\xff'\n", {("FunctionNode", "ok", 2)}),
    ("overlong.go", b"package p\n// \xc0\xaf \xed\xa0\x80\nfunc ok() {}\n", {("FunctionNode", "ok", 3)}),
    ("broken_name.rs", b"fn caf\xe9() {}\nfn ok() {}\n", {("FunctionNode", "ok", 2)}),
    ("truncated.java", b"class A { void ok() {} void cut() { if (", {("FunctionNode", "ok", 1)}),
    ("unclosed.js", b"function ok() {}\nconst s = `never closed ${\n", {("FunctionNode", "ok", 1)}),
]


@pytest.mark.parametrize("name, data, expected", GARBLED, ids=[g[0] for g in GARBLED])
def test_garbled_text_keeps_the_valid_declarations(tmp_path, any_engine, name, data, expected):
    path = write(tmp_path, name, data)
    assert any_engine.index_files([path]) == 1
    symbols = file_symbols(any_engine, path)
    assert symbols[0] == ("FileNode", path, 0)
    assert expected <= set(symbols)


def test_invalid_utf8_in_a_name_shows_as_replacement_characters(tmp_path, engine):
    path = write(tmp_path, "inc.c", b'#include "caf\xe9.h"\nint ok(const char *s \xff) { return 0; }\n')
    assert engine.index_files([path]) == 1
    assert file_symbols(engine, path) == [("FileNode", path, 0), ("IncludeNode", "caf\ufffd.h", 1),
                                          ("FunctionNode", "ok", 2)]
    assert [s["name"] for s in json.loads(engine.search_symbols("caf"))] == ["caf\ufffd.h"]
    assert json.loads(engine.get_file_tree()) == [{"name": "inc.c", "path": path}]
    [ok] = engine.lookup("ok")
    assert (ok.name, ok.start_line, ok.file_path) == ("ok", 2, path)
    assert ok.signature == "int ok(const char *s \ufffd)"
    assert engine.symbol_count() == 3


def test_fifty_megabyte_source(tmp_path, any_engine):
    path = tmp_path / "generated.c"
    blob = "x" * 4000
    count = 0
    with open(path, "w") as f:
        while f.tell() < 50 * 2**20:
            f.write(f'static const char blob{count}[] = "{blob}";\n'
                    f"int get{count}(void) {{ return blob{count}[0]; }}\n")
            count += 1
    assert any_engine.index_files([str(path)]) == 1
    assert any_engine.symbol_count() == 1 + 2 * count
    last = count - 1
    assert [(s.kind, s.start_line) for s in any_engine.lookup(f"get{last}")] == \
        [("FunctionNode", 2 * count)]
    assert [(s.kind, s.start_line) for s in any_engine.lookup(f"blob{last}")] == \
        [("VariableNode", 2 * count - 1)]


DEPTH = 100_000
NESTED = {
    "c": (b"int f(void) " + b"{" * DEPTH + b"}" * DEPTH + b"\nint g(void) { return 0; }\n", 2),
    "cpp": (b"int x = " + b"(" * DEPTH + b"1" + b")" * DEPTH + b";\nint g() { return 0; }\n", 2),
    "py": (b"x = " + b"[" * DEPTH + b"]" * DEPTH + b"\ndef g():\n    pass\n", 2),
    "js": (b"var x = " + b"[" * DEPTH + b"]" * DEPTH + b";\nfunction g() {}\n", 2),
    "ts": (b"let x = " + b"(" * DEPTH + b"1" + b")" * DEPTH + b";\nfunction g() {}\n", 2),
    "tsx": (b"let x = " + b"[" * DEPTH + b"]" * DEPTH + b";\nfunction g() {}\n", 2),
    "rs": (b"fn f() " + b"{" * DEPTH + b"}" * DEPTH + b"\nfn g() {}\n", 2),
    "go": (b"package p\nfunc f() " + b"{" * DEPTH + b"}" * DEPTH + b"\nfunc g() {}\n", 3),
    "java": (b"class A {\nvoid f() " + b"{" * DEPTH + b"}" * DEPTH + b"\nvoid g() {}\n}\n", 3),
    "cs": (b"class A {\nvoid f() " + b"{" * DEPTH + b"}" * DEPTH + b"\nvoid g() {}\n}\n", 3),
}


@pytest.mark.parametrize("ext", sorted(NESTED))
def test_nesting_a_hundred_thousand_levels_deep(tmp_path, engine, ext):
    data, g_line = NESTED[ext]
    path = write(tmp_path, f"deep.{ext}", data)
    assert engine.index_files([path]) == 1
    assert_one_file_symbol(engine, path)
    assert [(s.kind, s.start_line) for s in engine.lookup("g")] == [("FunctionNode", g_line)]


@pytest.mark.skipif(not HAS_COMPILER, reason="no C compiler on the search path")
def test_deep_nesting_through_the_preprocessor(tmp_path, any_engine):
    data, g_line = NESTED["c"]
    path = write(tmp_path, "deep.c", data)
    assert any_engine.index_files([path]) == 1
    assert [(s.kind, s.start_line) for s in any_engine.lookup("g")] == [("FunctionNode", g_line)]


def unreadable_paths(root):
    """Paths with a source extension that name nothing readable as a regular file."""
    root = Path(root)
    deleted = write(root, "deleted.c", "int deleted(void) { return 0; }\n")
    os.unlink(deleted)  # listed, then gone before indexing
    (root / "folder.c").mkdir()
    (root / "dangling.c").symlink_to(root / "nowhere.c")
    (root / "loop.c").symlink_to(root / "loop.c")
    (root / "to_folder.cpp").symlink_to(root / "folder.c")
    # Opens as a regular file, but reading it at offset 0 fails (EIO), even for root.
    (root / "memory.c").symlink_to("/proc/self/mem")
    (root / "device.c").symlink_to("/dev/null")
    too_long = str(root / ("n" * 300 + ".c"))  # a name no file system takes
    return [deleted, str(root / "folder.c"), str(root / "dangling.c"), str(root / "loop.c"),
            str(root / "to_folder.cpp"), str(root / "memory.c"), str(root / "device.c"),
            too_long]


def test_paths_that_cannot_be_read_are_skipped(tmp_path, any_engine):
    bad = unreadable_paths(tmp_path)
    # Enough good files that every worker range, and so every batch, also holds bad ones.
    good = [write(tmp_path, f"good{i}.c", marked_source(i))
            for i in range(max(len(bad), 3 * (os.cpu_count() or 1)))]
    paths = [p for pair in zip(bad, good) for p in pair] + good[len(bad):]
    assert any_engine.index_files(paths) == len(good)
    assert [s["path"] for s in json.loads(any_engine.get_file_tree())] == good
    for i, path in enumerate(good):
        assert_marked(any_engine, i, path, any_engine.preprocessed)
    # Queries and listings name no symbol of a skipped path.
    assert all(any_engine.lookup(path) == [] for path in bad)


UNREADABLE_SCRIPT = r"""
import json, sys
import qel
path, good, preprocessed = sys.argv[1], sys.argv[2], sys.argv[3] == "1"
try:
    open(path).close()
    print(json.dumps("readable"))
    sys.exit(0)
except PermissionError:
    pass
e = qel.Engine()
e.initialize()
if not preprocessed:
    e.set_preprocess_config(qel.PreprocessConfig())
count = e.index_files([path, good])
print(json.dumps([count, [s["path"] for s in json.loads(e.get_file_tree())],
                  [s.start_line for s in e.lookup("pre_0")],
                  len(e.lookup("plain_0"))]))
"""


def run_without_read_permission(script, args, env):
    """Runs a script in a process that file permissions bind: as is when not root,
    otherwise as root without the capabilities that override them."""
    command = [sys.executable, "-c", script, *args]
    if os.geteuid() == 0:
        if not shutil.which("setpriv"):
            pytest.skip("running as root and setpriv is missing, so no file is unreadable")
        command = ["setpriv", "--bounding-set=-dac_override,-dac_read_search", *command]
    done = subprocess.run(command, capture_output=True, text=True, timeout=60, env=env)
    if done.returncode != 0 and "setpriv" in done.stderr:
        pytest.skip(f"setpriv cannot drop capabilities here: {done.stderr.strip()}")
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout)
    if result == "readable":
        pytest.skip("a file with mode 000 stays readable here")
    return result


@pytest.mark.parametrize("preprocessed", [False, True], ids=["plain", "preprocessed"])
def test_unreadable_file_is_skipped(tmp_path, preprocessed):
    if preprocessed and not HAS_COMPILER:
        pytest.skip("no C compiler on the search path")
    locked = write(tmp_path, "locked.c", "int locked(void) { return 0; }\n")
    os.chmod(locked, 0)
    good = write(tmp_path, "good.c", marked_source(0))
    env = dict(os.environ, TMPDIR=str(tmp_path),
               PYTHONPATH=os.pathsep.join([str(Path(qel.__file__).parent), *sys.path]))
    count, tree, pre_lines, plain_count = run_without_read_permission(
        UNREADABLE_SCRIPT, [locked, good, "1" if preprocessed else "0"], env)
    assert (count, tree, pre_lines) == (1, [good], [2])
    assert plain_count == (0 if preprocessed else 1)


FIFO_WRITER = r"""
import os, sys, time
# Waits until the bake should long be over; every reader still stuck on the FIFO then
# gets a writer, so that the test ends either way and reports the block.
path = sys.argv[1]
time.sleep(3)
while True:
    try:
        os.close(os.open(path, os.O_WRONLY | os.O_NONBLOCK))
        print("unblocked", flush=True)
    except OSError:
        time.sleep(0.05)
"""


def test_fifo_does_not_block_the_bake(tmp_path, any_engine):
    fifo = str(tmp_path / "pipe.c")
    os.mkfifo(fifo)
    good = write(tmp_path, "good.c", marked_source(0))
    writer = subprocess.Popen([sys.executable, "-c", FIFO_WRITER, fifo],
                              stdout=subprocess.PIPE, text=True)
    try:
        count = any_engine.index_files([fifo, good])
        count_again = any_engine.reindex_files([fifo])
    finally:
        writer.kill()
        unblocked = writer.communicate()[0]
    assert not unblocked, "the bake waited for a writer"
    assert (count, count_again) == (1, 0)
    assert_marked(any_engine, 0, good, any_engine.preprocessed)
    assert any_engine.lookup(fifo) == []


def test_pincer_extract_does_not_block_on_a_fifo(tmp_path):
    fifo = str(tmp_path / "pipe.c")
    os.mkfifo(fifo)
    writer = subprocess.Popen([sys.executable, "-c", FIFO_WRITER, fifo],
                              stdout=subprocess.PIPE, text=True)
    try:
        snippets = [qel.Engine.pincer_extract(p, 1, 5, "f") for p in (fifo, str(tmp_path))]
    finally:
        writer.kill()
        unblocked = writer.communicate()[0]
    assert not unblocked, "pincer_extract waited for a writer"
    assert [(s.file_path, s.code, s.pincer_applied) for s in snippets] == \
        [(fifo, "", False), (str(tmp_path), "", False)]


def test_symbolic_links_are_indexed_under_the_link_path(tmp_path, any_engine):
    real = write(tmp_path, "real.c", marked_source(0))
    link = tmp_path / "sub" / "link.cpp"
    link.parent.mkdir()
    link.symlink_to("../real.c")
    chain = tmp_path / "chain.c"
    chain.symlink_to(link)
    # A link whose own name has a source extension decides the language, not its target.
    text = write(tmp_path, "notes.txt", "int from_text(void) { return 0; }\n")
    (tmp_path / "text_link.c").symlink_to(text)
    paths = [real, str(link), str(chain), text, str(tmp_path / "text_link.c")]
    assert any_engine.index_files(paths) == 4
    assert sorted(s.file_path for s in any_engine.lookup("both_0")) == \
        sorted([real, str(link), str(chain)])
    assert [s.file_path for s in any_engine.lookup("from_text")] == [str(tmp_path / "text_link.c")]
    for path in (real, str(link), str(chain)):
        assert_one_file_symbol(any_engine, path)
        # Each copy took the same road as the file it points to.
        assert {s.start_line for s in any_engine.lookup("pre_0") if s.file_path == path} == {2}


AWKWARD_NAMES = [
    "with space.c", "tab\there.c", 'double"quote.c', "single'quote.c", "new\nline.c",
    "carriage\rreturn.c", "back\\slash.c", "caf\u00e9 \u65e5\u672c.c", "-dash.c",
    "semi;colon $(x) `y`.c", "#hash.c", "percent%s.c", "%s_\u2603.cpp",
]


def test_awkward_path_names(tmp_path, any_engine):
    paths = [write(tmp_path, name, marked_source(i)) for i, name in enumerate(AWKWARD_NAMES)]
    assert any_engine.index_files(paths) == len(paths)
    for i, path in enumerate(paths):
        assert_one_file_symbol(any_engine, path)
        assert [(s.file_path, s.start_line) for s in any_engine.lookup(f"both_{i}")] == [(path, 6)]
        # The preprocessor reads a file through an include line, which a quote or a line
        # break would break; a backslash is a character of the name like any other.
        fits_include = not any(c in path for c in '"\n\r')
        assert_marked(any_engine, i, path, any_engine.preprocessed and fits_include)
    listed = json.loads(any_engine.get_file_tree())
    assert [(s["path"], s["name"]) for s in listed] == [(p, Path(p).name) for p in paths]
    any_engine.remove_files(paths[::2])
    assert [s["path"] for s in json.loads(any_engine.get_file_tree())] == paths[1::2]


def test_path_bytes_that_are_not_utf8(tmp_path, any_engine):
    path = os.fsencode(tmp_path) + b"/caf\xe9 \xff.c"
    with open(path, "wb") as f:
        f.write(marked_source(0).encode())
    assert any_engine.index_files([path]) == 1
    [entry] = any_engine.lookup("both_0")
    assert (entry.name, entry.start_line, entry.file_path) == ("both_0", 6, os.fsdecode(path))
    assert len(any_engine.lookup("plain_0")) == (0 if any_engine.preprocessed else 1)
    assert [s["path"] for s in json.loads(any_engine.get_file_tree())] == [entry.file_path]
    assert any_engine.reindex_files([entry.file_path]) == 1
    assert len(any_engine.lookup("both_0")) == 1
    any_engine.remove_files([entry.file_path])
    assert any_engine.symbol_count() == 0
    assert any_engine.get_file_tree() == "[]"


def test_path_with_a_lone_surrogate_that_escapes_no_byte_is_refused(tmp_path, engine):
    good = write(tmp_path, "good.c", "int good(void) { return 0; }\n")
    with pytest.raises(TypeError):
        engine.index_files([good, "/tmp/\ud800.c"])
    # Refused before the engine was called: nothing indexed, nothing remembered.
    assert engine.symbol_count() == 0
    assert engine.index_files([good]) == 1
