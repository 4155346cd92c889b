"""Update costs for bench/run.py: one-file reindex_files, remove_files and index_files on a
row's whole graph against the same call on an engine holding only that file, and a sequence
of one-file reindexes with the memory and query latencies before and after it.

Runs inside run.py's indexing interpreter, over the graph that it has just built, through
the public API only. Times are wall times of one Python call (perf_counter_ns).

Run alone, it measures one row's updates without the rest of run.py's figures:

    python bench/updates.py ROW [--updates N] [--update-repeat R] [--query-passes P]
                                [--build-dir build/bench]
"""

import argparse
import json
import os
import random
import statistics
import sys
import tempfile
import time

# Files of the Linux tree that the linux-all row also measures: a large file with many
# symbols and a small one, where a graph-sized cost shows most.
LINUX_NAMED = ("kernel/sched/core.c", "lib/sort.c")

SEQUENCE_SEED = 1


def new_engine(qel, includes=None):
    """An initialised engine; includes None: preprocessing off, a list: on with those -I."""
    engine = qel.Engine()
    engine.initialize()
    config = qel.PreprocessConfig()
    config.enabled = includes is not None
    config.include_paths = includes or []
    engine.set_preprocess_config(config)
    return engine


def timed_ms(call, argument):
    start = time.perf_counter_ns()
    call(argument)
    return (time.perf_counter_ns() - start) / 1e6


