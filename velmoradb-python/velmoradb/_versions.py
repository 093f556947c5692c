"""The bundle's clock, its write lock and journal, and the writes that take a number from it:
appends, deletes and updates, alone or grouped in a transaction.

Files of the bundle directory, all the package's own (the engine's manifests are never given
extra keys, since native appends rewrite them):

``_clock``
    ``b"VLMRCLK1"``, the last committed number (u64), the count of commits (u64) and the CRC-32
    of those 24 bytes (u32), little-endian. Replaced in one rename: the commit point of a write.
    The engine reads and writes it (db/clock.h): every read without a snapshot, queries
    included, reads at it; the first write under the lock sets it before writing anything, and
    one that went missing is rebuilt from the highest number the stores hold.
``_journal``
    ``b"VLMRJRN1"``, the CRC-32 (u32) and length (u32) of a JSON body naming the write's number,
    the commit count it will publish, and per store the next identifier before the write and the
    chunk swaps it made. Present only while a write is under way (or after one died): a journal
    whose commit count the clock has not reached is rolled back by the next writer.
``_write.lock``
    flock'd for the whole of every write, so the bundle has one writer at a time. A write takes
    this lock first and a store's own lock only inside, so the two never wait on each other.
"""

from __future__ import annotations

import fcntl
import json
import os
import re
import secrets
import stat
import struct
import threading
import time
import zlib
from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

from . import _arrow
from ._native import ext, native
from .errors import VelmoraDbError

if TYPE_CHECKING:
    from .bundle import Bundle
    from .store import _Store

CLOCK_FILE = "_clock"
JOURNAL_FILE = "_journal"
LOCK_FILE = "_write.lock"
_JOURNAL_MAGIC = b"VLMRJRN1"
_JOURNAL_HEAD = struct.Struct("<8sII")
_VERSION_COLUMNS = ("_created_lsn", "_deleted_lsn")
# The largest number a write may take: the clock must always leave room for the next one, which
# is one more, and numbers are stored as u64.
MAX_LSN = 2**64 - 2


# --- the clock ------------------------------------------------------------------------------


@dataclass(frozen=True)
class ClockState:
    lsn: int = 0
    commits: int = 0


def _read_file(path: str, limit: int) -> bytes | None:
    """At most `limit` + 1 bytes of a file the package trusts; None when there is none. A FIFO or
    a link to nothing is VLM-9000, never waited on or taken for a missing file."""
    return ext.read_small_file(path, limit)


def read_clock(bundle_path: str) -> ClockState | None:
    """The clock the bundle goes by (the engine rebuilds a lost one from its stores); None for a
    bundle no write of the package has ever taken the lock of."""
    clock = ext.read_clock(bundle_path)
    return None if clock is None else ClockState(*clock)


def default_snapshot(bundle_path: str, snapshot_lsn: int | None) -> int | None:
    """The snapshot a package read uses: the one asked for, else the clock. A bundle whose clock
    was never set (only native appends wrote it) is read whole, as stored. A snapshot past the
    clock would show the rows of writes still open, and later other rows under the same number:
    it is refused, except for the transaction open on this thread, which reads its own rows."""
    clock = read_clock(bundle_path)
    if snapshot_lsn is None:
        return None if clock is None else clock.lsn
    if clock is not None and isinstance(snapshot_lsn, int) and snapshot_lsn > clock.lsn:
        open_here = _active.get((bundle_path, threading.get_ident()))
        if open_here is None or snapshot_lsn > open_here.lsn:
            raise VelmoraDbError(f"VLM-9000: snapshot_lsn {snapshot_lsn} is past the bundle's clock ({clock.lsn}): "
                                 "no write has committed under that number yet")
    return snapshot_lsn


# --- the journal ----------------------------------------------------------------------------


@dataclass
class StoreChanges:
    """What one write did to one store, in the order it did it."""

    kind: str
    iri: str
    local_name: str
    # The end of the store's last chunk before the write: the write's chunks come after it, among
    # any that native appends (which take no bundle lock) added meanwhile.
    next_id: int
    # (old path, new paths): the chunk listed in place of the old one first, then any chunk the
    # same change appended (an update's old versions)
    swaps: list[tuple[list[str], list[str]]] = field(default_factory=list)

    def to_json(self) -> dict[str, Any]:
        return {"kind": self.kind, "iri": self.iri, "local_name": self.local_name, "next_id": self.next_id,
                "swaps": [[old, new] for old, new in self.swaps]}


