"""Benchmark: index real source trees with qel and compare with the parser alone,
tree-sitter's tags queries and Universal Ctags. Prints one table (see bench/README.md).

    python bench/run.py [--bench BUILD/bench/qel_bench] [--only NAME,...] [--repeat N]
                        [--order sorted|shuffled|largest]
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

import updates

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

LINUX_ALL = "linux-all"
LINUX_ALL_NOTE = "the whole Linux 6.1 tree, every .c and .h"
# Universal Ctags processes over a round-robin split of the linux-all list.
CTAGS_SPLIT = 8

ORDERS = ("sorted", "shuffled", "largest")

QUERY_CALLS = 2000
SEARCH_CALLS = 200
FILE_CALLS = 400
FILE_TREE_CALLS = 50

def source_files(roots, extensions, follow_links=True):
    """The files under roots with one of the extensions, sorted. follow_links False follows
    no link, to a directory or to a file."""
    paths = []
    for root in roots:
        for directory, _, names in os.walk(root, followlinks=follow_links):
            for name in names:
                if name.lower().endswith(extensions):
                    path = os.path.join(directory, name)
                    if os.path.isfile(path) and (follow_links or not os.path.islink(path)):
                        paths.append(path)
    return sorted(set(paths))


def linux_all_list():
    """Every .c and .h of the Linux tree, sorted, links not followed; --only linux-all
    prints the query latencies over its graph."""
    return source_files([LINUX], C_EXT, follow_links=False)


def row_list(name):
    """A row's sorted list and the include paths of its preprocessed run (None: no such run)."""
    if name == LINUX_ALL:
        return linux_all_list(), None
    for row, roots, extensions, includes, _ in CORPORA:
        if row == name:
            return source_files(roots, extensions), includes
    raise SystemExit(f"no row {name!r}: " + ", ".join([c[0] for c in CORPORA] + [LINUX_ALL]))


def in_order(paths, order):
    """sorted: by path; shuffled: a fixed pseudo-random order (CRC-32 of the path, ties by
    path); largest: by descending size, ties by path."""
    paths = sorted(paths)
    if order == "shuffled":
        paths.sort(key=lambda p: zlib.crc32(p.encode()))
    elif order == "largest":
        paths.sort(key=lambda p: -os.path.getsize(p))
    return paths


def write_list(list_file, paths):
    with open(list_file, "w") as f:
        f.write("\n".join(paths) + "\n")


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
    return figures(times)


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


def query_inputs(engine, paths, qel):
    """The names, texts and files that measure_queries asks for, picked from the graph."""
    singles, typical, files = pick_names(engine, paths, qel)
    return {"singles": singles, "typical": typical, "files": files,
            "texts": search_texts(engine, singles)}


def query_specs(inputs, qel):
    """Every query row as (label, call(engine, argument), arguments)."""
    singles, typical, files = inputs["singles"], inputs["typical"], inputs["files"]
    calls = qel.relation_bit(qel.Calls)
    missing = [f"qel_missing_name_{i}" for i in range(100)]
    specs = [
        ("lookup, one symbol", lambda e, n: e.lookup(n), cycle(singles, QUERY_CALLS)),
        ("lookup, missing name", lambda e, n: e.lookup(n), cycle(missing, QUERY_CALLS)),
    ]
    for depth in (1, 2):
        for reverse in (False, True):
            label = f"query depth {depth} {'reverse' if reverse else 'forward'}"
            specs.append((label, lambda e, n, d=depth, r=reverse: e.query(n, d, 0, r),
                          cycle(typical, QUERY_CALLS)))
    specs.append(("query depth 2, Calls only", lambda e, n: e.query(n, 2, calls, False),
                  cycle(typical, QUERY_CALLS)))
    specs.append(("smart_query", lambda e, n: e.smart_query(n), cycle(typical, QUERY_CALLS)))
    search = lambda e, t: e.search_symbols(t, 20)
    for label, text in (("search_symbols prefix 'get'", "get"),
                        ("search_symbols prefix 'kmalloc'", "kmalloc"),
                        ("search_symbols substring 'ocket'", "ocket"),
                        ("search_symbols substring 'ocket_'", "ocket_"),
                        ("search_symbols no match", "zqxjkvw")):
        specs.append((label, search, cycle([text], SEARCH_CALLS)))
    texts = inputs["texts"]
    for kind in ("prefix hits", "substring-only hits", "no match", "as typed"):
        specs.append((f"search_symbols, {kind}", search, cycle(texts[kind], SEARCH_CALLS)))
    specs.append(("get_file_symbols", lambda e, f: e.get_file_symbols(f), cycle(files, FILE_CALLS)))
    # The last two path elements: not a path the pool holds, so the file is found by
    # the substring fallback.
    tails = ["/".join(f.split("/")[-2:]) for f in files]
    specs.append(("get_file_symbols, path tail", lambda e, f: e.get_file_symbols(f),
                  cycle(tails, FILE_CALLS)))
    specs.append(("get_file_tree", lambda e, _: e.get_file_tree(), range(FILE_TREE_CALLS)))
    return specs


