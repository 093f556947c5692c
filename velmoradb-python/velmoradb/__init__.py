"""VelmoraDB: a graph database for Python.

    import velmoradb

    with velmoradb.connect("social", create=True) as db:          # social.vlmr, a directory
        people = db.node_store("http://example.org/Person", "Person", create=True)
        people.append({"name": ["Ada", "Grace"]}, created_lsn=1)  # gives nids 0 and 1
        knows = db.edge_store("http://example.org/knows", "knows", create=True)
        knows.append({"src": [0], "dst": [1]}, created_lsn=1)
        print(db.query("MATCH (p:Person) RETURN p.name"))         # a pyarrow.Table
        with knows.to_graph("knows.csr", num_vertices=2) as graph:
            print(graph.neighbors(0))                             # [1]

connect(path, create=False)
    Opens (or creates) a bundle and gives a ``Bundle``.
Bundle
    Its node and edge stores; ``query`` (Wend) and ``execute`` (plan JSON) give pyarrow Tables.
NodeStore, EdgeStore
    Take any Arrow data (pyarrow, polars, pandas, duckdb, dicts) and give it back as Arrow.
Graph
    An adjacency file mapped for traversals, with numpy views and ``to_scipy()``.
VelmoraDbError
    Every engine failure, with a stable ``code`` ("VLM-9003"), ``message`` and ``hint``.

Modules: ``velmoradb.chunks`` (per-chunk reads), ``velmoradb.dask`` (stores as Dask DataFrames),
``velmoradb.native`` (the engine's own functions, on paths and Arrow IPC bytes).
Extras: ``velmoradb[scipy]``, ``velmoradb[progress]`` (tqdm bars), ``velmoradb[dask]``,
``velmoradb[all]``.
"""

import sys as _sys

# Before anything else of the package: puts the extension modules built for the installed
# pyarrow into sys.modules, or raises ImportError naming the pyarrow releases that work.
from ._native import native
from .bundle import Bundle, connect
from .errors import VelmoraDbError
from .graph import Graph
from .store import EdgeStore, NodeStore

__all__ = ["connect", "Bundle", "NodeStore", "EdgeStore", "Graph", "VelmoraDbError", "native"]

__version__ = native.native_engine_version()

# VelmoraDbError gives "velmoradb_native" as its module. Pickle finds classes by module and name,
# so that name must lead to the engine's module for errors raised in worker processes
# (multiprocessing, Dask) to come back as VelmoraDbError itself, with their text. errors.py also
# registers a reducer that names this package instead, so that a process which has not imported
# velmoradb yet can load such a pickle; serialisers that bypass the copyreg table (Dask's
# among them) fall back on the class's own name, which this alias resolves.
_sys.modules.setdefault("velmoradb_native", native)