def encode_journal(lsn: int, commits: int, stores: list[StoreChanges]) -> bytes:
    body = json.dumps({"lsn": lsn, "commits": commits, "stores": [s.to_json() for s in stores]},
                      separators=(",", ":")).encode()
    return _JOURNAL_HEAD.pack(_JOURNAL_MAGIC, zlib.crc32(body), len(body)) + body


def decode_journal(data: bytes, path: str) -> tuple[int, int, list[StoreChanges]]:
    """The number, commit count and store changes of a journal (VLM-9000 when malformed). A
    journal is outside input, checksum or not: it may name only stores by their local names and
    chunk files inside them, which are all recovery ever changes."""
    corrupt = VelmoraDbError(f"VLM-9000: bundle journal file is corrupt: {path}")
    if len(data) < _JOURNAL_HEAD.size:
        raise corrupt
    magic, crc, size = _JOURNAL_HEAD.unpack_from(data)
    body = data[_JOURNAL_HEAD.size:]
    if magic != _JOURNAL_MAGIC or size != len(body) or crc != zlib.crc32(body):
        raise corrupt
    try:
        record = json.loads(body)
        stores = [StoreChanges(s["kind"], s["iri"], s["local_name"], int(s["next_id"]),
                               [(list(old), list(new)) for old, new in s["swaps"]])
                  for s in record["stores"]]
        lsn, commits = int(record["lsn"]), int(record["commits"])
    except (ValueError, KeyError, TypeError, RecursionError) as error:
        raise corrupt from error
    if lsn < 0 or commits < 0 or not all(map(_sound_changes, stores)):
        raise corrupt
    return lsn, commits, stores


_LOCAL_NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_-]*")
# The chunk files recovery may list again or remove: "chunks/{name}.col", one level down.
_CHUNK_PATH = re.compile(r"chunks/[A-Za-z0-9_][A-Za-z0-9_.-]*\.col")


def _sound_changes(changes: StoreChanges) -> bool:
    return (changes.kind in ("node", "edge") and isinstance(changes.iri, str) and isinstance(changes.local_name, str)
            and _LOCAL_NAME.fullmatch(changes.local_name) is not None and changes.next_id >= 0
            and all(len(old) == 1 and len(new) >= 1 and all(isinstance(p, str) and _CHUNK_PATH.fullmatch(p)
                                                              for p in old + new)
                    for old, new in changes.swaps))


def _remove_chunk_files(store_dir: str, relative: str) -> None:
    root = os.path.realpath(store_dir)
    for suffix in ("", ".crc", ".retired"):
        path = os.path.join(store_dir, relative + suffix)
        if os.path.commonpath([root, os.path.realpath(path)]) != root:
            continue  # a journal is outside input: nothing outside the store is removed
        try:
            os.remove(path)
        except FileNotFoundError:
            pass


def _store_dir(bundle_path: str, kind: str, local_name: str) -> str:
    return os.path.join(bundle_path, "nodes" if kind == "node" else "edges", local_name)


def roll_back(bundle_path: str, lsn: int, stores: list[StoreChanges]) -> None:
    """Undoes what an uncommitted write numbered `lsn` did: its swapped chunks are listed as
    before, the chunks it appended leave the manifests, and every file it wrote is removed."""
    for changes in reversed(stores):
        _roll_back_store(bundle_path, lsn, changes)


