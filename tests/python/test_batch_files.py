"""Batch files of the preprocessor against other processes: every process numbers its
batch files from 0 in the temporary directory, so names that another process holds,
or that a killed one left behind, must never change a graph."""

import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import qel
from conftest import write

pytestmark = pytest.mark.skipif(not (shutil.which("gcc") or shutil.which("clang")),
                                reason="no C compiler on the search path")

# Indexes the listed files in fresh engines, one round after another, and prints each
# round's graph: every file's symbols with their lines.
INDEX_SCRIPT = r"""
import json, sys
import qel
rounds, paths = int(sys.argv[1]), sys.argv[2:]
for _ in range(rounds):
    e = qel.Engine()
    e.initialize()
    config = qel.PreprocessConfig()
    config.enabled = True
    config.batch_size = 2
    e.set_preprocess_config(config)
    assert e.index_files(paths) == len(paths)
    print(json.dumps([json.loads(e.get_file_symbols(p)) for p in paths]), flush=True)
"""

# Preprocessed, a file declares shown_<n> and get_<n> alone; read from disk it would
# declare hidden_<n> as well, and no get_<n>.
SOURCE = """\
#define GETTER(name) int get_##name(void) {{ return 0; }}
#if 0
int hidden_{n}(void) {{ return 0; }}
#endif
int shown_{n}(void) {{ return 1; }}
GETTER({n})
"""


@pytest.fixture
def tree(tmp_path):
    root = tmp_path / "src"
    return [write(root, f"f{n}.{'c' if n % 2 else 'cpp'}", SOURCE.format(n=n)) for n in range(12)]


def start(tmpdir, paths, rounds=1):
    env = dict(os.environ, TMPDIR=str(tmpdir),
               PYTHONPATH=os.pathsep.join([str(Path(qel.__file__).parent), *sys.path]))
    return subprocess.Popen([sys.executable, "-c", INDEX_SCRIPT, str(rounds), *paths],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)


def graphs(process):
    out, err = process.communicate(timeout=300)
    assert process.returncode == 0, err
    return [json.loads(line) for line in out.splitlines()]


def alone(tmp_path, paths):
    clean = tmp_path / "clean"
    clean.mkdir()
    [graph] = graphs(start(clean, paths))
    assert {s["name"] for f in graph for s in f} >= {"shown_0", "get_0"}
    assert not any(s["name"].startswith("hidden_") for f in graph for s in f)
    return graph


def test_two_processes_sharing_a_temporary_directory(tmp_path, tree):
    expected = alone(tmp_path, tree)
    shared = tmp_path / "shared"
    shared.mkdir()
    for _ in range(3):
        both = [start(shared, tree, rounds=4) for _ in range(2)]
        for process in both:
            assert graphs(process) == [expected] * 4
    assert list(shared.iterdir()) == []


def test_stale_batch_files_and_links(tmp_path, tree):
    expected = alone(tmp_path, tree)
    stale = tmp_path / "stale"
    stale.mkdir()
    planted = {}
    for n in range(10):
        for ext in ("c", "cpp"):
            planted[stale / f"qel_batch_{n}.{ext}"] = f'#include "{tree[0]}"\nint stale_{n};\n'
    for path, text in planted.items():
        path.write_text(text)
    target = Path(write(tmp_path, "target.c", "int target;\n"))
    (stale / "qel_batch_10.c").symlink_to(target)
    (stale / "qel_batch_10.cpp").symlink_to(tmp_path / "never_made.cpp")

    assert graphs(start(stale, tree)) == [expected]
    assert {p: p.read_text() for p in planted} == planted
    assert target.read_text() == "int target;\n"
    assert not (tmp_path / "never_made.cpp").exists()
    assert sorted(p.name for p in stale.iterdir()) == \
        sorted([p.name for p in planted] + ["qel_batch_10.c", "qel_batch_10.cpp"])
