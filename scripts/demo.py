"""Index a source tree with qel and answer a few questions about it."""

import glob
import os
import sys
import time

import qel

# The extensions the engine bakes; anything else it would skip anyway.
EXTENSIONS = {
    ".c", ".h", ".cc", ".cpp", ".cxx", ".hpp", ".hxx", ".cs", ".go", ".java",
    ".js", ".jsx", ".mjs", ".cjs", ".ts", ".mts", ".tsx", ".py", ".rs",
}


def default_tree():
    # The CPython 3.13 standard library ships with pyenv on every machine we use.
    candidates = sorted(glob.glob("/root/.pyenv/versions/3.13.*/lib/python3.13"))
    candidates += sorted(glob.glob(os.path.expanduser("~/.pyenv/versions/3.13.*/lib/python3.13")))
    if not candidates:
        import sysconfig
        return sysconfig.get_paths()["stdlib"]
    return candidates[-1]


def source_files(root):
    paths = []
    for directory, _, names in os.walk(root):
        for name in names:
            if os.path.splitext(name)[1].lower() in EXTENSIONS:
                paths.append(os.path.join(directory, name))
    paths.sort()
    return paths


def main(argv):
    root = argv[1] if len(argv) > 1 else default_tree()
    name = argv[2] if len(argv) > 2 else "join"
    if not os.path.isdir(root):
        print(f"demo: {root} is not a directory", file=sys.stderr)
        return 2
    paths = source_files(root)
    with qel.Engine() as engine:
        started = time.perf_counter()
        files = engine.index_files(paths)
        elapsed = time.perf_counter() - started
        print(f"indexed {files} files under {root}: {engine.symbol_count()} symbols "
              f"in {elapsed:.2f} s")

        entries = engine.lookup(name)
        print(f"\nlookup({name!r}): {len(entries)} declarations")
        for entry in entries[:10]:
            where = f"{entry.file_path}:{entry.start_line}"
            owner = f" in {entry.parent_class}" if entry.parent_class else ""
            print(f"  {entry.kind:<14} {where}{owner}")

        callers = engine.query(name, 1, qel.relation_bit(qel.Calls), True)
        print(f"\ncallers of {name!r} (reverse Calls walk, depth 1): {len(callers.related)}")
        for related in callers.related_symbols[:10]:
            print(f"  {related.name:<30} {related.file_path}:{related.start_line}")

        print(f"\nsearch_symbols({name!r}, limit=10):")
        print("  " + engine.search_symbols(name, 10))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
