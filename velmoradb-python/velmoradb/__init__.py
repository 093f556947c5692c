"""VelmoraDB: a graph database for Python, over a native storage and execution engine."""

# pyarrow loads the Arrow C++ libraries that the native module links against; importing it
# first makes them resolvable even where the module's run path is not honoured.
import pyarrow as _pyarrow  # noqa: F401

import sys as _sys

from . import _velmoradb_native as native
from ._velmoradb_native import *  # noqa: F401,F403
from ._velmoradb_native import __all__  # noqa: F401

__version__ = native.native_engine_version()

# VelmoraDbError gives "velmoradb_native" as its module. Pickle finds classes by module and name,
# so that name must lead to the engine's module for errors raised in worker processes
# (multiprocessing, Dask) to come back as VelmoraDbError itself, with their text.
_sys.modules.setdefault("velmoradb_native", native)
