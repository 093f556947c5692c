"""EdgeStore.to_graph of 10M edges built in the engine from the stored columns, against the
same file built the way the package did before: the store read whole into pyarrow, the edge
list handed to Graph.build. Time (best of 3) and peak memory (each in a fresh process, its
peak resident set beyond the store opened) in one run.

    python benchmarks/bench_to_graph.py [num_edges] [--before OTHER_BUILD_PYTHON]
"""

import argparse
import os
import subprocess
import sys
import tempfile

import numpy as np

from bench_common import fastest, random_edges

CHILD = r"""
import sys, time
import velmoradb


def high_water():
    # The process's own peak resident set (VmHWM, reset by exec, unlike ru_maxrss, which a child
    # inherits from its parent).
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))


path, how, out = sys.argv[1], sys.argv[2], sys.argv[3]
db = velmoradb.connect(path)
store = db.edge_store("http://example.org/e", "e")
base = high_water()
start = time.perf_counter()
if how == "engine":
    graph = store.to_graph(out, int(sys.argv[4]))
else:
    table = store.to_arrow()
    graph = velmoradb.Graph.build(out, int(sys.argv[4]), table.column("src"), table.column("dst"),
                                  eids=table.column("eid"))
    del table
elapsed = time.perf_counter() - start
print(graph.num_edges, elapsed, high_water() - base)
"""


def run(path, how, out, num_vertices, python=sys.executable):
    result = subprocess.run([python, "-c", CHILD, path, how, out, str(num_vertices)], check=True,
                            capture_output=True, text=True)
    edges, seconds, peak_kb = result.stdout.split()
    return int(edges), float(seconds), int(peak_kb) * 1024


def main():
    import velmoradb

    parser = argparse.ArgumentParser()
    parser.add_argument("num_edges", nargs="?", type=int, default=10_000_000)
    parser.add_argument("--before", help="another build's interpreter: its EdgeStore.to_graph is timed too")
    options = parser.parse_args()
    num_edges = options.num_edges
    num_vertices = max(num_edges // 10, 1)
    src, dst, _ = random_edges(num_vertices, num_edges)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "db")
        db = velmoradb.connect(path, create=True)
        store = db.edge_store("http://example.org/e", "e", create=True)
        store.append({"src": src, "dst": dst}, chunk_rows=1 << 20)
        del src, dst
        results = {}
        runs = [("engine", "engine", sys.executable), ("pyarrow", "pyarrow", sys.executable)]
        if options.before:
            runs.append(("before", "engine", options.before))
        for label, how, python in runs:
            best = None
            for repeat in range(3):
                edges, seconds, peak = run(path, how, os.path.join(tmp, f"{label}-{repeat}.csr"), num_vertices, python)
                assert edges == num_edges
                print(f"  {label} run {repeat}: {seconds:.3f} s, peak {peak / 2**20:.1f} MiB", flush=True)
                best = (seconds, peak) if best is None else (min(best[0], seconds), min(best[1], peak))
            results[label] = best
        engine, before = results["engine"], results["pyarrow"]
        print(f"to_graph of {num_edges:,} edges over {num_vertices:,} vertices")
        print(f"  engine from stored columns  {engine[0]:8.3f} s   peak {engine[1] / 2**20:8.1f} MiB")
        print(f"  to_arrow + Graph.build      {before[0]:8.3f} s   peak {before[1] / 2**20:8.1f} MiB")
        print(f"  ratio  time {engine[0] / before[0]:.2f}x   peak memory {engine[1] / max(before[1], 1):.2f}x")
        if options.before:
            old = results["before"]
            print(f"  to_graph of the other build  {old[0]:8.3f} s   peak {old[1] / 2**20:8.1f} MiB")
            print(f"  ratio to it  time {engine[0] / old[0]:.2f}x   peak memory {engine[1] / max(old[1], 1):.2f}x")


if __name__ == "__main__":
    main()
