"""Preprocessing measurement: index_files time with preprocessing on, side by side for
several builds in alternating runs; the compiler runs each build makes (how many, how many
over one file, the largest output and output/input ratio); and whether each file's records
depend on the batch size or the list order (its symbols, and what they relate to one step
out).

    python bench/preprocessing.py --build NAME=BUILD_DIR [--build ...] [--rounds N]
        [--only redis,linux,cpp] [--redis REDIS_SOURCE_DIR] [--runs] [--records]

A build dir holds the built module (its qel*.so). Times are the median of the rounds.
"""

import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LINUX = os.path.join(ROOT, "bench", "corpora", "linux")
LINUX_INCLUDES = [os.path.join(LINUX, d) for d in
                  ("include", "arch/x86/include", "include/uapi", "arch/x86/include/uapi")]
REDIS_INCLUDES = ("src", "deps/hiredis", "deps/linenoise", "deps/lua/src", "deps/hdr_histogram",
                  "deps/jemalloc/include")
CPP_ROOTS = [("/usr/include/boost", (".hpp",)), ("/usr/include/c++/12", (".h",)),
             ("/usr/lib/llvm-14/include", (".h", ".hpp"))]
CPP_SAMPLE = 400


def files_under(roots, extensions, recursive=True):
    out = []
    for root in roots:
        if recursive:
            for dirpath, dirnames, filenames in os.walk(root):
                dirnames.sort()
                out += [os.path.join(dirpath, f) for f in sorted(filenames) if f.endswith(extensions)]
        else:
            out += [os.path.join(root, f) for f in sorted(os.listdir(root)) if f.endswith(extensions)]
    return out


def corpus(name, args):
    """The list and the include paths of a row."""
    if name == "linux":
        return files_under([os.path.join(LINUX, d) for d in ("kernel", "mm")], (".c", ".h")), \
            LINUX_INCLUDES
    if name == "redis":
        base = args.redis
        files = files_under([os.path.join(base, "src"), os.path.join(base, "deps/hiredis")],
                            (".c", ".h"), recursive=False)
        return files, [os.path.join(base, d) for d in REDIS_INCLUDES]
    if name == "cpp":
        every = []
        for root, extensions in CPP_ROOTS:
            every += files_under([root], extensions)
        step = max(1, len(every) // CPP_SAMPLE)
        return every[::step][:CPP_SAMPLE], []
    raise SystemExit("unknown row " + name)


def child(spec):
    """In a fresh interpreter: index the list once with preprocessing on."""
    import qel
    engine = qel.Engine()
    engine.initialize()
    config = qel.PreprocessConfig()
    config.enabled = True
    config.include_paths = spec["includes"]
    config.batch_size = spec.get("batch_size", 50)
    engine.set_preprocess_config(config)
    start = time.perf_counter()
    engine.index_files(spec["paths"])
    seconds = time.perf_counter() - start
    report = {"seconds": seconds, "symbols": engine.symbol_count()}
    if spec.get("records"):
        # A file's symbols, and what each of its symbols relates to one step out: a macro
        # that changes only a call (a function's body) shows in the second.
        records = {}
        for p in spec["paths"]:
            symbols = engine.get_file_symbols(p)
            names = sorted({s["name"] for s in json.loads(symbols) if s["kind"] != "FileNode"})
            records[p] = [symbols, [[n, sorted(engine.query(n, 1, 0).related)] for n in names]]
        report["records"] = records
    print(json.dumps(report))


def run_child(build, spec, env_extra=None):
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
        json.dump(spec, f)
    env = dict(os.environ, PYTHONPATH=build)
    env.update(env_extra or {})
    try:
        out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", f.name],
                             check=True, capture_output=True, text=True, env=env).stdout
    finally:
        os.unlink(f.name)
    return json.loads(out.strip().splitlines()[-1])


# Stands in for gcc and g++: logs each run's include lines, input and output bytes, its
# wall time in ms, whether it echoed macros (-dD), and the files it was given.
WRAPPER = r"""#!/bin/bash
batch="${@: -1}"
n=$(grep -c '^#include' "$batch")
in=$(sed -n 's/^#include "\(.*\)"$/\1/p' "$batch" | tr '\n' '\0' | xargs -0 stat -c %s | awk '{s+=$1} END {print s+0}')
dd=0
for a in "$@"; do [[ "$a" == -dD ]] && dd=1; done
files=$(sed -n 's/^#include "\(.*\)"$/\1/p' "$batch" | tr '\n' '\t')
out=$(mktemp)
start=$(date +%s%N)
REAL "$@" > "$out"
status=$?
ms=$(( ($(date +%s%N) - start) / 1000000 ))
echo "$n $in $(stat -c %s "$out") $ms $dd	$files" >> LOG
cat "$out"
rm -f "$out"
exit $status
"""


