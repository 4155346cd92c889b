"""Checks that the bake's result depends on the list and not on the worker count: digests
(`qel_bench digest`) of one benchmark row's list in sorted, shuffled and largest-first order
on 1, 2 and 8 workers, with preprocessing off and on. Prints a table and what is equal.

    python bench/digest_check.py ROW [--bench BUILD/bench/qel_bench] [--against OTHER_qel_bench]

--against also digests each order on one worker with another build (say, one from before a
change) and checks that this build's digests equal it. Exits 1 when a check fails.
"""

import argparse
import os
import sys
import tempfile

import run

WORKERS = (1, 2, 8)
# What a digest says about the graph and the bake's counts (not its time).
FIELDS = ("files", "symbols", "edges", "preprocessed_files", "read_files", "symbol_sum",
          "edge_sum", "arena_sum", "search_sum")


def digest(bench, list_file, workers, includes):
    command = [bench, "digest", list_file, str(workers)]
    if includes is not None:
        command += ["pp"] + includes
    result = run.run_json(command)
    return tuple(result[f] for f in FIELDS), result["pp"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("row", help="a benchmark row, e.g. cpp or python")
    parser.add_argument("--bench", default=os.path.join(run.ROOT, "build/bench/bench/qel_bench"))
    parser.add_argument("--against", help="another qel_bench to compare the 1-worker digests with")
    args = parser.parse_args()

    paths, includes = run.row_list(args.row)
    settings = (("off", None), ("on", includes or []))
    table = []  # (order, pp, workers, build, digest)
    checks = []  # (passed, text)
    with tempfile.TemporaryDirectory() as scratch:
        for order in run.ORDERS:
            list_file = os.path.join(scratch, f"{order}.list")
            run.write_list(list_file, run.in_order(paths, order))
            for pp, pp_includes in settings:
                print(f"[{args.row}] {order}, pp {pp}", file=sys.stderr, flush=True)
                runs = {}
                for workers in WORKERS:
                    runs[workers], compiled = digest(args.bench, list_file, workers, pp_includes)
                    table.append((order, pp, str(workers), "this", runs[workers]))
                if pp == "on" and not compiled:
                    checks.append((False, f"{order}, pp on: no compiler found, nothing preprocessed"))
                others = [w for w in WORKERS if w != 1]
                same = [w for w in others if runs[w] == runs[1]]
                checks.append((len(same) == len(others),
                               f"{order}, pp {pp}: 1 worker = " +
                               ", ".join(f"{w} workers {'yes' if w in same else 'NO'}"
                                         for w in others)))
                if args.against:
                    before, _ = digest(args.against, list_file, 1, pp_includes)
                    table.append((order, pp, "1", "against", before))
                    checks.append((before == runs[1],
                                   f"{order}, pp {pp}: this build = --against build (1 worker): "
                                   f"{'yes' if before == runs[1] else 'NO'}"))
    for pp, _ in settings:
        firsts = {order: d for order, p, w, build, d in table
                  if p == pp and w == "1" and build == "this"}
        distinct = len(set(firsts.values())) == len(firsts)
        checks.append((distinct, f"pp {pp}: the three orders' digests differ from one another "
                                 f"(the store follows the list): {'yes' if distinct else 'NO'}"))

    print(f"digests of the '{args.row}' row ({len(paths)} files); build: {args.bench}"
          + (f"; against: {args.against}" if args.against else ""))
    head = ("order", "pp", "workers", "build") + FIELDS
    lines = [head] + [(o, p, w, b) + tuple(str(v) for v in d) for o, p, w, b, d in table]
    widths = [max(len(line[i]) for line in lines) for i in range(len(head))]
    for line in lines:
        print("  ".join(cell.ljust(width) for cell, width in zip(line, widths)))
    print()
    for passed, text in checks:
        print(("ok    " if passed else "FAIL  ") + text)
    failed = sum(1 for passed, _ in checks if not passed)
    print(f"{len(checks) - failed} checks passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