def figures(times):
    return {"median_us": statistics.median(times) / 1000,
            "p99_us": percentile(times, 0.99) / 1000}


def measure_queries(engine, inputs, qel):
    rows = [(label, time_calls(lambda a: call(engine, a), arguments))
            for label, call, arguments in query_specs(inputs, qel)]
    return {"rows": rows, "names": len(inputs["singles"]), "typical": len(inputs["typical"])}


def measure_paired(first, second, inputs, qel):
    """The rows of measure_queries on two engines, each call made on both back to back,
    the order alternating from call to call, so that whatever else the machine does
    falls on both alike. Returns the rows of each."""
    rows_first, rows_second = [], []
    for label, call, arguments in query_specs(inputs, qel):
        times = ([], [])
        for i, argument in enumerate(arguments):
            for side in ((0, 1) if i % 2 == 0 else (1, 0)):
                engine = first if side == 0 else second
                start = time.perf_counter_ns()
                call(engine, argument)
                times[side].append(time.perf_counter_ns() - start)
        rows_first.append((label, figures(times[0])))
        rows_second.append((label, figures(times[1])))
    return rows_first, rows_second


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


def best_queries(runs):
    """Each query row's lowest median and lowest p99 over several passes."""
    return [(label, {key: min(run[i][1][key] for run in runs) for key in ("median_us", "p99_us")})
            for i, (label, _) in enumerate(runs[0])]