def _roll_back_store(bundle_path: str, lsn: int, changes: StoreChanges) -> None:
    from .chunks import store_chunks

    address: tuple[str, Any, str, str] = (bundle_path, changes.kind, changes.iri, changes.local_name)
    history = {path for _, new in changes.swaps for path in new[1:]}
    try:
        chunks = store_chunks(*address)
    except VelmoraDbError:
        if changes.swaps:
            raise
        # Appending reads the manifest under the store's lock: a store whose manifest cannot be
        # read took no rows of this write. Its damage is its own and blocks no other store.
        return
    # Past the store's end before the write, other writers' chunks may sit among this write's:
    # native appends take no bundle lock. Those carry numbers of their own.
    own = [chunk for chunk in chunks
           if chunk.path in history or (chunk.start_id >= changes.next_id and _created_at(address, chunk, lsn))]
    own_paths = {chunk.path for chunk in own}
    tail: list[str] = []
    for chunk in reversed(chunks):
        if chunk.path not in own_paths:
            break
        tail.insert(0, chunk.path)
    if tail:
        # The identifiers they took are handed out again: no other chunk holds any after them.
        ext.replace_store_chunks(*address, tail, [], [], 0)
    for chunk in own:
        if chunk.path not in tail:
            _void_chunk(address, lsn, chunk)
    listed = {entry[1]: entry[2] for entry in ext.list_store_chunks(*address)}
    for old, new in reversed(changes.swaps):
        # Every swap is one chunk for one of the same rows.
        if new[0] in listed:
            ext.replace_store_chunks(*address, [new[0]], [old[0]], [listed[new[0]]], 0)
            listed = {entry[1]: entry[2] for entry in ext.list_store_chunks(*address)}
    store_dir = _store_dir(bundle_path, changes.kind, changes.local_name)
    listed_now = {entry[1] for entry in ext.list_store_chunks(*address)}
    for relative in tail + [p for _, new in changes.swaps for p in new]:
        if relative not in listed_now:
            _remove_chunk_files(store_dir, relative)
    for relative in tail:
        if relative not in listed_now:
            # The name stays taken: an append token recorded for the rolled-back chunk must
            # never match a later chunk of the same name and range.
            ext.write_file_atomic(os.path.join(store_dir, relative + ".retired"), b"")


def _created_at(address: tuple[str, Any, str, str], chunk: Any, lsn: int) -> bool:
    """Whether every row of `chunk` was created at `lsn`."""
    from .chunks import read_store_chunk

    created = read_store_chunk(*address, chunk, columns=["_created_lsn"]).column(0)
    if created.null_count or len(created) == 0:
        return False
    bounds = pc.min_max(created)
    return bool(bounds["min"].as_py() == lsn == bounds["max"].as_py())


def _void_chunk(address: tuple[str, Any, str, str], lsn: int, chunk: Any) -> None:
    """Lists in place of `chunk` a copy whose rows are deleted at their creation, visible at no
    snapshot: a chunk with others' chunks after it keeps its identifiers, which they follow."""
    from .chunks import read_store_chunk

    table = read_store_chunk(*address, chunk)
    created = table.column("_created_lsn")
    deleted = table.column("_deleted_lsn")
    if pc.all(pc.fill_null(pc.equal(created, deleted), False)).as_py():
        return
    where = table.schema.get_field_index("_deleted_lsn")
    table = table.set_column(where, table.schema.field(where), created)
    new_path = _new_chunk_name(chunk.path, lsn, "r")
    ext.write_store_chunk(*address, new_path, _arrow.ipc_stream(table.schema, table.to_batches()))
    ext.replace_store_chunks(*address, [chunk.path], [new_path], [chunk.row_count], 0)


# --- the write lock and one write -----------------------------------------------------------


