"""The small HTML tables that the package's objects show in notebooks (``_repr_html_``).

Every text that reaches a table is escaped here: IRIs, local names, paths and column names come
from whoever wrote the bundle.
"""

from __future__ import annotations

import html
from collections.abc import Iterable, Sequence

__all__ = ["table"]


def _cell(tag: str, value: object) -> str:
    return f"<{tag}>{html.escape(str(value))}</{tag}>"


def table(title: str, facts: Iterable[tuple[str, object]], header: Sequence[str] = (),
          rows: Iterable[Sequence[object]] = ()) -> str:
    """A title, a list of facts (name, value) and an optional table of `rows` under `header`."""
    parts = [f"<div class=\"velmoradb\"><strong>{html.escape(title)}</strong>", "<table>"]
    parts += [f"<tr>{_cell('th', name)}{_cell('td', value)}</tr>" for name, value in facts]
    parts.append("</table>")
    if header:
        parts.append("<table><tr>" + "".join(_cell("th", name) for name in header) + "</tr>")
        parts += ["<tr>" + "".join(_cell("td", value) for value in row) + "</tr>" for row in rows]
        parts.append("</table>")
    parts.append("</div>")
    return "".join(parts)
