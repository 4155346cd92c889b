"""Benchmark: index real source trees with qel and compare with the parser alone,
tree-sitter's tags queries and Universal Ctags. Prints one table (see bench/README.md).

    python bench/run.py [--bench BUILD/bench/qel_bench] [--only NAME,...] [--repeat N]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CORPORA_DIR = os.path.join(ROOT, "bench", "corpora")
LINUX = os.path.join(CORPORA_DIR, "linux")
NPM = os.path.join(CORPORA_DIR, "npm", "node_modules")
BOOST = "/usr/include/boost"
PY_STDLIB = "/root/.pyenv/versions/3.13.0/lib/python3.13"

C_EXT = (".c", ".h")
CPP_EXT = (".h", ".hpp", ".hxx", ".cpp", ".cc", ".cxx")
JS_EXT = (".js", ".mjs", ".cjs", ".jsx", ".ts", ".mts", ".tsx")

# Include paths for the preprocessed runs. The kernel's also needs a configured build
# tree (generated headers), so most of its files fall back to their text on disk.
LINUX_INCLUDES = [os.path.join(LINUX, d) for d in
                  ("include", "arch/x86/include", "include/uapi", "arch/x86/include/uapi")]
LLVM_INCLUDES = ["/usr/lib/llvm-14/include"]

# name, roots, extensions, include paths when also indexed with preprocessing on, note
CORPORA = [
    ("c", [os.path.join(LINUX, d) for d in ("kernel", "mm", "lib", "fs")], C_EXT,
     LINUX_INCLUDES, "Linux 6.1 kernel/ mm/ lib/ fs/ (.h parse as C++)"),
    ("cpp", ["/usr/lib/llvm-14/include"] +
     [os.path.join(BOOST, d) for d in ("asio", "json", "container", "intrusive", "graph")],
     CPP_EXT, LLVM_INCLUDES, "LLVM 14 headers + Boost 1.81 asio/json/container/intrusive/graph"),
    ("java", [os.path.join(CORPORA_DIR, "jdk", "java.base")], (".java",), None,
     "OpenJDK 17 java.base"),
    ("go", ["/usr/share/go-1.19/src"], (".go",), None, "Go 1.19 src"),
    ("rust", ["/usr/src/rustc-1.63.0/library"], (".rs",), None, "Rust 1.63 library/"),
    ("python", [PY_STDLIB], (".py",), None, "CPython 3.13.0 stdlib"),
    ("js-ts", [os.path.join(NPM, p) for p in ("typescript", "three", "lodash", "rxjs")], JS_EXT,
     None, "npm typescript three lodash rxjs"),
    ("csharp", [os.path.join(NPM, "react-native-windows"), "/usr/share/gtk-sharp2-examples"],
     (".cs",), None, "react-native-windows + gtk-sharp2-examples (small)"),
]

QUERY_CALLS = 2000
SEARCH_CALLS = 200

# Every .c and .h of the Linux tree, sorted, links not followed; --only linux-all prints
# the query latencies over its graph.
LINUX_ALL = "linux-all"


def linux_all_list():
    paths = []
    for directory, _, names in os.walk(LINUX):
        for name in names:
            path = os.path.join(directory, name)
            if name.lower().endswith(C_EXT) and os.path.isfile(path) and not os.path.islink(path):
                paths.append(path)
    return sorted(paths)


def source_files(roots, extensions):
    paths = []
    for root in roots:
        for directory, _, names in os.walk(root, followlinks=True):
            for name in names:
                if name.lower().endswith(extensions):
                    path = os.path.join(directory, name)
                    if os.path.isfile(path):
                        paths.append(path)
    # The bake splits its list into contiguous ranges of equal file counts; a fixed
    # pseudo-random order keeps one worker from getting every large file of a directory.
    paths = sorted(set(paths))
    paths.sort(key=lambda p: zlib.crc32(p.encode()))
    return paths


def rss_kb(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def time_calls(call, arguments):
    times = []
    for argument in arguments:
        start = time.perf_counter_ns()
        call(argument)
        times.append(time.perf_counter_ns() - start)
    return {"median_us": statistics.median(times) / 1000,
            "p99_us": percentile(times, 0.99) / 1000}


def cycle(items, count):
    return [items[i % len(items)] for i in range(count)]


def pick_names(engine, paths, qel):
    """Function names with exactly one symbol and a few callees, and a typical file."""
    singles, typical, files = [], [], []
    for path in paths[:: max(1, len(paths) // 400)]:
        symbols = json.loads(engine.get_file_symbols(path))
        if symbols:
            files.append(path)
        for entry in symbols:
            if entry["kind"] != "FunctionNode" or len(entry["name"]) < 4:
                continue
            if len(engine.lookup(entry["name"])) != 1:
                continue
            singles.append(entry["name"])
            callees = engine.query(entry["name"], 1, qel.relation_bit(qel.Calls), False).related
            if 3 <= len(callees) <= 30:
                typical.append(entry["name"])
            break
    return singles[:200], typical[:200], files[:200]


def measure_queries(engine, paths, qel):
    singles, typical, files = pick_names(engine, paths, qel)
    calls = qel.relation_bit(qel.Calls)
    missing = [f"qel_missing_name_{i}" for i in range(100)]
    rows = [
        ("lookup, one symbol", time_calls(engine.lookup, cycle(singles, QUERY_CALLS))),
        ("lookup, missing name", time_calls(engine.lookup, cycle(missing, QUERY_CALLS))),
    ]
    for depth in (1, 2):
        for reverse in (False, True):
            label = f"query depth {depth} {'reverse' if reverse else 'forward'}"
            rows.append((label, time_calls(lambda n: engine.query(n, depth, 0, reverse),
                                           cycle(typical, QUERY_CALLS))))
    rows.append(("query depth 2, Calls only",
                 time_calls(lambda n: engine.query(n, 2, calls, False),
                            cycle(typical, QUERY_CALLS))))
    rows.append(("smart_query", time_calls(engine.smart_query, cycle(typical, QUERY_CALLS))))
    search = lambda t: engine.search_symbols(t, 20)
    for label, text in (("search_symbols prefix 'get'", "get"),
                        ("search_symbols prefix 'kmalloc'", "kmalloc"),
                        ("search_symbols substring 'ocket'", "ocket"),
                        ("search_symbols substring 'ocket_'", "ocket_"),
                        ("search_symbols no match", "zqxjkvw")):
        rows.append((label, time_calls(search, cycle([text], SEARCH_CALLS))))
    texts = search_texts(engine, singles)
    for kind in ("prefix hits", "substring-only hits", "no match", "as typed"):
        rows.append((f"search_symbols, {kind}", time_calls(search, cycle(texts[kind], SEARCH_CALLS))))
    rows.append(("get_file_symbols", time_calls(engine.get_file_symbols, cycle(files, 400))))
    # The last two path elements: not a path the pool holds, so the file is found by
    # the substring fallback.
    tails = ["/".join(f.split("/")[-2:]) for f in files]
    rows.append(("get_file_symbols, path tail", time_calls(engine.get_file_symbols,
                                                           cycle(tails, 400))))
    return {"rows": rows, "names": len(singles), "typical": len(typical)}


def search_texts(engine, names):
    """Texts of each kind for search_symbols, made from names of the graph: the first half
    of a name (prefix hits); a piece from inside a name that no name begins with
    (substring-only hits); a name with "qzx" put in (no match, checked); and every prefix
    of 20 names, as an editor asks while a name is typed."""
    def results(text):
        return json.loads(engine.search_symbols(text, 20))
    texts = {"prefix hits": [], "substring-only hits": [], "no match": [], "as typed": []}
    for name in names:
        texts["prefix hits"].append(name[:max(3, len(name) // 2)])
        inner = name[1:1 + min(6, len(name) - 2)]
        found = results(inner)
        if found and not found[0]["name"].encode().lower().startswith(inner.encode().lower()):
            texts["substring-only hits"].append(inner)
        missing = name[:2] + "qzx" + name[2:]
        if not results(missing):
            texts["no match"].append(missing)
    for name in names[:20]:
        texts["as typed"] += [name[:n] for n in range(1, len(name) + 1)]
    return texts


def index_child(list_file, includes, queries):
    """Runs in a fresh interpreter: index the list once and report time and memory.
    includes None: preprocessing off; a list: on (as initialize leaves it) with those -I."""
    import qel
    with open(list_file) as f:
        paths = f.read().splitlines()
    engine = qel.Engine()
    engine.initialize()
    config = qel.PreprocessConfig()
    config.enabled = includes is not None
    config.include_paths = includes or []
    engine.set_preprocess_config(config)
    before = rss_kb("VmRSS")
    start = time.perf_counter()
    files = engine.index_files(paths)
    seconds = time.perf_counter() - start
    after = rss_kb("VmRSS")
    report = {"seconds": seconds, "files": files, "symbols": engine.symbol_count(),
              "rss_growth_kb": after - before, "peak_kb": rss_kb("VmHWM")}
    if queries:
        report["queries"] = measure_queries(engine, paths, qel)
    print(json.dumps(report))


def run_json(command, env=None):
    out = subprocess.run(command, check=True, capture_output=True, text=True, env=env).stdout
    return json.loads(out.strip().splitlines()[-1])


def best_of(repeat, command, env=None):
    runs = [run_json(command, env) for _ in range(repeat)]
    return min(runs, key=lambda r: r["seconds"])


def python_index(list_file, includes, queries, build_dir, repeat):
    env = dict(os.environ, PYTHONPATH=build_dir)
    command = [sys.executable, os.path.abspath(__file__), "--index-child", list_file]
    if includes is not None:
        command += ["--includes", json.dumps(includes)]
    if queries:
        command.append("--queries")
    return best_of(repeat, command, env)


def ctags_seconds(list_file, repeat):
    best = None
    with tempfile.TemporaryDirectory() as scratch:
        for _ in range(repeat):
            start = time.perf_counter()
            subprocess.run(["ctags", "-R", "-f", os.path.join(scratch, "tags"), "-L", list_file],
                           check=True, capture_output=True)
            seconds = time.perf_counter() - start
            best = seconds if best is None else min(best, seconds)
    return best


def measure_corpus(name, paths, includes, args, threads, scratch, queries=False):
    list_file = os.path.join(scratch, f"{name}.list")
    with open(list_file, "w") as f:
        f.write("\n".join(paths) + "\n")
    mb = sum(os.path.getsize(p) for p in paths) / 1e6
    bench = args.bench
    row = {"name": name, "files": len(paths), "mb": mb}
    row["index"] = python_index(list_file, None, queries, args.build_dir, args.repeat)
    row["parse"] = best_of(args.repeat, [bench, "parse", list_file, str(threads)])
    if name != "all":
        row["bake1"] = best_of(args.repeat, [bench, "bake", list_file, "1"])
        row["tags"] = best_of(args.repeat, [bench, "tags", list_file])
        row["ctags"] = ctags_seconds(list_file, args.repeat)
    if includes is not None:
        row["pp"] = python_index(list_file, includes, False, args.build_dir, args.repeat)
    return row


def ratio(a, b):
    return f"{a / b:.2f}" if a and b else "-"


def print_table(rows, threads):
    head = ["corpus", "files", "MB", "symbols", "edges", "index s", "files/s", "MB/s",
            "parse s", "idx/parse", "bake1 s", "tags1 s", "bake1/tags", "ctags s", "idx/ctags",
            "pp-on s", "pp/off", "peakMB", "B/sym", "KB/MB"]
    lines = [head]
    for r in rows:
        index = r["index"]["seconds"]
        bake1 = r.get("bake1", {}).get("seconds")
        tags = r.get("tags", {}).get("seconds")
        pp = r.get("pp", {}).get("seconds")
        growth = r["index"]["rss_growth_kb"] * 1024
        symbols = r["index"]["symbols"]
        lines.append([
            r["name"], str(r["files"]), f"{r['mb']:.1f}", str(symbols),
            str(r.get("edges", "-")), f"{index:.2f}", f"{r['files'] / index:.0f}",
            f"{r['mb'] / index:.1f}", f"{r['parse']['seconds']:.2f}",
            ratio(index, r["parse"]["seconds"]),
            f"{bake1:.2f}" if bake1 else "-", f"{tags:.2f}" if tags else "-", ratio(bake1, tags),
            f"{r['ctags']:.2f}" if r.get("ctags") else "-", ratio(index, r.get("ctags")),
            f"{pp:.2f}" if pp else "-", ratio(pp, index),
            f"{r['index']['peak_kb'] / 1024:.0f}", f"{growth / max(symbols, 1):.0f}",
            f"{growth / 1024 / r['mb']:.0f}",
        ])
    widths = [max(len(line[i]) for line in lines) for i in range(len(head))]
    print(f"qel benchmark: {threads} hardware threads; index = Engine.index_files from Python "
          f"(default workers, preprocessing off); parse = tree-sitter parse only on {threads} "
          "threads; bake1 = bake on 1 worker; tags1 = parse + tags.scm on 1 thread; "
          "ctags = ctags -R, 1 thread. all: bake1/tags1/ctags are sums of the rows.")
    for line in lines:
        print("  ".join(cell.rjust(w) for cell, w in zip(line, widths)))


def print_queries(name, queries):
    print(f"\nquery latency from Python over the '{name}' graph ({queries['names']} one-symbol "
          f"names, {queries['typical']} typical functions):")
    for label, figures in queries["rows"]:
        print(f"  {label:<36} median {figures['median_us']:9.1f} us   "
              f"p99 {figures['p99_us']:9.1f} us")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bench", default=os.path.join(ROOT, "build/bench/bench/qel_bench"))
    parser.add_argument("--build-dir", default=os.path.join(ROOT, "build/bench"))
    parser.add_argument("--only", default="", help="comma-separated corpus names")
    parser.add_argument("--repeat", type=int, default=1, help="runs per figure; best is kept")
    parser.add_argument("--index-child", help=argparse.SUPPRESS)
    parser.add_argument("--includes", help=argparse.SUPPRESS)
    parser.add_argument("--queries", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.index_child:
        includes = json.loads(args.includes) if args.includes else None
        index_child(args.index_child, includes, args.queries)
        return 0

    threads = os.cpu_count() or 1
    wanted = set(filter(None, args.only.split(",")))
    if wanted == {LINUX_ALL}:
        with tempfile.TemporaryDirectory() as scratch:
            list_file = os.path.join(scratch, f"{LINUX_ALL}.list")
            paths = linux_all_list()
            with open(list_file, "w") as f:
                f.write("\n".join(paths) + "\n")
            print(f"[{LINUX_ALL}] {len(paths)} files", file=sys.stderr, flush=True)
            index = python_index(list_file, None, True, args.build_dir, args.repeat)
        growth = index["rss_growth_kb"] * 1024
        print(f"{LINUX_ALL}: {index['files']} files, {index['symbols']} symbols, index "
              f"{index['seconds']:.2f} s, peak {index['peak_kb'] / 1024:.0f} MB, RSS growth "
              f"{growth / 2**20:.0f} MB ({growth / max(index['symbols'], 1):.0f} B/sym)")
        print_queries(LINUX_ALL, index["queries"])
        return 0
    rows = []
    everything = []
    with tempfile.TemporaryDirectory() as scratch:
        for name, roots, extensions, includes, note in CORPORA:
            if wanted and name not in wanted:
                continue
            paths = source_files(roots, extensions)
            print(f"[{name}] {len(paths)} files: {note}", file=sys.stderr, flush=True)
            row = measure_corpus(name, paths, includes, args, threads, scratch,
                                 queries=len(wanted) == 1)
            row["edges"] = row["bake1"]["edges"]
            rows.append(row)
            everything += paths
        if len(rows) > 1:
            print(f"[all] {len(everything)} files", file=sys.stderr, flush=True)
            everything.sort(key=lambda p: zlib.crc32(p.encode()))
            total = measure_corpus("all", everything, None, args, threads, scratch,
                                   queries=True)
            for key in ("bake1", "tags"):
                total[key] = {"seconds": sum(r[key]["seconds"] for r in rows)}
            total["ctags"] = sum(r["ctags"] for r in rows)
            total["edges"] = sum(r["edges"] for r in rows)
            rows.append(total)
    print_table(rows, threads)
    if rows and "queries" in rows[-1]["index"]:
        print_queries(rows[-1]["name"], rows[-1]["index"]["queries"])
    return 0


if __name__ == "__main__":
    sys.exit(main())