class Transaction:
    """One write of the bundle: everything done through it takes the number :attr:`lsn` and
    becomes visible at once when it commits, or never.

    Opened by ``with bundle.transaction() as tx:``; inside the block the bundle's store methods
    ``append``, ``delete`` and ``update`` join it (on the thread that opened it). Leaving the
    block commits; an exception rolls everything back and propagates.
    """

    lsn: int

    def __init__(self, bundle: Bundle, lsn: int | None = None, code: str = "VLM-9000") -> None:
        self.bundle = bundle
        self._asked = lsn
        self._code = code
        self._lock_file: int | None = None
        self._stores: dict[tuple[str, str], StoreChanges] = {}
        self._order: list[StoreChanges] = []
        self._clock = ClockState()
        self._open = False
        self.lsn = -1

    # --- lifetime ---

    def begin(self) -> Transaction:
        path = self.bundle._require_open()
        if self._asked is not None and self._asked > MAX_LSN:
            raise VelmoraDbError(f"{self._code}: lsn {self._asked} leaves no number for a later write; "
                                 f"the largest a write may take is {MAX_LSN}")
        lock_path = os.path.join(path, LOCK_FILE)
        try:
            # Never through a link: a planted one would create its target outside the bundle.
            descriptor = os.open(lock_path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC | os.O_NOFOLLOW | os.O_NONBLOCK,
                                 0o644)
        except OSError as error:
            raise VelmoraDbError(f"VLM-9000: cannot open the bundle's write lock: {error.strerror}: {lock_path}") from None
        try:
            if not stat.S_ISREG(os.fstat(descriptor).st_mode):
                raise VelmoraDbError(f"VLM-9000: the bundle's write lock is not a regular file: {lock_path}")
            fcntl.flock(descriptor, fcntl.LOCK_EX)
            recover(path)
            self._clock = read_clock(path) or ClockState()
            if not os.path.lexists(os.path.join(path, CLOCK_FILE)):
                # The first write under the lock (or one after the clock was lost) sets the clock
                # before it writes anything, so that readers never take its rows for committed.
                ext.write_clock(path, self._clock.lsn, self._clock.commits)
            if self._asked is None:
                if self._clock.lsn >= MAX_LSN:
                    raise VelmoraDbError(f"{self._code}: the bundle's clock {self._clock.lsn} leaves no number "
                                         "for another write")
                self.lsn = self._clock.lsn + 1
            elif self._asked < self._clock.lsn:
                raise VelmoraDbError(f"{self._code}: lsn {self._asked} is below the bundle's clock {self._clock.lsn}")
            else:
                self.lsn = self._asked
        except BaseException:
            os.close(descriptor)
            raise
        self._lock_file = descriptor
        self._open = True
        _active[(self.bundle.path, threading.get_ident())] = self
        return self

    def commit(self) -> None:
        path = self.bundle.path
        try:
            if self._order:
                state = ClockState(max(self._clock.lsn, self.lsn), self._clock.commits + 1)
                try:
                    ext.write_clock(path, state.lsn, state.commits)
                except BaseException:
                    self._undo()
                    raise
                _remove_quietly(os.path.join(path, JOURNAL_FILE))
        finally:
            self._release()

    def _undo(self) -> None:
        # A rollback that fails in turn leaves the journal for the next writer to finish; the
        # error that stopped the write is the one reported.
        try:
            roll_back(self.bundle.path, self.lsn, self._order)
            _remove_quietly(os.path.join(self.bundle.path, JOURNAL_FILE))
        except Exception:
            pass

    def rollback(self) -> None:
        try:
            if self._order:
                self._undo()
        finally:
            self._release()

    def _release(self) -> None:
        self._open = False
        _active.pop((self.bundle.path, threading.get_ident()), None)
        if self._lock_file is not None:
            os.close(self._lock_file)  # closing the only descriptor drops the flock
            self._lock_file = None

    def __enter__(self) -> Transaction:
        return self

    def __exit__(self, exc_type: object, exc: object, traceback: object) -> None:
        if exc_type is None:
            self.commit()
        else:
            self.rollback()

    def __repr__(self) -> str:
        return f"Transaction(lsn={self.lsn}{'' if self._open else ', closed'})"

    # --- what the operations record before they touch a store ---

    def _require_active(self) -> None:
        if not self._open:
            raise ValueError("operation on a finished transaction")

    def _changes(self, store: _Store) -> StoreChanges:
        key = (store.kind, store.local_name)
        changes = self._stores.get(key)
        if changes is None:
            # The manifest in place now, never the end a handle kept from an earlier look.
            chunks = store._store_handle().chunks()
            changes = StoreChanges(store.kind, store.iri, store.local_name, chunks[-1][4] if chunks else 0)
            self._stores[key] = changes
            self._order.append(changes)
        return changes

    def _persist(self) -> None:
        ext.write_file_atomic(os.path.join(self.bundle.path, JOURNAL_FILE),
                              encode_journal(self.lsn, self._clock.commits + 1, self._order))

    def note_store(self, store: _Store) -> None:
        """Records `store` before the write appends to it, with the end of its last chunk read
        from its manifest now: a rollback looks for this write's chunks past it."""
        self._require_active()
        if (store.kind, store.local_name) not in self._stores:
            self._changes(store)
            self._persist()

    def note_swap(self, store: _Store, old: list[str], new: list[str]) -> None:
        """Records a chunk swap before its files are written."""
        self.note_swaps(store, [(old, new)])

    def note_swaps(self, store: _Store, swaps: list[tuple[list[str], list[str]]]) -> None:
        """Records chunk swaps before their files are written."""
        self._require_active()
        self._changes(store).swaps.extend(swaps)
        self._persist()