def index_child(list_file, includes, queries, row=None, update_repeat=3, sequence=0,
                query_passes=1):
    """Runs in a fresh interpreter: index the list once and report time and memory.
    includes None: preprocessing off; a list: on (as initialize leaves it) with those -I.
    row: also time one-file updates of the row's chosen files (bench/updates.py) and, when
    sequence > 0, a sequence of that many one-file reindexes with memory and the query
    latencies before and after it, the best of query_passes passes each. Everything on the
    graph is measured before any one-file engine is made."""
    import qel
    with open(list_file) as f:
        paths = f.read().splitlines()
    engine = updates.new_engine(qel, includes)
    before = rss_kb("VmRSS")
    start = time.perf_counter()
    files = engine.index_files(paths)
    seconds = time.perf_counter() - start
    after = rss_kb("VmRSS")
    report = {"seconds": seconds, "files": files, "symbols": engine.symbol_count(),
              "rss_growth_kb": after - before, "peak_kb": rss_kb("VmHWM")}
    inputs = None
    if queries:
        inputs = query_inputs(engine, paths, qel)
        report["queries"] = measure_queries(engine, inputs, qel)
    if row is None:
        print(json.dumps(report))
        return
    log = lambda text: print(f"[{row}] {text}", file=sys.stderr, flush=True)
    if sequence and inputs:
        report["fresh"] = best_queries([report["queries"]["rows"]] + [
            measure_queries(engine, inputs, qel)["rows"] for _ in range(query_passes - 1)])
    chosen = updates.chosen_files(row, paths, LINUX)
    log("one-file updates on the graph: " + ", ".join(os.path.basename(p) for p in chosen))
    report["files"] = [updates.graph_file_times(engine, path, update_repeat) for path in chosen]
    report["root"] = updates.list_root(paths)
    report["query_passes"] = query_passes
    if sequence and inputs:
        drawn = updates.sequence_files(paths, sequence)
        log(f"{len(drawn)} one-file reindexes on the graph")
        graph_ms = updates.run_sequence(engine, drawn)
        report["memory"] = {"peak_build_kb": report["peak_kb"], "peak_updates_kb": rss_kb("VmHWM"),
                            "growth_build_kb": report["rss_growth_kb"],
                            "growth_updates_kb": rss_kb("VmRSS") - before,
                            "symbols_build": report["symbols"],
                            "symbols_updates": engine.symbol_count()}
        log("query latencies after the updates")
        report["after"] = best_queries([measure_queries(engine, inputs, qel)["rows"]
                                        for _ in range(query_passes)])
        # Load and the machine's state drift between the fresh passes and these; a graph
        # indexed anew now, measured in passes that alternate with the updated one, sees
        # the same drift.
        log("query latencies alternating with a graph indexed anew")
        twin = updates.new_engine(qel, includes)
        twin.index_files(paths)
        twin_runs, after_runs = [], []
        for _ in range(query_passes):
            twin_rows, after_rows = measure_paired(twin, engine, inputs, qel)
            twin_runs.append(twin_rows)
            after_runs.append(after_rows)
        report["twin"] = best_queries(twin_runs)
        report["twin_after"] = best_queries(after_runs)
        del twin
    log("the same calls on one-file engines")
    for measured in report["files"]:
        measured["alone"] = updates.one_file_times(qel, measured["path"], update_repeat)
    if "after" in report:
        report["summary"] = updates.sequence_summary(drawn, graph_ms,
                                                     updates.sequence_one_file(qel, drawn))
    print(json.dumps(report))


def run_json(command, env=None, stderr=subprocess.PIPE):
    out = subprocess.run(command, check=True, stdout=subprocess.PIPE, stderr=stderr, text=True,
                         env=env).stdout
    return json.loads(out.strip().splitlines()[-1])


def best_of(repeat, command, env=None, stderr=subprocess.PIPE):
    runs = [run_json(command, env, stderr) for _ in range(repeat)]
    return min(runs, key=lambda r: r["seconds"])


def python_index(list_file, includes, queries, build_dir, repeat, update_args=None):
    """update_args: (row, update repeat, sequence length, query passes) to measure updates
    as well."""
    env = dict(os.environ, PYTHONPATH=build_dir)
    command = [sys.executable, os.path.abspath(__file__), "--index-child", list_file]
    if includes is not None:
        command += ["--includes", json.dumps(includes)]
    if queries:
        command.append("--queries")
    if update_args:
        row, update_repeat, sequence, query_passes = update_args
        command += ["--row", row, "--update-repeat", str(update_repeat),
                    "--updates", str(sequence), "--query-passes", str(query_passes)]
    # The child's progress goes straight to the terminal.
    return best_of(repeat, command, env, stderr=None)


def best_seconds(repeat, command, **kwargs):
    best = None
    for _ in range(repeat):
        start = time.perf_counter()
        subprocess.run(command, check=True, capture_output=True, **kwargs)
        seconds = time.perf_counter() - start
        best = seconds if best is None else min(best, seconds)
    return best


def ctags_seconds(list_file, repeat):
    with tempfile.TemporaryDirectory() as scratch:
        return best_seconds(repeat, ["ctags", "-R", "-f", os.path.join(scratch, "tags"),
                                     "-L", list_file])


def ctags_split_seconds(list_file, processes, repeat):
    """ctags as processes processes over a round-robin split of the list (split -n r/N,
    then xargs -PN), the split included."""
    with tempfile.TemporaryDirectory() as scratch:
        pipeline = (f"split -n r/{processes} \"$1\" part. && printf '%s\\n' part.* | "
                    f"xargs -P{processes} -I{{}} ctags -R -f tags.{{}} -L {{}}")
        return best_seconds(repeat, ["sh", "-c", pipeline, "sh", list_file], cwd=scratch)


