"""The engine's exception, ``VelmoraDbError``, with its text taken apart and made picklable.

The class is the engine module's own: every engine failure raises it, with one argument, the
text ``"CODE: message"`` followed by ``"\\nHint: hint"`` when there is advice. Its ``code``,
``message`` and ``hint`` attributes are read from that text, so an error keeps them wherever
the text goes, through ``pickle`` included (a worker process's error reaches its parent whole).
"""

from __future__ import annotations

import copyreg
import re
from typing import Any

from ._native import native as _engine

VelmoraDbError = _engine.VelmoraDbError

__all__ = ["VelmoraDbError"]

_CODE = re.compile(r"(?:VLM|WN)-\d{4}")
_HINT_SEPARATOR = "\nHint: "


def _text(error: BaseException) -> str:
    args = error.args
    return args[0] if len(args) == 1 and isinstance(args[0], str) else str(error)


def _split(text: str) -> tuple[str, str, str | None]:
    """The code, the message and the hint of an engine error text."""
    head, colon, rest = text.partition(": ")
    if not colon or not _CODE.fullmatch(head):
        return "", text, None
    # A hint is always the last line, and no hint holds a line feed.
    message, separator, hint = rest.rpartition(_HINT_SEPARATOR)
    if not separator or "\n" in hint:
        return head, rest, None
    return head, message, hint


def _code(self: BaseException) -> str:
    return _split(_text(self))[0]


def _message(self: BaseException) -> str:
    return _split(_text(self))[1]


def _hint(self: BaseException) -> str | None:
    return _split(_text(self))[2]


def _rebuild(args: tuple[Any, ...], state: dict[str, Any] | None) -> VelmoraDbError:
    error = VelmoraDbError(*args)
    if state:
        error.__dict__.update(state)
    return error


def _reduce(error: VelmoraDbError) -> tuple[Any, ...]:
    # The class calls itself "velmoradb_native.VelmoraDbError", a module that cannot be
    # imported: pickles refer to this module's rebuilder instead.
    return _rebuild, (error.args, error.__dict__ or None)


# Attributes of the class, not of instances: the engine creates its errors without help from
# Python code.
setattr(VelmoraDbError, "code", property(_code, doc='The stable error code, such as "VLM-7011" ("" when absent).'))
setattr(VelmoraDbError, "message", property(_message, doc="The message, without code and hint."))
setattr(VelmoraDbError, "hint", property(_hint, doc="The advice that follows the message, or None."))
copyreg.pickle(VelmoraDbError, _reduce)