# The open transaction of each bundle directory and thread: every Bundle object of that
# directory joins it on that thread (a second flock from the same thread would wait forever).
_active: dict[tuple[str, int], Transaction] = {}


def active_transaction(bundle: Bundle) -> Transaction | None:
    return _active.get((bundle.path, threading.get_ident()))


def refuse_inside_transaction(bundle: Bundle, what: str) -> None:
    # Compaction and vacuum change no rows, so they are not part of any write's rollback; run
    # inside one they could merge its uncommitted chunks with committed ones.
    if active_transaction(bundle) is not None:
        raise ValueError(f"{what} cannot run inside a transaction")


@contextmanager
def writing(bundle: Bundle, lsn: int | None = None, code: str = "VLM-9000") -> Iterator[Transaction]:
    """The transaction open on this thread (an explicit `lsn` must match it), or a write of its
    own that commits when the block ends."""
    joined = active_transaction(bundle)
    if joined is not None:
        if lsn is not None and lsn != joined.lsn:
            raise VelmoraDbError(f"{code}: lsn {lsn} differs from the open transaction's {joined.lsn}")
        yield joined
        return
    if lsn is not None and (not isinstance(lsn, int) or isinstance(lsn, bool) or lsn < 0):
        raise ValueError(f"lsn must be a non-negative integer, not {lsn!r}")
    with Transaction(bundle, lsn, code).begin() as tx:
        yield tx


def recover(bundle_path: str) -> None:
    """Rolls back a write that died before its commit, or drops the journal of one that did not
    live to remove it. Called under the write lock."""
    path = os.path.join(bundle_path, JOURNAL_FILE)
    data = _read_file(path, 1 << 26)
    if data is None:
        return
    lsn, commits, stores = decode_journal(data, path)
    clock = read_clock(bundle_path) or ClockState()
    if commits > clock.commits:
        roll_back(bundle_path, lsn, stores)
    _remove_quietly(path)


def read_manifest(store_dir: str) -> dict[str, Any]:
    """A store's manifest as JSON (VLM-9000 for one that cannot be read or is not a JSON object)."""
    path = os.path.join(store_dir, "_manifest.json")
    data = _read_file(path, 1 << 30)
    if data is None:
        raise VelmoraDbError(f"VLM-9000: store manifest missing: {path}")
    try:
        manifest = json.loads(data)
    except (ValueError, RecursionError):
        manifest = None
    if not isinstance(manifest, dict):
        raise VelmoraDbError(f"VLM-9000: store manifest is corrupt: {path}")
    return manifest


def _listed_paths(store_dir: str) -> set[str]:
    chunks = read_manifest(store_dir).get("chunks", [])
    if not isinstance(chunks, list) or not all(isinstance(c, dict) and isinstance(c.get("path"), str) for c in chunks):
        raise VelmoraDbError(f"VLM-9000: store manifest is corrupt: {os.path.join(store_dir, '_manifest.json')}")
    return {chunk["path"] for chunk in chunks}


def _remove_quietly(path: str) -> None:
    try:
        os.remove(path)
    except FileNotFoundError:
        pass


# --- deletes and updates --------------------------------------------------------------------


def id_array(ids: object, name: str) -> np.ndarray:
    """`ids` (an int, or any sequence or array of non-negative integers) as sorted unique uint64."""
    from .graph import u64_array

    if isinstance(ids, (int, np.integer)) and not isinstance(ids, bool):
        ids = [ids]
    try:
        return np.unique(u64_array(ids, name))
    except (TypeError, ValueError, OverflowError) as error:
        raise VelmoraDbError(f"VLM-9000: {error}") from None


