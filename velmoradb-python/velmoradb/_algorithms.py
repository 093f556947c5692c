"""Graph algorithms: arguments checked and encoded for the engine, results read as tables.

The algorithms run in the engine (on its worker threads, without the interpreter lock); this
module only turns Python arguments into the engine's parameter text and the returned stream into
a pyarrow Table.
"""

from __future__ import annotations

import json
import math
import numbers
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
import pyarrow as pa

from ._arrow import capsule_table
from ._native import ext

__all__ = ["AlgorithmInfo", "catalog", "encode_params", "read_table"]


@dataclass(frozen=True)
class AlgorithmParam:
    name: str
    type: str
    default: str  # "" when required, "none" when optional without a default value
    description: str


@dataclass(frozen=True)
class AlgorithmInfo:
    """One algorithm: its name, what it computes, its parameters and its result columns."""

    name: str
    description: str
    params: tuple[AlgorithmParam, ...]
    columns: tuple[str, ...]
    weighted: bool

    def __repr__(self) -> str:
        params = ", ".join(p.name if p.default == "" else f"{p.name}={p.default}" for p in self.params)
        return f"{self.name}({params}) -> {', '.join(self.columns)}"


_CATALOG: tuple[AlgorithmInfo, ...] | None = None


def catalog() -> tuple[AlgorithmInfo, ...]:
    global _CATALOG
    if _CATALOG is None:
        _CATALOG = tuple(
            AlgorithmInfo(
                entry["name"],
                entry["description"],
                tuple(AlgorithmParam(p["name"], p["type"], p["default"], p["description"]) for p in entry["params"]),
                tuple(entry["columns"]),
                entry["weighted"],
            )
            for entry in json.loads(ext.algorithm_catalog())
        )
    return _CATALOG


def _value(key: str, value: object) -> object:
    if value is None or isinstance(value, (bool, str)):
        return value
    if isinstance(value, numbers.Integral):
        return int(value)
    if isinstance(value, numbers.Real):
        number = float(value)
        if not math.isfinite(number):
            raise ValueError(f"{key} must be a finite number, not {value!r}")
        return number
    if isinstance(value, (pa.Array, pa.ChunkedArray)):
        value = value.to_pylist()
    if isinstance(value, np.ndarray):
        value = value.tolist()
    if isinstance(value, Sequence):
        items = [_value(key, item) for item in value]
        if not all(isinstance(item, str) for item in items) and not all(
            isinstance(item, int) and not isinstance(item, bool) for item in items
        ):
            raise TypeError(f"{key} must be a list of integers or a list of texts")
        return items
    raise TypeError(f"{key} must be a number, a boolean, a text or a list, not {type(value).__name__}")


def encode_params(params: Mapping[str, object]) -> str:
    """The parameters as the engine's JSON text (None values left out)."""
    return json.dumps({key: _value(key, value) for key, value in params.items() if value is not None})


def read_table(stream: object) -> pa.Table:
    return capsule_table(stream)


def check_threads(threads: int | None) -> int | None:
    if threads is None:
        return None
    if isinstance(threads, bool) or not isinstance(threads, int) or threads < 1:
        raise ValueError(f"threads must be a positive integer or None, not {threads!r}")
    return threads


def describe(name: str) -> dict[str, Any]:
    for info in catalog():
        if info.name == name:
            return {"name": info.name, "params": [p.name for p in info.params], "columns": list(info.columns)}
    raise KeyError(name)
