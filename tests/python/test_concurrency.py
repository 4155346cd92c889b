"""Python threads calling one engine, and several engines at once, for a bounded time:
no crash, no deadlock, and every answer one that some order of the calls could give."""

import json
import random
import shutil
import threading
import time
from collections import Counter

import pytest

import qel
from conftest import write

DURATION = 1.5  # seconds of calls per test
JOIN_TIMEOUT = 60
MAX_COPIES = 2

SOURCE = """
int shared(void) {{ return {i}; }}
int helper_{i}(int x) {{ return x + {i}; }}
int caller_{i}(int y) {{ return helper_{i}(y) + shared(); }}
"""


class Corpus:
    """n small C files; each copy of file i holds the same symbols in the same order."""

    def __init__(self, root, n, tag=""):
        self.paths = [write(root, f"{tag}unit{i}.c", SOURCE.format(i=i)) for i in range(n)]
        self.index = {path: i for i, path in enumerate(self.paths)}
        probe = qel.Engine()
        probe.initialize()
        probe.set_preprocess_config(qel.PreprocessConfig())
        probe.index_files(self.paths)
        self.listing = {p: json.loads(probe.get_file_symbols(p)) for p in self.paths}
        sizes = {len(listing) for listing in self.listing.values()}
        assert len(sizes) == 1
        self.per_file = sizes.pop()
        assert self.per_file == 4  # the File symbol and three functions

    def copies_in(self, path, listing):
        """How many whole copies of the file a get_file_symbols answer holds."""
        one = self.listing[path]
        copies, rest = divmod(len(listing), len(one))
        assert rest == 0 and listing == one * copies, "a file listed in part"
        return copies


def check_views(engine, corpus, rng):
    """One random read and the invariants its answer must meet whatever the order."""
    path = rng.choice(corpus.paths)
    i = corpus.index[path]
    view = rng.randrange(8)
    if view == 0:
        count = engine.symbol_count()
        assert count % corpus.per_file == 0
        assert 0 <= count <= corpus.per_file * MAX_COPIES * len(corpus.paths)
    elif view == 1:
        copies = corpus.copies_in(path, json.loads(engine.get_file_symbols(path)))
        assert copies <= MAX_COPIES
    elif view == 2:
        by_file = Counter(s.file_path for s in engine.lookup("shared"))
        assert set(by_file) <= set(corpus.paths)
        assert all(n <= MAX_COPIES for n in by_file.values())
    elif view == 3:
        result = engine.query(f"caller_{i}", 1, qel.relation_bit(qel.Calls))
        assert {s.file_path for s in result.symbols} <= {path}
        # The call edges come and go with the symbols of their file.
        assert ("helper_" + str(i) in result.related) == bool(result.symbols)
    elif view == 4:
        hits = json.loads(engine.search_symbols("helper_", 100))
        names = [h["name"] for h in hits]
        assert len(names) == len(set(names))
        for hit in hits:
            assert hit["file"] == corpus.paths[int(hit["name"].split("_")[1])]
    elif view == 5:
        listed = [f["path"] for f in json.loads(engine.get_file_tree())]
        assert len(listed) == len(set(listed)) and set(listed) <= set(corpus.paths)
    elif view == 6:
        result = engine.smart_query(f"helper_{i}")
        assert result.density.expansions_used >= 0
    else:
        entries = engine.lookup(f"helper_{i}")
        assert [(e.file_path, e.start_line) for e in entries] == [(path, 2)] * len(entries)


class Mutator:
    """Index, re-index and remove over files that only this mutator changes, keeping a
    model of how many copies of each it has put into the engine."""

    def __init__(self, engine, corpus, paths, seed):
        self.engine, self.corpus, self.paths = engine, corpus, paths
        self.copies = dict.fromkeys(paths, 0)
        self.rng = random.Random(seed)

    def step(self):
        batch = self.rng.sample(self.paths, self.rng.randint(1, len(self.paths)))
        op = self.rng.randrange(3)
        if op == 0 and all(self.copies[p] < MAX_COPIES for p in batch):
            assert self.engine.index_files(batch) == len(batch)
            for p in batch:
                self.copies[p] += 1
        elif op == 1:
            assert self.engine.reindex_files(batch) == len(batch)
            self.copies.update(dict.fromkeys(batch, 1))
        else:
            self.engine.remove_files(batch)
            self.copies.update(dict.fromkeys(batch, 0))
        # Nobody else changes these files: each holds exactly the model's copies.
        path = self.rng.choice(self.paths)
        listing = json.loads(self.engine.get_file_symbols(path))
        assert self.corpus.copies_in(path, listing) == self.copies[path]