def _new_chunk_name(path: str, lsn: int, what: str) -> str:
    stem = path.rsplit("/", 1)[-1].split(".", 1)[0]
    return f"chunks/{stem}.{what}{lsn}-{secrets.token_hex(4)}.col"


def _chunks_by_id(store: _Store, ids: np.ndarray) -> list[tuple[Any, np.ndarray]]:
    """The chunks whose identifier range holds some of `ids` (where each row's current version
    lives), each with those ids."""
    chunks = store.chunks()
    if not chunks or ids.size == 0:
        return []
    starts = np.array([c.start_id for c in chunks], dtype=np.uint64)
    place = np.searchsorted(starts, ids, side="right") - 1
    found = []
    for index in np.unique(place[place >= 0]):
        chunk = chunks[int(index)]
        mine = ids[(place == index) & (ids < chunk.end_id)]
        if mine.size:
            found.append((chunk, mine))
    return found


def delete_rows(tx: Transaction, store: _Store, ids: np.ndarray) -> int:
    """Marks the live rows of `ids` deleted at the transaction's number; the count marked."""
    affected = [chunk.path for chunk, _ in _chunks_by_id(store, ids)]
    if not affected:
        return 0
    new_paths = [_new_chunk_name(path, tx.lsn, "d") for path in affected]
    tx.note_swaps(store, [([old], [new]) for old, new in zip(affected, new_paths)])
    return int(ext.delete_store_rows(tx.bundle.path, store.kind, store.iri, store.local_name, affected, new_paths,
                                     ids, tx.lsn))


def live_ids(store: _Store, snapshot: int, columns: list[str]) -> pa.Table:
    """The given columns of the rows visible at `snapshot`."""
    return store._visible_reader(store.bundle.path, snapshot, join_small=True).read_all().select(columns)


def _lossless(values: pa.Array | pa.ChunkedArray, target: pa.DataType, column: str, code: str) -> pa.Array:
    if values.type.equals(target):
        return values
    try:
        cast = pc.cast(values, target, safe=True)
        back = pc.cast(cast, values.type, safe=True)
    except (pa.ArrowInvalid, pa.ArrowNotImplementedError, pa.ArrowTypeError):
        back = None
    if back is None or not back.equals(values):
        raise VelmoraDbError(f"{code}: update column {column!r} cannot be cast losslessly from {values.type} to {target}")
    return cast


