"""Append tokens: an append retried with a token the store has committed answers with the first
append's range and writes nothing; a token whose chunk the manifest does not list (an append
interrupted between its files) counts as never made; the record is bounded."""

import json
import os

import pyarrow as pa
import pytest

import velmoradb
from helpers import error_text, ipc
from velmoradb import _velmoradb_ext as ext
from velmoradb import _velmoradb_native as native

PERSON = "http://example.org/Person"


def rows(*names):
    return ipc(pa.table({"name": list(names)}))


def append(bundle, stream, token=None):
    result = ext.append_store_batch(bundle, "node", PERSON, "person", stream, 1, token)
    return result["path"], result["start_nid"], result["end_nid"]


def store_files(store):
    return {os.path.relpath(os.path.join(root, name), store): open(os.path.join(root, name), "rb").read()
            for root, _, names in os.walk(store) for name in names}


def names(bundle):
    streams = native.scan_node_store(bundle, PERSON, "person")
    return [name for s in streams for name in pa.ipc.open_stream(s).read_all().column("name").to_pylist()]


@pytest.fixture
def store(bundle):
    native.open_node_store(bundle, PERSON, "person", create=True)
    append(bundle, rows("a", "b", "c"))
    return bundle, os.path.join(bundle, "nodes", "person")


def test_a_repeated_token_answers_the_first_range_and_writes_nothing(store):
    bundle, directory = store
    first = append(bundle, rows("d", "e"), token="job-1")
    assert first == ("chunks/00000001.col", 3, 5)
    before = store_files(directory)
    # The rows of a retry do not matter: the token names the append.
    assert append(bundle, rows("x"), token="job-1") == first
    assert store_files(directory) == before
    assert append(bundle, rows("f"), token="job-2") == ("chunks/00000002.col", 5, 6)
    assert append(bundle, rows("d", "e"), token="job-1") == first
    assert names(bundle) == ["a", "b", "c", "d", "e", "f"]


def test_a_token_whose_chunk_the_manifest_does_not_list_is_appended_again(store):
    # What kill -9 between the token file's rename and the manifest's leaves: the chunk, its
    # checksum, the token record and the new manifest still in its temporary file.
    bundle, directory = store
    manifest = os.path.join(directory, "_manifest.json")
    old = open(manifest, "rb").read()
    assert append(bundle, rows("d", "e"), token="job-1") == ("chunks/00000001.col", 3, 5)
    os.replace(manifest, manifest + ".tmp")
    open(manifest, "wb").write(old)
    assert names(bundle) == ["a", "b", "c"]
    assert append(bundle, rows("d", "e"), token="job-1") == ("chunks/00000001.col", 3, 5)
    assert names(bundle) == ["a", "b", "c", "d", "e"]
    assert append(bundle, rows("d", "e"), token="job-1") == ("chunks/00000001.col", 3, 5)


def test_a_token_is_tied_to_its_chunk_not_to_the_chunk_path(store):
    # The interrupted append's slot went to another append with other rows: the token's chunk
    # is not the one the manifest lists under that path.
    bundle, directory = store
    manifest = os.path.join(directory, "_manifest.json")
    old = open(manifest, "rb").read()
    append(bundle, rows("d", "e"), token="job-1")
    os.replace(manifest, manifest + ".tmp")
    open(manifest, "wb").write(old)
    assert append(bundle, rows("z")) == ("chunks/00000001.col", 3, 4)
    assert append(bundle, rows("d", "e"), token="job-1") == ("chunks/00000002.col", 4, 6)
    assert names(bundle) == ["a", "b", "c", "z", "d", "e"]


def test_the_token_record_is_bounded(store):
    bundle, directory = store
    path = os.path.join(directory, "_tokens.json")
    old = [{"token": f"old-{i}", "path": "chunks/00000000.col", "row_count": 3, "start": 0, "end": 3}
           for i in range(4096)]
    with open(path, "w") as out:
        json.dump({"tokens": old}, out)
    assert append(bundle, rows("x"), token="old-5") == ("chunks/00000000.col", 0, 3)
    assert append(bundle, rows("d"), token="new") == ("chunks/00000001.col", 3, 4)
    kept = json.load(open(path))["tokens"]
    assert len(kept) == 4096
    assert [entry["token"] for entry in kept[:2]] == ["old-1", "old-2"]
    assert kept[-1] == {"token": "new", "path": "chunks/00000001.col", "row_count": 1, "start": 3, "end": 4}
    # The oldest token is forgotten: its append would be made again.
    assert append(bundle, rows("y"), token="old-0") == ("chunks/00000002.col", 4, 5)


