"""Helpers the benchmark scripts share: timing, IPC bytes and random edge lists."""

import gc
import time

import numpy as np
import pyarrow as pa


def best_of(repeats, function, setup=None):
    """Fastest wall time of `repeats` runs (each after `setup`, untimed), and the last result."""
    best, result = float("inf"), None
    for _ in range(repeats):
        result = None
        if setup is not None:
            setup()
        gc.collect()
        start = time.perf_counter()
        result = function()
        best = min(best, time.perf_counter() - start)
    return best, result


def fastest(repeats, function):
    """Fastest wall time of `repeats` runs of `function`."""
    return best_of(repeats, function)[0]


def ipc_bytes(table):
    """A table as Arrow IPC stream bytes."""
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, table.schema) as writer:
        writer.write_table(table)
    return sink.getvalue().to_pybytes()


def random_edges(num_vertices, num_edges):
    """A reproducible random edge list: sources, destinations and edge ids, all uint64."""
    rng = np.random.default_rng(20240611)
    src = rng.integers(0, num_vertices, num_edges, dtype=np.uint64)
    dst = rng.integers(0, num_vertices, num_edges, dtype=np.uint64)
    return src, dst, np.arange(num_edges, dtype=np.uint64)