def update_rows(tx: Transaction, store: _Store, ids_given: object, data: object, code: str) -> int:
    """Writes new versions of the rows `ids_given` with the columns of `data`; the count updated.

    The current version of a row always sits at its identifier's place in the chunk ranges: that
    chunk is written again with the new values there (created at the transaction's number), and
    the old versions go to a new chunk at fresh identifiers, their identifier column keeping the
    rows' own ids and their `_deleted_lsn` the transaction's number. Older snapshots read them
    there; ids and adjacency stay put."""
    raw = np.atleast_1d(np.asarray(ids_given.to_numpy(zero_copy_only=False)
                                   if isinstance(ids_given, (pa.Array, pa.ChunkedArray)) else ids_given))
    table = data if isinstance(data, pa.Table) else _arrow.to_reader(data).read_all()
    ids = id_array(raw, store._id_column)
    if ids.size != raw.size:
        raise VelmoraDbError(f"{code}: update {store._id_column}s must be distinct")
    if table.num_rows != raw.size:
        raise VelmoraDbError(f"{code}: update data holds {table.num_rows} rows for {raw.size} {store._id_column}s")
    schema = store.stored_schema()
    if schema is None or ids.size == 0:
        if ids.size:
            raise VelmoraDbError(f"{code}: {store.kind} store {store.local_name!r} has no rows to update")
        return 0
    fixed = {store._id_column, *_VERSION_COLUMNS} | ({"src", "dst"} if store._endpoints else set())
    for name in table.column_names:
        if name in fixed:
            raise VelmoraDbError(f"{code}: update cannot change column {name!r}")
        if schema.get_field_index(name) < 0:
            raise VelmoraDbError(f"{code}: update column {name!r} is not a column of {store.kind} store "
                                 f"{store.local_name!r}")
    given = {name: _lossless(table.column(name).combine_chunks(), schema.field(name).type, name, code)
             for name in table.column_names}
    key = store.key if store.kind == "node" else None  # type: ignore[attr-defined]
    if key is not None and key in given:
        _check_new_keys(store, tx.lsn, key, ids, raw, given[key], code)
    order = np.argsort(raw.astype(np.uint64), kind="stable")  # data row of each sorted id

    plans = []
    seen = 0
    for chunk, mine in _chunks_by_id(store, ids):
        stored = _read_all(store, chunk)
        id_column = stored.column(store._id_column).to_numpy()
        created = stored.column("_created_lsn").to_numpy()
        deleted = stored.column("_deleted_lsn").is_null().to_numpy(zero_copy_only=False)
        mask = np.isin(id_column, mine) & deleted & (created <= tx.lsn)
        plans.append((chunk, stored, mask))
        seen += int(mask.sum())
    if seen != ids.size:
        live = set()
        for chunk, stored, mask in plans:
            live.update(stored.column(store._id_column).to_numpy()[mask].tolist())
        missing = next(int(i) for i in ids if int(i) not in live)
        raise VelmoraDbError(f"{code}: {store.kind} {missing} is not a live row of store {store.local_name!r}")

    sorted_ids = ids
    for chunk, stored, mask in plans:
        positions = np.flatnonzero(mask)
        row_ids = stored.column(store._id_column).to_numpy()[positions]
        source = order[np.searchsorted(sorted_ids, row_ids)]  # the data row for each position
        take = np.full(stored.num_rows, -1, dtype=np.int64)
        take[positions] = source
        take_index = pa.array(take, mask=take < 0)
        mask_array = pa.array(mask)
        columns = []
        for name in stored.column_names:
            column = stored.column(name).combine_chunks()
            if name in given:
                column = pc.if_else(mask_array, pc.take(given[name], take_index), column)
            elif name == "_created_lsn":
                column = pc.if_else(mask_array, pa.scalar(tx.lsn, pa.uint64()), column)
            columns.append(column)
        current = pa.Table.from_arrays(columns, schema=stored.schema)
        history = stored.filter(mask_array)
        history = history.set_column(history.schema.get_field_index("_deleted_lsn"),
                                     history.schema.field("_deleted_lsn"),
                                     pa.array(np.full(history.num_rows, tx.lsn, dtype=np.uint64), pa.uint64()))
        new_path = _new_chunk_name(chunk.path, tx.lsn, "u")
        history_path = _new_chunk_name(chunk.path, tx.lsn, "h")
        tx.note_swap(store, [chunk.path], [new_path, history_path])
        address = (tx.bundle.path, store.kind, store.iri, store.local_name)
        ext.write_store_chunk(*address, new_path, _arrow.ipc_stream(current.schema, current.to_batches()))
        ext.write_store_chunk(*address, history_path, _arrow.ipc_stream(history.schema, history.to_batches()))
        ext.replace_store_chunks(*address, [chunk.path], [new_path, history_path],
                                 [chunk.row_count, history.num_rows], 1)
    return int(ids.size)


def _check_new_keys(store: _Store, lsn: int, key: str, ids: np.ndarray, raw: np.ndarray, values: pa.Array,
                    code: str) -> None:
    """Refuses key values an update would leave null or held by two live nodes: the other live
    nodes keep theirs, the updated ones take `values` (in the order of `raw`)."""
    if values.null_count:
        position = int(np.flatnonzero(values.is_null().to_numpy(zero_copy_only=False))[0])
        raise VelmoraDbError(f"{code}: key column {key!r} of node {int(raw[position])} cannot be null")
    live = live_ids(store, lsn, ["nid", key])
    others = live.filter(pc.invert(pc.is_in(live.column("nid"), value_set=pa.array(ids, pa.uint64()))))
    held = pa.concat_arrays([others.column(key).combine_chunks().cast(values.type), values])
    counts = pc.value_counts(held)
    repeated = counts.filter(pc.greater(counts.field("counts"), 1))
    if len(repeated):
        value = repeated.field("values")[0].as_py()
        raise VelmoraDbError(f"{code}: key {value!r} would be held by two live nodes of store {store.local_name!r}")