def test_a_flipped_bit_in_the_token_record_is_caught(store):
    # One flipped digit would otherwise name another chunk, and a retry would store its rows twice.
    bundle, directory = store
    path = os.path.join(directory, "_tokens.json")
    assert append(bundle, rows("d"), token="job") == ("chunks/00000001.col", 3, 4)
    record = open(path, "rb").read()
    assert record.startswith(b'{"crc32":"') and json.loads(record)["tokens"][0]["token"] == "job"
    at = record.index(b'"start":3')
    open(path, "wb").write(record[:at + 8] + b"2" + record[at + 9:])
    assert error_text(lambda: append(bundle, rows("d"), token="job")) == (
        f"VLM-9000: append tokens file is corrupt (checksum mismatch): {path}")
    assert names(bundle) == ["a", "b", "c", "d"]


@pytest.mark.parametrize("token", ["", "t" * 257, "\udcff"])
def test_tokens_that_are_not_short_text_are_refused(store, token):
    bundle, _ = store
    with pytest.raises((velmoradb.VelmoraDbError, ValueError, UnicodeError)):
        append(bundle, rows("d"), token=token)
    assert names(bundle) == ["a", "b", "c"]


def test_a_broken_token_record_refuses_tokened_appends_only(store):
    bundle, directory = store
    open(os.path.join(directory, "_tokens.json"), "w").write('{"tokens": [{"token": 1}]}')
    assert error_text(lambda: append(bundle, rows("d"), token="job")).startswith("VLM-9000: ")
    assert append(bundle, rows("d")) == ("chunks/00000001.col", 3, 4)


def test_the_package_append_carries_the_token_to_every_chunk(store):
    bundle, _ = store
    people = velmoradb.connect(bundle).node_store(PERSON, "person")
    data = pa.table({"name": ["d", "e", "f", "g", "h"]})
    assert people.append(data, created_lsn=2, chunk_rows=2, token="load") == range(3, 8)
    assert people.append(data, created_lsn=2, chunk_rows=2, token="load") == range(3, 8)
    assert people.append(ipc(data), created_lsn=2, token="load") == range(8, 13)
    assert people.append(ipc(data), created_lsn=2, token="load") == range(8, 13)
    assert names(bundle) == ["a", "b", "c"] + list("defgh") * 2


@pytest.mark.parametrize("rewrites", [
    ["compact"],
    ["delete"],
    ["update"],
    ["update", "compact", "delete"],
], ids=lambda r: " then ".join(r))
def test_a_token_outlives_the_rewrites_of_its_rows(tmp_path, rewrites):
    # Compaction, deletes and updates write a token's rows into other chunk files: a retry must
    # still find them and store nothing, however many rewrites came between.
    db = velmoradb.connect(tmp_path / "db", create=True)
    people = db.node_store(PERSON, "person", create=True)
    people.append({"name": ["a", "b"]})
    first = people.append({"name": ["c", "d", "e"]}, token="load")
    people.append({"name": ["f"]})
    rewrite = {
        "compact": lambda: people.compact(),
        "delete": lambda: people.delete([3]),
        "update": lambda: people.update([4], {"name": ["E"]}),
    }
    for name in rewrites:
        rewrite[name]()
        assert people.append({"name": ["c", "d", "e"]}, token="load") == first, name
    live = sorted(people.to_arrow().column("name").to_pylist())
    assert len(live) == 6 - ("delete" in rewrites)
    assert sorted(set(live)) == live
    # A token whose rows were all deleted stays committed too: its append was made.
    people.delete(list(first))
    assert people.append({"name": ["c", "d", "e"]}, token="load") == first
    assert "c" not in people.to_arrow().column("name").to_pylist()
