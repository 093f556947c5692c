"""VelmoraDB: a graph database for Python, over a native storage and execution engine.

``connect`` opens a bundle; its node and edge stores take and give Arrow data (pyarrow,
polars, pandas, duckdb); ``Graph`` holds an adjacency file mapped for traversals. The engine's
own functions stay available under their names (``open_bundle``, ``build_csr``, ...).
"""

# pyarrow loads the Arrow C++ libraries that the native module links against; importing it
# first makes them resolvable even where the module's run path is not honoured.
import pyarrow as _pyarrow  # noqa: F401

import sys as _sys

from . import _velmoradb_native as native
from ._velmoradb_native import *  # noqa: F401,F403
from .bundle import Bundle, connect
from .errors import VelmoraDbError
from .graph import Graph
from .store import EdgeStore, NodeStore

__all__ = ["connect", "Bundle", "NodeStore", "EdgeStore", "Graph"]
__all__ += native.__all__  # VelmoraDbError among them

__version__ = native.native_engine_version()

# VelmoraDbError gives "velmoradb_native" as its module. Pickle finds classes by module and name,
# so that name must lead to the engine's module for errors raised in worker processes
# (multiprocessing, Dask) to come back as VelmoraDbError itself, with their text. errors.py also
# registers a reducer that names this package instead, so that a process which has not imported
# velmoradb yet can load such a pickle; serialisers that bypass the copyreg table (Dask's
# among them) fall back on the class's own name, which this alias resolves.
_sys.modules.setdefault("velmoradb_native", native)