def compiler_runs(build, paths, includes):
    """What the compiler runs of one index_files call were. A run over several files whose
    files all ran together before is a group rerun; one over one file after a run that held
    it is a file rerun alone."""
    scratch = tempfile.mkdtemp(prefix="qel_pp_runs_")
    log = os.path.join(scratch, "runs.log")
    for name in ("gcc", "g++"):
        with open(os.path.join(scratch, name), "w") as f:
            f.write(WRAPPER.replace("REAL", shutil.which(name)).replace("LOG", log))
        os.chmod(os.path.join(scratch, name), 0o755)
    run_child(build, {"paths": paths, "includes": includes},
              {"PATH": scratch + os.pathsep + os.environ["PATH"]})
    runs = []
    with open(log) as f:
        for line in f:
            head, _, names = line.rstrip("\n").partition("\t")
            n, inb, outb, ms, dd = map(int, head.split())
            runs.append((n, inb, outb, ms, dd, frozenset(x for x in names.split("\t") if x)))
    shutil.rmtree(scratch)
    seen = set()
    first, group_reruns, alone_reruns = [], [], []
    for run in runs:
        files = run[5]
        if files and files <= seen:
            (group_reruns if run[0] > 1 else alone_reruns).append(run)
        else:
            first.append(run)
        seen |= files
    def ms(rs):
        return sum(r[3] for r in rs)
    return {"runs": len(runs), "runs_of_one_file": sum(1 for r in runs if r[0] == 1),
            "first_runs": len(first), "first_runs_ms": ms(first),
            "first_runs_output_mb": round(sum(r[2] for r in first) / 1e6, 1),
            "group_reruns": len(group_reruns),
            "group_rerun_files": sum(r[0] for r in group_reruns),
            "group_reruns_ms": ms(group_reruns),
            "files_rerun_alone": len(alone_reruns), "alone_reruns_ms": ms(alone_reruns),
            "largest_output_mb": round(max(r[2] for r in runs) / 1e6, 1),
            "largest_ratio": round(max(r[2] / max(r[1], 1) for r in runs), 1)}


def records_differ(build, paths, includes):
    """Files whose records under batch size 50 (in list order, shuffled) or 2 differ from
    batch size 1."""
    alone = run_child(build, {"paths": paths, "includes": includes, "batch_size": 1,
                              "records": True})["records"]
    shuffled = list(paths)
    random.Random(27).shuffle(shuffled)
    out = {}
    for label, order, size in (("batch 50", paths, 50), ("batch 50 shuffled", shuffled, 50),
                               ("batch 2", paths, 2)):
        got = run_child(build, {"paths": order, "includes": includes, "batch_size": size,
                                "records": True})["records"]
        out[label] = sorted(p for p in paths if got[p] != alone[p])
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--child")
    parser.add_argument("--build", action="append", default=[])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--only", default="redis,linux,cpp")
    parser.add_argument("--redis")
    parser.add_argument("--runs", action="store_true")
    parser.add_argument("--records", action="store_true")
    parser.add_argument("--no-times", action="store_true")
    args = parser.parse_args()
    if args.child:
        with open(args.child) as f:
            child(json.load(f))
        return
    builds = [b.split("=", 1) for b in args.build]
    for row in args.only.split(","):
        if row == "redis" and not args.redis:
            print("redis: no source given (--redis)")
            continue
        paths, includes = corpus(row, args)
        print(f"{row}: {len(paths)} files")
        if not args.no_times:
            times = {name: [] for name, _ in builds}
            for _ in range(args.rounds):
                for name, build in builds:
                    times[name].append(run_child(build, {"paths": paths, "includes": includes})
                                       ["seconds"])
            for name, _ in builds:
                print(f"  {name}: median {statistics.median(times[name]):.2f} s "
                      f"(runs {', '.join(f'{t:.2f}' for t in times[name])})")
        for name, build in builds:
            if args.runs:
                print(f"  {name} compiler runs: {compiler_runs(build, paths, includes)}")
            if args.records:
                differ = records_differ(build, paths, includes)
                print(f"  {name} files whose records differ from batch size 1: "
                      + ", ".join(f"{k} {len(v)} {v[:5]}" for k, v in differ.items()))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
