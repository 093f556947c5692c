"""VelmoraDB: a graph database for Python, over a native storage and execution engine."""

# pyarrow loads the Arrow C++ libraries that the native module links against; importing it
# first makes them resolvable even where the module's run path is not honoured.
import pyarrow as _pyarrow  # noqa: F401

from . import _velmoradb_native as native
from ._velmoradb_native import *  # noqa: F401,F403
from ._velmoradb_native import __all__  # noqa: F401

__version__ = native.native_engine_version()
