"""DensityConfig and PreprocessConfig: defaults, conversions on write, refused writes
that leave the old value, independence of default_config results."""

import pickle
import re
import struct

import pytest

import qel


def f32(value):
    return struct.unpack("f", struct.pack("f", value))[0]


class Index:
    def __index__(self):
        return 7


class Floaty:
    def __float__(self):
        return 2.5


class Truthy:
    def __bool__(self):
        return True


def test_density_defaults():
    for config in (qel.DensityConfig(), qel.DensityConfig.default_config()):
        assert (config.score_threshold, config.min_edge_types, config.max_expansions,
                config.goldilocks_min, config.goldilocks_max) == (5.0, 2, 3, 5, 200)
        assert type(config.score_threshold) is float
        assert not hasattr(config, "weights")


def test_preprocess_defaults():
    config = qel.PreprocessConfig()
    assert (config.enabled, config.include_paths, config.defines, config.extra_flags,
            config.batch_size) == (False, [], [], [], 50)


def test_attribute_order():
    def props(cls):
        return [name for name, value in vars(cls).items() if isinstance(value, property)]

    assert props(qel.DensityConfig) == ["score_threshold", "min_edge_types", "max_expansions",
                                        "goldilocks_min", "goldilocks_max"]
    assert props(qel.PreprocessConfig) == ["enabled", "include_paths", "defines",
                                           "extra_flags", "batch_size"]


ACCEPTED = [
    (qel.DensityConfig, "score_threshold", 0.1, f32(0.1)),
    (qel.DensityConfig, "score_threshold", 3, 3.0),
    (qel.DensityConfig, "score_threshold", True, 1.0),
    (qel.DensityConfig, "score_threshold", Index(), 7.0),
    (qel.DensityConfig, "score_threshold", Floaty(), 2.5),
    (qel.DensityConfig, "score_threshold", 1e300, float("inf")),
    (qel.DensityConfig, "score_threshold", -1e300, float("-inf")),
    (qel.DensityConfig, "min_edge_types", -1, -1),
    (qel.DensityConfig, "min_edge_types", True, 1),
    (qel.DensityConfig, "max_expansions", 2**31 - 1, 2**31 - 1),
    (qel.DensityConfig, "goldilocks_min", -2**31, -2**31),
    (qel.DensityConfig, "goldilocks_max", Index(), 7),
    (qel.PreprocessConfig, "enabled", True, True),
    (qel.PreprocessConfig, "enabled", None, False),
    (qel.PreprocessConfig, "enabled", 2, True),
    (qel.PreprocessConfig, "enabled", 0, False),
    (qel.PreprocessConfig, "enabled", 0.5, True),
    (qel.PreprocessConfig, "enabled", Truthy(), True),
    (qel.PreprocessConfig, "include_paths", ("/a", "/b"), ["/a", "/b"]),
    (qel.PreprocessConfig, "defines", ["X", b"Y=1", bytearray(b"Z")], ["X", "Y=1", "Z"]),
    (qel.PreprocessConfig, "extra_flags", [], []),
    (qel.PreprocessConfig, "batch_size", 0, 0),
    (qel.PreprocessConfig, "batch_size", 2**64 - 1, 2**64 - 1),
    (qel.PreprocessConfig, "batch_size", False, 0),
]


@pytest.mark.parametrize("cls, field, value, stored", ACCEPTED)
def test_write_accepted(cls, field, value, stored):
    config = cls()
    setattr(config, field, value)
    assert getattr(config, field) == stored
    assert type(getattr(config, field)) is type(stored)


def test_nan_stays_nan():
    config = qel.DensityConfig()
    config.score_threshold = float("nan")
    assert config.score_threshold != config.score_threshold


REFUSED = [
    (qel.DensityConfig, "score_threshold", "1.0", "float"),
    (qel.DensityConfig, "score_threshold", None, "float"),
    (qel.DensityConfig, "score_threshold", 1j, "float"),
    (qel.DensityConfig, "score_threshold", [1.0], "float"),
    (qel.DensityConfig, "min_edge_types", 2.0, "int"),
    (qel.DensityConfig, "min_edge_types", 2**31, "int"),
    (qel.DensityConfig, "max_expansions", -2**31 - 1, "int"),
    (qel.DensityConfig, "goldilocks_min", None, "int"),
    (qel.DensityConfig, "goldilocks_max", "200", "int"),
    (qel.PreprocessConfig, "enabled", "yes", "bool"),
    (qel.PreprocessConfig, "enabled", [], "bool"),
    (qel.PreprocessConfig, "enabled", b"", "bool"),
    (qel.PreprocessConfig, "enabled", (), "bool"),
    (qel.PreprocessConfig, "enabled", {}, "bool"),
    (qel.PreprocessConfig, "include_paths", "/a", "list[str]"),
    (qel.PreprocessConfig, "include_paths", None, "list[str]"),
    (qel.PreprocessConfig, "defines", b"X", "list[str]"),
    (qel.PreprocessConfig, "defines", {"X"}, "list[str]"),
    (qel.PreprocessConfig, "defines", {"X": 1}, "list[str]"),
    (qel.PreprocessConfig, "extra_flags", (f for f in ["-O2"]), "list[str]"),
    (qel.PreprocessConfig, "extra_flags", ["-O2", 3], "list[str]"),
    (qel.PreprocessConfig, "extra_flags", ["-O2", None], "list[str]"),
    (qel.PreprocessConfig, "extra_flags", ["\ud800"], "list[str]"),
    (qel.PreprocessConfig, "batch_size", -1, "int"),
    (qel.PreprocessConfig, "batch_size", 1.5, "int"),
    (qel.PreprocessConfig, "batch_size", 2**64, "int"),
    (qel.PreprocessConfig, "batch_size", None, "int"),
    (qel.PreprocessConfig, "batch_size", "50", "int"),
]