def median_file(paths):
    """The median-size file of the list: the middle one by (size, path)."""
    ranked = sorted(paths, key=lambda p: (os.path.getsize(p), p))
    return ranked[len(ranked) // 2]


def chosen_files(name, paths, linux_root):
    """The row's files to measure: its median-size file, then for linux-all the named files
    that the list holds."""
    files = [median_file(paths)]
    if name == "linux-all":
        held = set(paths)
        for relative in LINUX_NAMED:
            path = os.path.join(linux_root, relative)
            if path in held and path not in files:
                files.append(path)
    return files


def graph_times(engine, path, repeat):
    """Medians over repeat rounds of reindex, remove, then index again (which restores the
    file, at the end of the list) of one file on the engine's graph."""
    rounds = {"reindex": [], "remove": [], "add": []}
    for _ in range(repeat):
        rounds["reindex"].append(timed_ms(engine.reindex_files, [path]))
        rounds["remove"].append(timed_ms(engine.remove_files, [path]))
        rounds["add"].append(timed_ms(engine.index_files, [path]))
    return {op: statistics.median(times) for op, times in rounds.items()}


def one_file_times(qel, path, repeat):
    """The same calls on a fresh engine holding only that file: index, reindex, remove;
    medians over repeat fresh engines."""
    rounds = {"reindex": [], "remove": [], "add": []}
    for _ in range(repeat):
        engine = new_engine(qel)
        rounds["add"].append(timed_ms(engine.index_files, [path]))
        rounds["reindex"].append(timed_ms(engine.reindex_files, [path]))
        rounds["remove"].append(timed_ms(engine.remove_files, [path]))
    return {op: statistics.median(times) for op, times in rounds.items()}


def graph_file_times(engine, path, repeat):
    """The file's size, its symbols in the graph and graph_times; one_file_times goes in
    "alone" later, once nothing more is measured on the graph."""
    symbols = len(json.loads(engine.get_file_symbols(path)))
    return {"path": path, "bytes": os.path.getsize(path), "symbols": symbols,
            "graph": graph_times(engine, path, repeat)}


def sequence_files(paths, count):
    """count files drawn at random (fixed seed) from the list, without repeats while the
    list is long enough."""
    rng = random.Random(SEQUENCE_SEED)
    if count <= len(paths):
        return rng.sample(paths, count)
    return [rng.choice(paths) for _ in range(count)]


def run_sequence(engine, files):
    """One reindex_files([f]) per file on the graph, in order; the time of each call."""
    return [timed_ms(engine.reindex_files, [path]) for path in files]


def sequence_one_file(qel, files):
    """For each file, reindex_files([f]) on a fresh engine that indexed only it."""
    times = []
    for path in files:
        engine = new_engine(qel)
        engine.index_files([path])
        times.append(timed_ms(engine.reindex_files, [path]))
    return times


def sequence_summary(files, graph_ms, alone_ms):
    slowest = max(range(len(graph_ms)), key=graph_ms.__getitem__)
    return {"count": len(files), "mean_ms": statistics.fmean(graph_ms),
            "median_ms": statistics.median(graph_ms),
            "max_ms": graph_ms[slowest], "max_path": files[slowest],
            "max_alone_ms": alone_ms[slowest], "total_s": sum(graph_ms) / 1000,
            "alone_mean_ms": statistics.fmean(alone_ms)}


def ratio(a, b, digits=1):
    return f"{a / b:.{digits}f}" if a and b else "-"


def ms_cell(ms):
    return f"{ms:.1f}" if ms >= 1 else f"{ms:.3f}"


def list_root(paths):
    """The directory that holds every file of the list, to print paths below it."""
    root = os.path.commonpath(paths) if paths else ""
    root = root if os.path.isdir(root) else os.path.dirname(root)
    return "" if root == os.sep else root


def display_path(path, root):
    return os.path.relpath(path, root) if root and path.startswith(root + os.sep) else path


def print_file_updates(rows):
    """One line per measured file of every row."""
    head = ["corpus", "file", "KB", "symbols"]
    for op in ("reindex", "remove", "add"):
        head += [f"{op} ms", "1-file ms", "x"]
    lines = [head]
    for row in rows:
        for f in row.get("files", []):
            line = [row["name"], display_path(f["path"], row["root"]), f"{f['bytes'] / 1024:.0f}",
                    str(f["symbols"])]
            for op in ("reindex", "remove", "add"):
                line += [ms_cell(f["graph"][op]), ms_cell(f["alone"][op]),
                         ratio(f["graph"][op], f["alone"][op])]
            lines.append(line)
    if len(lines) == 1:
        return
    widths = [max(len(line[i]) for line in lines) for i in range(len(head))]
    print("\none-file updates on the row's graph against an engine holding only that file "
          "(median of the repeats; add = index_files of the file just removed; x = graph / "
          "1-file; paths below the row's root):")
    for line in lines:
        print("  ".join(cell.rjust(w) if i > 1 else cell.ljust(w)
                        for i, (cell, w) in enumerate(zip(line, widths))))


def print_sequence(name, report):
    """The sequence's times, memory and the query latencies before and after it."""
    s = report["summary"]
    mb = lambda kb: f"{kb / 1024:.0f} MB"
    print(f"\n{s['count']} one-file reindexes of random files (seed {SEQUENCE_SEED}) on the "
          f"'{name}' graph:")
    print(f"  mean {s['mean_ms']:.2f} ms, median {s['median_ms']:.2f} ms, total "
          f"{s['total_s']:.1f} s; mean of their one-file times {s['alone_mean_ms']:.2f} ms; "
          f"mean / one-file mean = {ratio(s['mean_ms'], s['alone_mean_ms'], 2)}")
    print(f"  slowest call {s['max_ms']:.1f} ms ({display_path(s['max_path'], report['root'])}, "
          f"one-file {s['max_alone_ms']:.2f} ms)")
    m = report["memory"]
    print(f"  peak RSS (VmHWM): after index_files {mb(m['peak_build_kb'])}, after the "
          f"updates {mb(m['peak_updates_kb'])} "
          f"(x{m['peak_updates_kb'] / m['peak_build_kb']:.3f})")
    print(f"  RSS growth over the empty engine: after index_files {mb(m['growth_build_kb'])} "
          f"= {m['growth_build_kb'] * 1024 / m['symbols_build']:.0f} B/sym, after the updates "
          f"{mb(m['growth_updates_kb'])} = "
          f"{m['growth_updates_kb'] * 1024 / m['symbols_updates']:.0f} B/sym")
    if m["symbols_build"] != m["symbols_updates"]:
        print(f"  symbol_count changed: {m['symbols_build']} after index_files, "
              f"{m['symbols_updates']} after the updates")
    print(f"\nquery latency over the '{name}' graph, fresh and after the updates (same inputs; "
          f"each figure the lowest of {report['query_passes']} passes):")
    print(f"  {'':<36} {'fresh median':>12} {'after':>9} {'x':>5}   "
          f"{'fresh p99':>9} {'after':>9} {'x':>5}   (us)")
    print_latencies(report["fresh"], report["after"])
    if "twin" in report:
        print(f"\nthe same, against a graph of the same list indexed anew after the updates, "
              f"each call made on both back to back, in alternating order:")
        print(f"  {'':<36} {'anew median':>12} {'after':>9} {'x':>5}   "
              f"{'anew p99':>9} {'after':>9} {'x':>5}   (us)")
        print_latencies(report["twin"], report["twin_after"])


def print_latencies(fresh_rows, after_rows):
    for (label, fresh), (_, after) in zip(fresh_rows, after_rows):
        print(f"  {label:<36} {fresh['median_us']:12.1f} {after['median_us']:9.1f} "
              f"{ratio(after['median_us'], fresh['median_us'], 2):>5}   "
              f"{fresh['p99_us']:9.1f} {after['p99_us']:9.1f} "
              f"{ratio(after['p99_us'], fresh['p99_us'], 2):>5}")


def main():
    import run
    parser = argparse.ArgumentParser(description="one row's update figures (bench/README.md)")
    parser.add_argument("row", help="a row of run.py: c, python, ..., all, linux-all")
    parser.add_argument("--updates", type=int, default=1000)
    parser.add_argument("--update-repeat", type=int, default=3)
    parser.add_argument("--query-passes", type=int, default=3)
    parser.add_argument("--build-dir", default=os.path.join(run.ROOT, "build/bench"))
    args = parser.parse_args()
    if args.row == "all":
        paths = run.in_order([p for row in run.CORPORA for p in run.row_list(row[0])[0]],
                             "sorted")
    else:
        paths, _ = run.row_list(args.row)
    with tempfile.TemporaryDirectory() as scratch:
        list_file = os.path.join(scratch, f"{args.row}.list")
        run.write_list(list_file, paths)
        report = run.python_index(list_file, None, True, args.build_dir, 1,
                                  (args.row, args.update_repeat, args.updates,
                                   args.query_passes))
    print(f"'{args.row}': {len(paths)} files, {report['symbols']} symbols, index_files "
          f"{report['seconds']:.2f} s")
    print_file_updates([dict(report, name=args.row)])
    if "summary" in report:
        print_sequence(args.row, report)
    return 0


if __name__ == "__main__":
    sys.exit(main())
