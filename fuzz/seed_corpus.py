#!/usr/bin/env python3
"""Writes the fuzz seed corpora under fuzz/corpus/ from the sources in the C++ tests.

The handler tests hold their sources as C++ string literals; every literal (adjacent
literals joined) that spans more than one line seeds the bake target of its language.
Line-marker seeds are the literals that begin with '#' in the compiler profile and
preprocessor tests; snippet seeds are small generated files with a call in them, in the
input layout that fuzz_pincer.cpp decodes. The inputs under fuzz/regressions/<target>/,
each once a finding, join their target's seeds. Rerun after the tests change; the output
is deterministic (file names are content hashes). Each bake target also gets a libFuzzer
dictionary, fuzz/dict/<target>.dict, of its grammar's keyword and punctuation tokens.
"""
import hashlib
import json
import pathlib
import re
import shutil
import struct

ROOT = pathlib.Path(__file__).resolve().parent.parent
TESTS = ROOT / "tests" / "cpp"
CORPUS = ROOT / "fuzz" / "corpus"
REGRESSIONS = ROOT / "fuzz" / "regressions"

# Grammar index (as fuzz_bake.cpp numbers them) -> handler test files.
BAKE = {
    "bake_c": ["test_c_handlers.cpp", "test_baker.cpp", "test_preprocessed_bake.cpp"],
    "bake_cpp": ["test_cpp_handlers.cpp", "test_c_handlers.cpp"],
    "bake_csharp": ["test_csharp_handlers.cpp"],
    "bake_go": ["test_go_handlers.cpp"],
    "bake_java": ["test_java_handlers.cpp"],
    "bake_javascript": ["test_js_ts_handlers.cpp"],
    "bake_python": ["test_python_handlers.cpp"],
    "bake_rust": ["test_rust_handlers.cpp"],
    "bake_typescript": ["test_js_ts_handlers.cpp"],
    "bake_tsx": ["test_js_ts_handlers.cpp"],
}
GRAMMAR_DIRS = {
    "bake_c": "tree-sitter-c/src", "bake_cpp": "tree-sitter-cpp/src",
    "bake_csharp": "tree-sitter-c-sharp/src", "bake_go": "tree-sitter-go/src",
    "bake_java": "tree-sitter-java/src", "bake_javascript": "tree-sitter-javascript/src",
    "bake_python": "tree-sitter-python/src", "bake_rust": "tree-sitter-rust/src",
    "bake_typescript": "tree-sitter-typescript/typescript/src",
    "bake_tsx": "tree-sitter-typescript/tsx/src",
}
NODE_MODULES = ROOT / "third_party" / "node_modules"
MARKER_FILES = ["test_compiler_profile.cpp", "test_preprocessor.cpp"]
MAX_SEEDS = 60

ESCAPES = {"n": b"\n", "t": b"\t", "r": b"\r", "0": b"\0", "\\": b"\\", '"': b'"', "'": b"'",
           "a": b"\a", "b": b"\b", "f": b"\f", "v": b"\v", "?": b"?"}
TOKEN = re.compile(r'R"([^(\s]*)\((.*?)\)\1"|"((?:[^"\\\n]|\\.)*)"|(//[^\n]*)|(\s+)|(.)', re.S)


def decode(body):
    out = bytearray()
    i = 0
    while i < len(body):
        c = body[i]
        if c != "\\":
            out += c.encode()
            i += 1
            continue
        nxt = body[i + 1]
        if nxt == "x":
            m = re.match(r"[0-9a-fA-F]+", body[i + 2:])
            out.append(int(m.group(0), 16) & 0xFF)
            i += 2 + len(m.group(0))
        elif nxt in "01234567" and re.match(r"[0-7]{1,3}", body[i + 1:]).group(0) != "0":
            m = re.match(r"[0-7]{1,3}", body[i + 1:])
            out.append(int(m.group(0), 8) & 0xFF)
            i += 1 + len(m.group(0))
        else:
            out += ESCAPES.get(nxt, nxt.encode())
            i += 2
    return bytes(out)


def literals(path):
    """Adjacent string literals joined, in file order."""
    text = path.read_text()
    found, current = [], None
    for m in TOKEN.finditer(text):
        raw, plain, comment, space = m.group(2), m.group(3), m.group(4), m.group(5)
        if raw is not None or plain is not None:
            piece = raw.encode() if raw is not None else decode(plain)
            current = piece if current is None else current + piece
        elif comment is None and space is None:
            if current is not None:
                found.append(current)
            current = None
    return found


def write(target, seeds):
    out = CORPUS / target
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir(parents=True)
    unique = sorted(set(seeds), key=lambda s: hashlib.sha1(s).hexdigest())[:MAX_SEEDS]
    if (REGRESSIONS / target).is_dir():
        unique += [p.read_bytes() for p in sorted((REGRESSIONS / target).iterdir())]
    for seed in unique:
        (out / hashlib.sha1(seed).hexdigest()[:16]).write_bytes(seed)
    print(f"{target}: {len(unique)} seeds")


def write_dict(target):
    types = json.loads((NODE_MODULES / GRAMMAR_DIRS[target] / "node-types.json").read_text())
    tokens = sorted({t["type"] for t in types if not t["named"]})
    out = ROOT / "fuzz" / "dict"
    out.mkdir(exist_ok=True)
    def quote(token):
        return "".join(chr(b) if 32 <= b < 127 and chr(b) not in '"\\' else f"\\x{b:02x}"
                       for b in token.encode())
    lines = [f'"{quote(tok)}"' for tok in tokens]
    (out / f"{target}.dict").write_text("\n".join(lines) + "\n")


def pincer_seed(start, end, radius, name, content):
    # Layout read by fuzz_pincer.cpp: three little-endian int32, a name length byte,
    # the name, then the file content.
    name = name.encode()
    return struct.pack("<iiiB", start, end, radius, len(name)) + name + content


def main():
    for target, files in BAKE.items():
        seeds = []
        for name in files:
            seeds += [s for s in literals(TESTS / name) if b"\n" in s and len(s) > 8]
        write(target, seeds)
        write_dict(target)

    markers = []
    for name in MARKER_FILES:
        markers += [s for s in literals(TESTS / name) if s.startswith(b"#")]
    write("line_marker", [m.split(b"\n")[0] for m in markers])

    body = b"".join(b"line %d\n" % i if i % 9 else b"  foo(%d);\n" % i for i in range(40))
    write("pincer", [
        pincer_seed(1, 40, 7, "foo", body),
        pincer_seed(5, 30, 0, "foo", body.replace(b"\n", b"\r\n")),
        pincer_seed(0, 100, -2, "", body),
        pincer_seed(1, 19, 7, "foo", body.rstrip(b"\n")),
        pincer_seed(3, 2, 1, "line", body),
    ])


if __name__ == "__main__":
    main()