@pytest.mark.parametrize("cls, field, value, type_name", REFUSED)
def test_write_refused_keeps_old_value(cls, field, value, type_name):
    config = cls()
    if field in ("include_paths", "defines", "extra_flags"):
        setattr(config, field, ["kept"])
    before = getattr(config, field)
    with pytest.raises(TypeError) as caught:
        setattr(config, field, value)
    assert getattr(config, field) == before
    message = str(caught.value)
    assert message.startswith(
        "(): incompatible function arguments. The following argument types are supported:\n"
        f"    1. (self: qel.{cls.__name__}, arg0: {type_name}) -> None\n\n"
        f"Invoked with: <qel.{cls.__name__} object at 0x")
    assert message.endswith(">, " + repr(value))


@pytest.mark.parametrize("cls", [qel.DensityConfig, qel.PreprocessConfig])
def test_deleting_an_attribute_is_refused(cls):
    config = cls()
    for name, value in vars(cls).items():
        if isinstance(value, property):
            with pytest.raises(AttributeError):
                delattr(config, name)


def test_lists_read_as_new_copies():
    config = qel.PreprocessConfig()
    config.include_paths = ("/usr/include/x", "/opt/y")
    read = config.include_paths
    read.append("/z")
    assert config.include_paths == ["/usr/include/x", "/opt/y"]
    assert config.include_paths is not config.include_paths


def test_invalid_utf8_define_is_stored_and_fails_on_read():
    config = qel.PreprocessConfig()
    config.defines = [b"BAD=\xff"]
    config.include_paths = ["/inc"]
    with pytest.raises(UnicodeDecodeError):
        config.defines
    assert config.include_paths == ["/inc"] and config.batch_size == 50
    qel.Engine().set_preprocess_config(config)


@pytest.mark.parametrize("call", [
    lambda: qel.DensityConfig(1),
    lambda: qel.DensityConfig(score_threshold=1.0),
    lambda: qel.PreprocessConfig(enabled=True),
    lambda: qel.PreprocessConfig([]),
])
def test_constructors_take_no_arguments(call):
    with pytest.raises(TypeError, match=r"^__init__\(\): incompatible constructor arguments"):
        call()


@pytest.mark.parametrize("cls", [qel.DensityConfig, qel.PreprocessConfig])
def test_init_again_does_nothing(cls):
    config = cls()
    name = "min_edge_types" if cls is qel.DensityConfig else "batch_size"
    setattr(config, name, 9)
    assert config.__init__() is None
    assert getattr(config, name) == 9


def test_default_config_results_are_independent():
    first = qel.DensityConfig.default_config()
    second = qel.DensityConfig().default_config()
    first.score_threshold = 99.0
    assert second.score_threshold == 5.0
    assert qel.DensityConfig.default_config().score_threshold == 5.0
    assert first is not second
    assert qel.DensityConfig.default_config.__doc__ == "default_config() -> qel.DensityConfig\n"


def test_default_config_changes_do_not_reach_smart_query_default(chain):
    engine, _ = chain
    before = engine.smart_query("caller").density.sufficient
    changed = qel.DensityConfig.default_config()
    changed.score_threshold = -1.0
    changed.min_edge_types = 0
    assert engine.smart_query("caller", changed).density.sufficient is True
    assert engine.smart_query("caller").density.sufficient == before


def test_plain_density_config_scores_zero(chain):
    engine, _ = chain
    for name in ("caller", "helper", "top"):
        density = engine.smart_query(name, qel.DensityConfig()).density
        assert density.weighted_score == 0.0 and density.sufficient is False


def test_no_repr_comparison_or_pickling():
    config = qel.DensityConfig()
    assert re.fullmatch(r"<qel\.DensityConfig object at 0x[0-9a-f]+>", repr(config))
    assert config != qel.DensityConfig() and config == config
    with pytest.raises(TypeError):
        pickle.dumps(qel.PreprocessConfig())
