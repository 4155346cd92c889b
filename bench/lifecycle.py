"""Lifecycle soak: many cycles of index, re-index and remove over the same files in one
engine, with the process's resident set size before and after.

    PYTHONPATH=build .venv/bin/python bench/lifecycle.py [--cycles 200] [--no-preprocess]
                                                           [--files LIST]

The files are copies of this repository's own C and C++ sources plus small generated sources in
each of the ten languages (or the paths listed one per line in LIST). The first cycle
warms the allocator; growth is measured from the end of it to the end of the last one.
A flat run shows a growth near zero that does not scale with --cycles.
"""

import argparse
import os
import shutil
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

import qel  # noqa: E402

TEMPLATES = {
    "c": "#include <stdio.h>\n#define LIMIT_{i} {i}\nstruct point_{i} {{ int x; int y; }};\n"
         "static int helper_{i}(int v) {{ return v + LIMIT_{i}; }}\n"
         "int caller_{i}(struct point_{i} *p) {{ return helper_{i}(p->x) + printf(\"%d\", p->y); }}\n",
    "cpp": "#include <vector>\nnamespace ns_{i} {{\nclass Base_{i} {{ public: virtual int run() = 0; }};\n"
           "class Impl_{i} : public Base_{i} {{ public: int run() override {{ return helper(); }}\n"
           "  int helper() {{ return {i}; }} }};\ntemplate <typename T> T twice(T v) {{ return v * 2; }}\n}}\n",
    "cs": "using System;\nnamespace N{i} {{\ninterface IRun{i} {{ int Run(); }}\n"
          "class Impl{i} : IRun{i} {{ public int Run() {{ return Helper(); }} int Helper() {{ return {i}; }}\n"
          "  public string Name {{ get; set; }} }}\n}}\n",
    "go": "package p{i}\n\nimport \"fmt\"\n\ntype Point{i} struct {{ X, Y int }}\n\n"
          "func (p *Point{i}) Sum() int {{ return helper{i}(p.X) + p.Y }}\n\n"
          "func helper{i}(v int) int {{ fmt.Println(v); return v + {i} }}\n",
    "java": "package p{i};\nimport java.util.List;\ninterface Runner{i} {{ int run(); }}\n"
            "class Impl{i} implements Runner{i} {{ public int run() {{ return helper(); }}\n"
            "  private int helper() {{ return {i}; }} }}\n",
    "js": "import {{ x }} from './dep{i}.js';\nclass Widget{i} extends Base {{ render() {{ return helper{i}(x); }} }}\n"
          "function helper{i}(v) {{ return v + {i}; }}\nconst arrow{i} = (a) => helper{i}(a);\n",
    "py": "import os\n\n\nclass Widget{i}(Base):\n    def render(self):\n        return helper_{i}(os.sep)\n\n\n"
          "def helper_{i}(value):\n    return value * {i}\n",
    "rs": "use std::fmt;\npub struct Point{i} {{ x: i32 }}\npub trait Run{i} {{ fn run(&self) -> i32; }}\n"
          "impl Run{i} for Point{i} {{ fn run(&self) -> i32 {{ helper{i}(self.x) }} }}\n"
          "fn helper{i}(v: i32) -> i32 {{ v + {i} }}\n",
    "ts": "import {{ x }} from './dep{i}';\ninterface Shape{i} {{ area(): number; }}\n"
          "class Square{i} implements Shape{i} {{ area(): number {{ return helper{i}(x); }} }}\n"
          "function helper{i}(v: number): number {{ return v + {i}; }}\ntype Alias{i} = Shape{i};\n",
    "tsx": "import React from 'react';\nfunction View{i}(props: {{ n: number }}) {{ return <div>{{helper{i}(props.n)}}</div>; }}\n"
           "function helper{i}(v: number): number {{ return v + {i}; }}\n",
}


def generated_files(directory, per_language=10):
    paths = []
    for ext, template in TEMPLATES.items():
        for i in range(per_language):
            path = os.path.join(directory, f"gen_{ext}_{i}.{ext}")
            with open(path, "w") as f:
                f.write(template.format(i=i))
            paths.append(path)
    return paths


def repository_sources(directory):
    """Copies of this repository's C++ sources, which others may edit during the run."""
    paths = []
    for part in ("core", "extract", "engine", "python", "tests/cpp"):
        for source_dir, _, names in os.walk(os.path.join(ROOT, part)):
            for name in sorted(n for n in names if n.endswith((".c", ".h", ".cpp"))):
                copy = os.path.join(directory, os.path.relpath(source_dir, ROOT), name)
                os.makedirs(os.path.dirname(copy), exist_ok=True)
                shutil.copyfile(os.path.join(source_dir, name), copy)
                paths.append(copy)
    return paths


def rss_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def cycle(engine, paths):
    baked = engine.index_files(paths)
    count = engine.symbol_count()
    rebaked = engine.reindex_files(paths)
    # Reading results too: every record and JSON text is built and dropped.
    engine.lookup("helper_1")
    engine.query("caller_1")
    engine.search_symbols("help", 50)
    engine.get_file_tree()
    if engine.symbol_count() != count or rebaked != baked:
        raise SystemExit("re-indexing changed the graph")
    engine.remove_files(paths)
    if engine.symbol_count() != 0:
        raise SystemExit("removal left symbols behind")
    return baked, count


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cycles", type=int, default=200)
    parser.add_argument("--no-preprocess", action="store_true")
    parser.add_argument("--files", help="file with one path per line")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="qel_lifecycle_") as scratch:
        # Batch files in a private directory: another process's leftovers cannot clash.
        os.environ["TMPDIR"] = scratch
        if args.files:
            with open(args.files) as f:
                paths = [line.rstrip("\n") for line in f if line.strip()]
        else:
            paths = repository_sources(scratch) + generated_files(scratch)
        engine = qel.Engine()
        engine.initialize()
        if args.no_preprocess:
            engine.set_preprocess_config(qel.PreprocessConfig())

        before = rss_kib()
        start = time.monotonic()
        baked, symbols = cycle(engine, paths)
        warm = rss_kib()
        samples = []
        for number in range(2, args.cycles + 1):
            cycle(engine, paths)
            if number % max(args.cycles // 4, 1) == 0:
                samples.append(f"{number}: {rss_kib()}")
        after = rss_kib()
        seconds = time.monotonic() - start

    print(f"files {len(paths)}, baked {baked}, symbols {symbols}, cycles {args.cycles}, "
          f"preprocess {'off' if args.no_preprocess else 'as initialised'}, {seconds:.1f} s")
    print(f"RSS KiB: before {before}, after cycle 1 {warm}, after cycle {args.cycles} {after}")
    print(f"RSS KiB by cycle: {', '.join(samples)}")
    print(f"growth after warm-up: {after - warm} KiB "
          f"({(after - warm) / max(args.cycles - 1, 1):.1f} KiB per cycle)")


if __name__ == "__main__":
    sys.exit(main())
