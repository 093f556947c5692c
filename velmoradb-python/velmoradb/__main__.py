"""The Wend shell: ``python -m velmoradb BUNDLE`` opens a bundle and answers queries typed at the
prompt (a query ends with ``;`` or an empty line); ``-c QUERY`` answers one and exits.

Commands start with a dot: ``.stores`` lists the stores, ``.explain QUERY`` prints a plan,
``.prefix IRI`` sets the class IRI prefix labels resolve under, ``.timeout SECONDS`` bounds each
query, ``.help`` and ``.quit``. Errors print their code and text and the shell goes on.
"""

from __future__ import annotations

import argparse
import sys
import time
from collections.abc import Iterable
from typing import TextIO

import pyarrow as pa

from .bundle import Bundle, connect
from .errors import VelmoraDbError

HELP = """\
Queries end with ';' or an empty line. Commands:
  .stores              the node and edge stores
  .explain QUERY       the plan of a query
  .prefix IRI          the class IRI prefix labels resolve under (now: {prefix})
  .timeout SECONDS     stop each query after this long (0: never; now: {timeout})
  .help                this text
  .quit                leave (so does end of input)"""

MAX_ROWS = 40
MAX_WIDTH = 40


def _cell(value: object) -> str:
    text = "null" if value is None else str(value)
    text = text.replace("\n", "\\n")
    return text if len(text) <= MAX_WIDTH else text[: MAX_WIDTH - 1] + "…"


def format_table(table: pa.Table, max_rows: int = MAX_ROWS) -> str:
    """The table as aligned text: a header, at most `max_rows` rows, and a row count."""
    names = table.column_names
    shown = table.slice(0, max_rows).to_pylist()
    rows = [[_cell(row[name]) for name in names] for row in shown] if names else []
    widths = [max([len(name)] + [len(row[i]) for row in rows]) for i, name in enumerate(names)]
    lines = []
    if names:
        lines.append(" | ".join(name.ljust(widths[i]) for i, name in enumerate(names)))
        lines.append("-+-".join("-" * width for width in widths))
        lines.extend(" | ".join(cell.ljust(widths[i]) for i, cell in enumerate(row)) for row in rows)
    more = f", {max_rows} shown" if table.num_rows > max_rows else ""
    lines.append(f"({table.num_rows} row{'s' if table.num_rows != 1 else ''}{more})")
    return "\n".join(lines)


class Shell:
    def __init__(self, db: Bundle, out: TextIO, prefix: str | None = None, timeout: float | None = None) -> None:
        self.db = db
        self.out = out
        self.prefix = prefix
        self.timeout = timeout
        self.failed = False

    def say(self, text: str) -> None:
        print(text, file=self.out)

    def run(self, text: str) -> bool:
        """Answers one query or command; False when the shell should stop. `failed` tells
        whether the last one raised an error."""
        self.failed = False
        text = text.strip().rstrip(";").strip()
        if not text:
            return True
        try:
            if text.startswith("."):
                return self.command(text)
            started = time.perf_counter()
            table = self.db.query(text, class_iri_prefix=self.prefix, timeout=self.timeout)
            self.say(format_table(table) + f"  {1000 * (time.perf_counter() - started):.1f} ms")
        except VelmoraDbError as error:
            self.failed = True
            self.say(str(error))
        except KeyboardInterrupt:
            self.failed = True
            self.say("interrupted")
        return True

    def command(self, text: str) -> bool:
        name, _, rest = text.partition(" ")
        rest = rest.strip()
        if name in (".quit", ".exit"):
            return False
        if name == ".help":
            self.say(HELP.format(prefix=self.prefix or "http://example.org/", timeout=self.timeout or "none"))
        elif name == ".stores":
            self.say("node stores: " + (", ".join(self.db.node_stores()) or "none"))
            self.say("edge stores: " + (", ".join(self.db.edge_stores()) or "none"))
        elif name == ".explain":
            self.say(self.db.explain(rest, class_iri_prefix=self.prefix))
        elif name == ".prefix":
            self.prefix = rest or None
        elif name == ".timeout":
            try:
                seconds = float(rest)
            except ValueError:
                self.say(f"not a number of seconds: {rest!r}")
                return True
            self.timeout = seconds if seconds > 0 else None
        else:
            self.say(f"unknown command {name}; .help lists them")
        return True

    def loop(self, lines: Iterable[str], prompt: bool) -> None:
        pending: list[str] = []
        source = iter(lines)
        if prompt:
            self.say(f"VelmoraDB shell on {self.db.path} (.help for commands)")
        while True:
            if prompt:
                print("wend> " if not pending else "  ... ", end="", file=self.out, flush=True)
            line = next(source, None)
            if line is None:
                break
            stripped = line.strip()
            if not pending and stripped.startswith("."):
                if not self.run(stripped):
                    return
                continue
            if stripped:
                pending.append(line.rstrip("\n"))
            if pending and (not stripped or stripped.endswith(";")):
                text, pending = "\n".join(pending), []
                if not self.run(text):
                    return
        if pending:
            self.run("\n".join(pending))


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m velmoradb", description="The Wend shell over a bundle.")
    parser.add_argument("bundle", help="the bundle directory (.vlmr may be left out)")
    parser.add_argument("-c", "--command", help="answer this query (or .command) and exit")
    parser.add_argument("--prefix", help="class IRI prefix that labels resolve under")
    parser.add_argument("--timeout", type=float, help="stop each query after this many seconds")
    args = parser.parse_args(argv)
    try:
        db = connect(args.bundle)
    except VelmoraDbError as error:
        print(str(error), file=sys.stderr)
        return 1
    shell = Shell(db, sys.stdout, args.prefix, args.timeout)
    if args.command is not None:
        shell.run(args.command)
        return 1 if shell.failed else 0
    shell.loop(iter(sys.stdin), prompt=sys.stdin.isatty())
    return 0


if __name__ == "__main__":
    sys.exit(main())
