"""Makes `import qel` find the module of a build tree, and offers small source trees."""

import importlib.util
import os
import sys
import textwrap
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]


def _build_dir():
    path = Path(os.environ.get("QEL_BUILD_DIR", "build"))
    return path if path.is_absolute() else REPO / path


# An explicitly named build directory wins over everything else; the default one is
# only a fallback for when no module is importable (installed or on PYTHONPATH).
if "QEL_BUILD_DIR" in os.environ:
    sys.path.insert(0, str(_build_dir()))
elif importlib.util.find_spec("qel") is None:
    sys.path.append(str(_build_dir()))

import qel  # noqa: E402


def write(root, relative, text, mode="w"):
    """Writes dedented source text (or raw bytes) below root and returns the path as str."""
    path = Path(root) / relative
    path.parent.mkdir(parents=True, exist_ok=True)
    if isinstance(text, bytes):
        path.write_bytes(text)
    else:
        path.write_text(textwrap.dedent(text).lstrip("\n"))
    return str(path)


# helper is called by caller, which is called by top: a chain of two Calls edges.
CHAIN_C = """
int helper(int x) {
  return x + 1;
}

int caller(int y) {
  return helper(y) * 2;
}

int top(void) {
  return caller(3);
}
"""


@pytest.fixture
def engine():
    """An initialised engine that bakes without the preprocessor, so that results
    do not depend on which compiler the machine has."""
    e = qel.Engine()
    e.initialize()
    e.set_preprocess_config(qel.PreprocessConfig())
    yield e
    e.release()


@pytest.fixture
def chain(tmp_path, engine):
    """The engine with CHAIN_C indexed; yields (engine, path of the file)."""
    path = write(tmp_path, "chain.c", CHAIN_C)
    assert engine.index_files([path]) == 1
    return engine, path


@pytest.fixture(autouse=True, scope="session")
def private_batch_directory(tmp_path_factory):
    """The session's batch files go to a temporary directory of its own, so that a test
    run leaves nothing in the shared one (a killed run would leave its batch files)."""
    old = os.environ.get("TMPDIR")
    os.environ["TMPDIR"] = str(tmp_path_factory.mktemp("batches"))
    yield
    if old is None:
        os.environ.pop("TMPDIR", None)
    else:
        os.environ["TMPDIR"] = old
