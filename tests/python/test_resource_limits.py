"""A process short of descriptors or address space, each in a child process of its own:
a call either does its whole work or raises with the graph as it was, and a small
graph fits in little room."""

import json
import os
import shutil
import subprocess
import sys

import pytest

from conftest import REPO, write

HAS_COMPILER = bool(shutil.which("gcc") or shutil.which("clang"))

# Takes the build's module the way the tests do (conftest's path rules).
PRELUDE = f"""
import json, os, resource, sys
sys.path.insert(0, {str(REPO / "tests" / "python")!r})
import conftest, qel
"""

DESCRIPTORS = PRELUDE + """
preprocessed, history, paths = json.loads(sys.argv[1])

def engine():
    e = qel.Engine()
    e.initialize()
    if not preprocessed:
        e.set_preprocess_config(qel.PreprocessConfig())
    return e

def answers(e):
    return [e.symbol_count(), e.get_file_tree(), e.search_symbols("fn_", 1000),
            e.search_symbols("n_1", 1000), [s.file_path for s in e.lookup("fn_7")]]

full = engine()
full.index_files(history)
full.index_files(paths)
whole = answers(full)
del full

e = engine()
e.index_files(history)
before = answers(e)
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
outcomes = []
for spare in range(9):
    in_use = len(os.listdir("/proc/self/fd")) - 1  # less the listing's own descriptor
    resource.setrlimit(resource.RLIMIT_NOFILE, (in_use + spare, hard))
    try:
        e.index_files(paths)
        outcome = "indexed"
    except OSError as error:
        outcome = ("raised", error.errno)
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    if outcome == "indexed":
        assert answers(e) == whole, spare
        e.remove_files(paths)
    assert answers(e) == before, (spare, outcome)
    outcomes.append(outcome)
print(json.dumps(outcomes))
"""


@pytest.mark.parametrize("preprocessed", [False, True], ids=["plain", "preprocessed"])
def test_out_of_descriptors_raises_and_leaves_the_graph(tmp_path, preprocessed):
    if preprocessed and not HAS_COMPILER:
        pytest.skip("no C compiler on the search path")
    # Sources that read the same preprocessed or not, so that a batch the compiler could
    # not finish in a child short of descriptors gives the same graph from disk.
    history = [write(tmp_path, "kept.py", "def kept_one():\n    return 1\n")]
    paths = []
    for i in range(40):
        ext = "c" if i % 2 else "py"
        body = f"int fn_{i}(void) {{ return {i}; }}\n" if ext == "c" else f"def fn_{i}():\n    return {i}\n"
        paths.append(write(tmp_path, f"src/f{i}.{ext}", body))
    env = dict(os.environ, TMPDIR=str(tmp_path))
    done = subprocess.run([sys.executable, "-c", DESCRIPTORS,
                           json.dumps([preprocessed, history, paths])],
                          capture_output=True, text=True, timeout=120, env=env)
    assert done.returncode == 0, done.stderr
    outcomes = json.loads(done.stdout)
    # With no descriptor to spare, no listed file can be opened.
    assert outcomes[0] == ["raised", 24]
    assert all(o == "indexed" or o[0] == "raised" for o in outcomes)


ADDRESS_SPACE = PRELUDE + """
a, b = sys.argv[1:3]
e = qel.Engine()
e.initialize()
e.set_preprocess_config(qel.PreprocessConfig())
# The worker's stack and heap arena are made once and kept by the C library.
e.index_files([a])
e.remove_files([a])
e.index_files([a])

def vm_size():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024

resource.setrlimit(resource.RLIMIT_AS, (vm_size() + (8 << 20), resource.RLIM_INFINITY))
for _ in range(20):
    e.index_files([b])
    e.remove_files([b])
e.index_files([b])
print(json.dumps([e.symbol_count(), len(json.loads(e.search_symbols("eta_t", 10)))]))
"""


def test_one_file_graph_indexes_within_eight_megabytes(tmp_path):
    a = write(tmp_path, "a.py", "def alpha_one():\n    return 1\n")
    b = write(tmp_path, "b.py", "def beta_two():\n    return 2\n")
    done = subprocess.run([sys.executable, "-c", ADDRESS_SPACE, a, b],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == [4, 1]