def measure_corpus(name, paths, includes, args, threads, scratch, queries=False, sequence=0):
    list_file = os.path.join(scratch, f"{name}.list")
    write_list(list_file, paths)
    mb = sum(os.path.getsize(p) for p in paths) / 1e6
    bench = args.bench
    row = {"name": name, "files": len(paths), "mb": mb}
    row["index"] = python_index(list_file, None, queries, args.build_dir, args.repeat,
                                (name, args.update_repeat, sequence, args.query_passes))
    row["parse"] = best_of(args.repeat, [bench, "parse", list_file, str(threads)])
    if name != "all":
        row["bake1"] = best_of(args.repeat, [bench, "bake", list_file, "1"])
        row["edges"] = row["bake1"]["edges"]
        row["tags"] = best_of(args.repeat, [bench, "tags", list_file])
        row["ctags"] = ctags_seconds(list_file, args.repeat)
        # The largest file baked alone: no distribution of the list can finish before it.
        largest = max(sorted(paths), key=os.path.getsize)
        alone_file = os.path.join(scratch, f"{name}.largest.list")
        write_list(alone_file, [largest])
        row["alone"] = best_of(args.repeat, [bench, "bake", alone_file, "1"])
        row["alone"]["bytes"] = os.path.getsize(largest)
    if name == LINUX_ALL:
        row["ctags_split"] = ctags_split_seconds(list_file, CTAGS_SPLIT, args.repeat)
    if includes is not None:
        row["pp"] = python_index(list_file, includes, False, args.build_dir, args.repeat)
    return row


def balanced_limit(row, threads):
    """The larger of the largest file baked alone and the one-worker bake over the threads."""
    return max(row["alone"]["seconds"], row["bake1"]["seconds"] / threads)


def ratio(a, b):
    return f"{a / b:.2f}" if a and b else "-"


def seconds_cell(seconds):
    return f"{seconds:.2f}" if seconds else "-"


def update_cells(files):
    """The median-size file's reindex and remove on the graph against a one-file engine."""
    if not files:
        return ["-"] * 6
    cells = []
    for op in ("reindex", "remove"):
        graph, alone = files[0]["graph"][op], files[0]["alone"][op]
        cells += [updates.ms_cell(graph), updates.ms_cell(alone), updates.ratio(graph, alone)]
    return cells


