"""VelmoraDB: a graph database for Python, over a native storage and execution engine.

``connect`` opens a bundle; its node and edge stores take and give Arrow data (pyarrow,
polars, pandas, duckdb); ``Graph`` holds an adjacency file mapped for traversals. The engine's
own functions stay available under their names (``open_bundle``, ``build_csr``, ...).
"""

# pyarrow loads the Arrow C++ libraries that the native module links against; importing it
# first makes them resolvable even where the module's run path is not honoured.
import pyarrow as _pyarrow  # noqa: F401

from . import _velmoradb_native as native
from ._velmoradb_native import *  # noqa: F401,F403
from .bundle import Bundle, connect
from .errors import VelmoraDbError
from .graph import Graph
from .store import EdgeStore, NodeStore

__all__ = ["connect", "Bundle", "NodeStore", "EdgeStore", "Graph"]
__all__ += native.__all__  # VelmoraDbError among them

__version__ = native.native_engine_version()