def _read_all(store: _Store, chunk: Any) -> pa.Table:
    from .chunks import read_store_chunk

    return read_store_chunk(store.bundle.path, store.kind, store.iri, store.local_name, chunk, snapshot_lsn=None)


# --- compaction and vacuum ------------------------------------------------------------------


def compact_store(bundle: Bundle, store: _Store, target_rows: int) -> int:
    """Merges runs of neighbouring chunks below `target_rows` rows into chunks of up to that
    many; the number of chunks it removed. Rows, identifiers and versions are kept as they are,
    so every snapshot reads the same."""
    refuse_inside_transaction(bundle, "compact()")
    removed = 0
    with writing(bundle):
        chunks = store.chunks()
        runs: list[list[Any]] = []
        run: list[Any] = []
        rows = 0
        for chunk in chunks:
            if chunk.row_count >= target_rows or rows + chunk.row_count > target_rows:
                if len(run) > 1:
                    runs.append(run)
                run, rows = [], 0
                if chunk.row_count >= target_rows:
                    continue
            run.append(chunk)
            rows += chunk.row_count
        if len(run) > 1:
            runs.append(run)
        address = (bundle.path, store.kind, store.iri, store.local_name)
        # Last run first: a merge moves the places of the chunks after it, not before.
        for run in reversed(runs):
            merged = pa.concat_tables([_read_all(store, chunk) for chunk in run]).combine_chunks()
            new_path = _new_chunk_name(run[0].path, int(time.time()), "m")
            ext.write_store_chunk(*address, new_path, _arrow.ipc_stream(merged.schema, merged.to_batches()))
            ext.replace_store_chunks(*address, [c.path for c in run], [new_path], [merged.num_rows], 0)
            removed += len(run) - 1
    return removed


def vacuum_bundle(bundle: Bundle, older_than: float) -> int:
    """Removes chunk files that no manifest lists and that stopped being listed (or, for files
    the package wrote and never listed, were written) more than `older_than` seconds ago; the
    number of chunk files removed."""
    refuse_inside_transaction(bundle, "vacuum()")
    removed = 0
    horizon = time.time() - older_than
    with writing(bundle):
        path = bundle.path
        for kind, names in (("node", native.list_node_stores(path)), ("edge", native.list_edge_stores(path))):
            for local_name in names:
                store_dir = _store_dir(path, kind, local_name)
                chunk_dir = os.path.join(store_dir, "chunks")
                _vacuum_snapshot_graphs(store_dir, horizon)
                listed = _listed_paths(store_dir)
                try:
                    names_here = os.listdir(chunk_dir)
                except FileNotFoundError:
                    continue
                for name in sorted(names_here):
                    relative = f"chunks/{name}"
                    if not name.endswith(".col") or relative in listed:
                        continue
                    marker = os.path.join(chunk_dir, name + ".retired")
                    dated = marker if os.path.exists(marker) else None
                    if dated is None and "." not in name[:-4]:
                        continue  # an engine append's own name: a pending append may still complete it
                    try:
                        when = os.stat(dated or os.path.join(chunk_dir, name)).st_mtime
                    except FileNotFoundError:
                        continue
                    if when <= horizon:
                        _remove_chunk_files(store_dir, relative)
                        removed += 1
    return removed


def _vacuum_snapshot_graphs(store_dir: str, horizon: float) -> int:
    """Removes the adjacency files `EdgeStore.graph` built for past snapshots
    ("_graph_{direction}_at_{lsn}.csr") written before `horizon`; a graph open on one keeps its
    mapping."""
    removed = 0
    try:
        names = os.listdir(store_dir)
    except FileNotFoundError:
        return 0
    for name in names:
        if not (name.startswith("_graph_") and "_at_" in name and name.endswith(".csr")):
            continue
        target = os.path.join(store_dir, name)
        try:
            if os.stat(target).st_mtime <= horizon:
                os.unlink(target)
                removed += 1
        except FileNotFoundError:
            continue
    return removed