def print_table(rows, threads, order):
    head = ["corpus", "files", "MB", "symbols", "edges", "index s", "files/s", "MB/s",
            "parse s", "idx/parse", "limit s", "idx/limit", "bake1 s", "tags1 s", "bake1/tags",
            "ctags s", "idx/ctags", f"ctags{CTAGS_SPLIT} s", f"idx/ctags{CTAGS_SPLIT}",
            "pp-on s", "pp/off", "peakMB", "B/sym", "KB/MB",
            "reidx ms", "1-file ms", "reidx x", "rm ms", "1-file ms", "rm x"]
    lines = [head]
    for r in rows:
        index = r["index"]["seconds"]
        bake1 = r.get("bake1", {}).get("seconds")
        tags = r.get("tags", {}).get("seconds")
        pp = r.get("pp", {}).get("seconds")
        limit = balanced_limit(r, threads)
        growth = r["index"]["rss_growth_kb"] * 1024
        symbols = r["index"]["symbols"]
        lines.append([
            r["name"], str(r["files"]), f"{r['mb']:.1f}", str(symbols),
            str(r.get("edges", "-")), f"{index:.2f}", f"{r['files'] / index:.0f}",
            f"{r['mb'] / index:.1f}", f"{r['parse']['seconds']:.2f}",
            ratio(index, r["parse"]["seconds"]), seconds_cell(limit), ratio(index, limit),
            seconds_cell(bake1), seconds_cell(tags), ratio(bake1, tags),
            seconds_cell(r.get("ctags")), ratio(index, r.get("ctags")),
            seconds_cell(r.get("ctags_split")), ratio(index, r.get("ctags_split")),
            seconds_cell(pp), ratio(pp, index),
            f"{r['index']['peak_kb'] / 1024:.0f}", f"{growth / max(symbols, 1):.0f}",
            f"{growth / 1024 / r['mb']:.0f}",
        ] + update_cells(r["index"].get("files")))
    widths = [max(len(line[i]) for line in lines) for i in range(len(head))]
    print(f"qel benchmark: {threads} hardware threads, lists in {order} order; index = "
          "Engine.index_files from Python (default workers, preprocessing off); parse = "
          f"tree-sitter parse only on {threads} threads; limit = max(largest file baked alone, "
          f"bake1 / {threads}); bake1 = bake on 1 worker; tags1 = parse + tags.scm on 1 thread; "
          f"ctags = ctags -R, 1 thread; ctags{CTAGS_SPLIT} = {CTAGS_SPLIT} ctags processes "
          "over a round-robin split. all: bake1/tags1/ctags are sums of the rows "
          f"({LINUX_ALL} not among them). reidx / rm = reindex_files / remove_files of the "
          "row's median-size file on its graph, against an engine holding only that file.")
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
    parser.add_argument("--order", choices=ORDERS, default="sorted",
                        help="order of every list (default sorted)")
    parser.add_argument("--updates", type=int, default=1000,
                        help="one-file reindexes in the sequence run when --only names one row "
                             "(default 1000; 0: none)")
    parser.add_argument("--update-repeat", type=int, default=3,
                        help="rounds per one-file update figure; the median is kept (default 3)")
    parser.add_argument("--query-passes", type=int, default=3,
                        help="passes of the query latencies before and after the sequence; "
                             "each figure's lowest is kept (default 3)")
    parser.add_argument("--index-child", help=argparse.SUPPRESS)
    parser.add_argument("--row", help=argparse.SUPPRESS)
    parser.add_argument("--includes", help=argparse.SUPPRESS)
    parser.add_argument("--queries", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.index_child:
        includes = json.loads(args.includes) if args.includes else None
        index_child(args.index_child, includes, args.queries, args.row, args.update_repeat,
                    args.updates, args.query_passes)
        return 0

    threads = os.cpu_count() or 1
    wanted = set(filter(None, args.only.split(",")))
    rows = []
    everything = []
    with tempfile.TemporaryDirectory() as scratch:
        for name, roots, extensions, includes, note in CORPORA:
            if wanted and name not in wanted:
                continue
            paths = in_order(source_files(roots, extensions), args.order)
            print(f"[{name}] {len(paths)} files: {note}", file=sys.stderr, flush=True)
            alone = len(wanted) == 1
            row = measure_corpus(name, paths, includes, args, threads, scratch,
                                 queries=alone, sequence=args.updates if alone else 0)
            rows.append(row)
            everything += paths
        if len(rows) > 1:
            print(f"[all] {len(everything)} files", file=sys.stderr, flush=True)
            everything = in_order(everything, args.order)
            total = measure_corpus("all", everything, None, args, threads, scratch,
                                   queries=True)
            for key in ("bake1", "tags"):
                total[key] = {"seconds": sum(r[key]["seconds"] for r in rows)}
            total["ctags"] = sum(r["ctags"] for r in rows)
            total["edges"] = sum(r["edges"] for r in rows)
            # The largest file of the whole list is the largest of some row.
            total["alone"] = max((r["alone"] for r in rows), key=lambda a: a["bytes"])
            rows.append(total)
        if not wanted or LINUX_ALL in wanted:
            paths = in_order(linux_all_list(), args.order)
            print(f"[{LINUX_ALL}] {len(paths)} files: {LINUX_ALL_NOTE}", file=sys.stderr,
                  flush=True)
            alone = wanted == {LINUX_ALL}
            rows.append(measure_corpus(LINUX_ALL, paths, None, args, threads, scratch,
                                       queries=alone, sequence=args.updates if alone else 0))
    print_table(rows, threads, args.order)
    for row in rows:
        if "queries" in row["index"]:
            print_queries(row["name"], row["index"]["queries"])
    updates.print_file_updates([dict(r["index"], name=r["name"]) for r in rows])
    for row in rows:
        if "summary" in row["index"]:
            updates.print_sequence(row["name"], row["index"])
    return 0


if __name__ == "__main__":
    sys.exit(main())