def run_threads(bodies):
    """Runs each body in a loop on a thread of its own for DURATION seconds; re-raises
    the first failure and fails on a thread that does not end."""
    stop = time.monotonic() + DURATION
    errors = []

    def loop(body):
        try:
            while True:  # at least one round, however late the thread starts
                body()
                if time.monotonic() >= stop:
                    break
        except BaseException as error:  # noqa: BLE001 - reported to the main thread
            errors.append(error)

    threads = [threading.Thread(target=loop, args=(body,), daemon=True, name=name)
               for name, body in bodies.items()]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(JOIN_TIMEOUT)
    assert not any(t.is_alive() for t in threads), "a thread did not finish: deadlock?"
    if errors:
        raise errors[0]


def plain_engine():
    e = qel.Engine()
    e.initialize()
    e.set_preprocess_config(qel.PreprocessConfig())
    return e


def test_one_mutator_and_readers_on_one_engine(tmp_path):
    corpus = Corpus(tmp_path, 6)
    engine = plain_engine()
    mutator = Mutator(engine, corpus, corpus.paths, seed=1)
    readers = {f"reader{k}": (lambda rng=random.Random(k): check_views(engine, corpus, rng))
               for k in range(4)}
    models = []

    def mutate():
        mutator.step()
        # Only this thread changes the engine, so the total follows the model exactly.
        expected = corpus.per_file * sum(mutator.copies.values())
        assert engine.symbol_count() == expected
        models.append(expected)

    run_threads({"mutator": mutate, **readers})
    assert len(set(models)) > 1  # the store really changed while it was read


def test_several_mutators_and_readers_on_one_engine(tmp_path):
    corpus = Corpus(tmp_path, 8)
    engine = plain_engine()
    mutators = [Mutator(engine, corpus, corpus.paths[k::4], seed=k) for k in range(4)]
    bodies = {f"mutator{k}": m.step for k, m in enumerate(mutators)}
    bodies.update({f"reader{k}": (lambda rng=random.Random(10 + k): check_views(engine, corpus, rng))
                   for k in range(3)})
    run_threads(bodies)
    expected = corpus.per_file * sum(sum(m.copies.values()) for m in mutators)
    assert engine.symbol_count() == expected
    for m in mutators:
        for path, copies in m.copies.items():
            assert corpus.copies_in(path, json.loads(engine.get_file_symbols(path))) == copies


def test_several_engines_at_once(tmp_path, monkeypatch):
    # Batch files of the preprocessing engine stay out of the shared temporary directory.
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    corpus = Corpus(tmp_path, 5)
    engines = [plain_engine() for _ in range(3)]
    if shutil.which("gcc") or shutil.which("clang"):
        preprocessing = qel.Engine()
        preprocessing.initialize()  # finds the compiler and preprocesses
        engines.append(preprocessing)
    bodies = {}
    mutators = []
    for k, engine in enumerate(engines):
        mutator = Mutator(engine, corpus, corpus.paths, seed=100 + k)
        mutators.append(mutator)
        rng = random.Random(200 + k)

        def body(engine=engine, mutator=mutator, rng=rng):
            mutator.step()
            assert engine.symbol_count() == corpus.per_file * sum(mutator.copies.values())
            check_views(engine, corpus, rng)

        bodies[f"engine{k}"] = body
    # A new engine made, used and dropped on each round beside the long-lived ones.
    def short_lived():
        with qel.Engine() as e:
            e.set_preprocess_config(qel.PreprocessConfig())
            assert e.index_files(corpus.paths[:2]) == 2
            assert e.symbol_count() == 2 * corpus.per_file

    bodies["short_lived"] = short_lived
    run_threads(bodies)
    for engine, mutator in zip(engines, mutators):
        assert engine.symbol_count() == corpus.per_file * sum(mutator.copies.values())


def test_pincer_extract_and_engines_from_many_threads(tmp_path):
    corpus = Corpus(tmp_path, 2)
    path = corpus.paths[0]
    expected = qel.Engine.pincer_extract(path, 1, 4, "helper_0", 0).code
    assert "helper_0(" in expected

    def extract():
        assert qel.Engine.pincer_extract(path, 1, 4, "helper_0", 0).code == expected

    engine = plain_engine()
    mutator = Mutator(engine, corpus, corpus.paths, seed=7)
    run_threads({"extract0": extract, "extract1": extract, "mutator": mutator.step})


@pytest.mark.parametrize("calls", [2, 50])
def test_results_from_other_threads_outlive_their_engine(tmp_path, calls):
    corpus = Corpus(tmp_path, 1)
    results = []

    def work():
        e = plain_engine()
        e.index_files(corpus.paths)
        results.append((e.lookup("helper_0"), e.query("caller_0"), e.get_file_tree()))

    threads = [threading.Thread(target=work) for _ in range(calls)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(JOIN_TIMEOUT)
    assert not any(t.is_alive() for t in threads)
    assert len(results) == calls
    for entries, query, tree in results:
        assert [(e.name, e.file_path) for e in entries] == [("helper_0", corpus.paths[0])]
        assert "helper_0" in query.related
        assert json.loads(tree) == [{"name": "unit0.c", "path": corpus.paths[0]}]
