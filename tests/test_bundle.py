"""Bundles on disk: path normalisation, creation, repair, opening and the manifest."""

import json
import os
import re

import pytest

from velmoradb import _velmoradb_native as native

from helpers import error_text

SUBDIRS = ["dict", "nodes", "edges", "vec", "closure", "wal", "snapshots"]
HINT = "pass exist_ok=True to open or reuse an existing bundle"


@pytest.mark.parametrize(
    "given, expected",
    [
        ("db", "db.vlmr"),
        ("db.vlmr", "db.vlmr"),
        ("db.old", "db.vlmr"),
        ("db.", "db.vlmr"),
        ("a.b.c", "a.b.vlmr"),
        (".hidden", ".hidden.vlmr"),
        ("db/", "db.vlmr"),
        ("db/.", "db.vlmr"),
        ("db.VLMR", "db.vlmr"),
    ],
)
def test_path_normalisation(tmp_path, given, expected):
    summary = native.create_bundle(str(tmp_path / "x") + "/" + given)
    assert summary == {"path": str(tmp_path / "x" / expected), "format_version": 1}
    assert list(summary) == ["path", "format_version"]
    assert (tmp_path / "x" / expected / "MANIFEST").is_file()


def test_fresh_manifest_layout(tmp_path):
    root = native.create_bundle(str(tmp_path / "db"))["path"]
    text = open(os.path.join(root, "MANIFEST"), encoding="utf-8").read()
    lines = text.split("\n")
    assert text.endswith("}\n") and len(lines) == 10 and lines[-1] == ""
    assert re.fullmatch(r'  "created_at": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ",', lines[2])
    expected = [
        "{",
        '  "format_version": 1,',
        lines[2],
        '  "last_lsn": 0,',
        '  "checkpoint_lsn": 0,',
        '  "catalog_file": "catalog.fb",',
        '  "files": [],',
        '  "snapshots": []',
        "}",
        "",
    ]
    assert lines == expected
    assert sorted(os.listdir(root)) == sorted(SUBDIRS + ["MANIFEST"])


def test_x_and_x_vlmr_are_the_same_bundle(tmp_path):
    created = native.create_bundle(str(tmp_path / "x"))
    assert native.open_bundle(str(tmp_path / "x.vlmr")) == created
    assert native.open_bundle(str(tmp_path / "x.db")) == created


def test_create_twice_needs_exist_ok(tmp_path):
    path = str(tmp_path / "db")
    first = native.create_bundle(path)
    root = first["path"]
    assert error_text(lambda: native.create_bundle(path)) == f"VLM-9001: bundle already exists: {root}\nHint: {HINT}"
    assert native.create_bundle(path, exist_ok=True) == native.open_bundle(path) == first
    assert native.create_bundle(path, None if False else True) == first


def test_create_over_a_file(tmp_path):
    target = tmp_path / "db.vlmr"
    target.write_text("not a bundle")
    root = str(target)
    assert error_text(lambda: native.create_bundle(root)).startswith("VLM-9001: bundle already exists: ")
    assert error_text(lambda: native.create_bundle(root, exist_ok=True)) == (
        f"VLM-9002: bundle path is not a directory: {root}"
    )
    assert target.read_text() == "not a bundle"


def test_repair_keeps_the_manifest(tmp_path):
    root = native.create_bundle(str(tmp_path / "db"))["path"]
    manifest = open(os.path.join(root, "MANIFEST"), "rb").read()
    os.rmdir(os.path.join(root, "wal"))
    native.create_bundle(root, exist_ok=True)
    assert os.path.isdir(os.path.join(root, "wal"))
    assert open(os.path.join(root, "MANIFEST"), "rb").read() == manifest


def test_create_over_plain_directory_adds_manifest(tmp_path):
    (tmp_path / "db.vlmr").mkdir()
    summary = native.create_bundle(str(tmp_path / "db"), exist_ok=True)
    assert summary["format_version"] == 1
    assert not (tmp_path / "db.vlmr" / "MANIFEST.tmp").exists()


def test_open_checks_in_order(tmp_path):
    missing = str(tmp_path / "none.vlmr")
    assert error_text(lambda: native.open_bundle(missing)) == f"VLM-9003: bundle directory not found: {missing}"
    root = native.create_bundle(str(tmp_path / "db"))["path"]
    for name in ("wal", "vec"):
        os.rmdir(os.path.join(root, name))
    assert error_text(lambda: native.open_bundle(root)) == "VLM-9005: bundle is missing required directories: vec, wal"
    os.remove(os.path.join(root, "MANIFEST"))
    os.mkdir(os.path.join(root, "MANIFEST"))
    manifest = os.path.join(root, "MANIFEST")
    # The manifest is checked before the subdirectories.
    assert error_text(lambda: native.open_bundle(root)) == f"VLM-9004: manifest not found: {manifest}"


@pytest.fixture
def bare_bundle(tmp_path):
    root = tmp_path / "m.vlmr"
    for name in SUBDIRS:
        (root / name).mkdir(parents=True)
    return root


@pytest.mark.parametrize(
    "manifest, message",
    [
        (b"", "EOF while parsing a value at line 1 column 0"),
        (b"{\n  \"format_version\": 1\n}\n", "missing field `created_at` at line 3 column 1"),
        (b'{"created_at": "t"}', "missing field `format_version` at line 1 column 19"),
        (b'{"format_version": 1, "created_at": "t", "format_version": 1}', "duplicate field `format_version`"),
        (b'{"format_version": -1, "created_at": "t"}', "invalid value: integer `-1`, expected u32"),
        (b'{"format_version": 4294967296, "created_at": "t"}', "expected u32"),
        (b'{"format_version": 1.0, "created_at": "t"}', "invalid type: floating point `1.0`, expected u32"),
        (b'{"format_version": "1", "created_at": "t"}', 'invalid type: string "1", expected u32'),
        (b'{"format_version": 1, "created_at": null}', "invalid type: null, expected a string"),
        (b'{"format_version": 1, "created_at": "t", "last_lsn": 18446744073709551616}', "expected u64"),
        (b'{"format_version": 1, "created_at": "t", "files": [{"path": "a", "size": 1}]}', "missing field `crc32`"),
        (b'{"format_version": 1, "created_at": "t", "snapshots": [1]}', "expected a string"),
        (b'{"format_version": 1, "created_at": "t"} x', "trailing characters at line 1 column 42"),
        (b'[1]', "invalid type: sequence, expected struct Manifest"),
        (b'{"format_version": 1, "created_at": "\xff"}', "stream did not contain valid UTF-8"),
        (b'{"a": ' + b"[" * 200, "recursion limit exceeded"),
    ],
)
def test_bad_manifests(bare_bundle, manifest, message):
    (bare_bundle / "MANIFEST").write_bytes(manifest)
    text = error_text(lambda: native.open_bundle(str(bare_bundle)))
    assert text.startswith("VLM-9000: ") and message in text
    assert (bare_bundle / "MANIFEST").read_bytes() == manifest


def test_minimal_and_extended_manifests_open(bare_bundle):
    (bare_bundle / "MANIFEST").write_text('{"format_version": 7, "created_at": "x", "unknown": {"a": [1]}}')
    assert native.open_bundle(str(bare_bundle))["format_version"] == 7
    full = {
        "format_version": 1,
        "created_at": "2025-01-31T12:00:00Z",
        "last_lsn": 18446744073709551615,
        "checkpoint_lsn": 3,
        "current_snapshot": "s1",
        "catalog_file": "c.fb",
        "files": [{"path": "a", "size": 5, "crc32": 4294967295}],
        "snapshots": ["s1"],
    }
    (bare_bundle / "MANIFEST").write_text(json.dumps(full))
    assert native.open_bundle(str(bare_bundle))["format_version"] == 1


def test_open_database_modes(tmp_path):
    path = str(tmp_path / "db")
    root = native.create_bundle(path)["path"]
    handle = native.open_database(path)
    assert (handle.path, handle.mode) == (root, "rw")
    assert native.open_database(path, "r").mode == "r"
    assert native.open_database(path, None).mode == "rw"
    with pytest.raises(AttributeError):
        handle.mode = "r"
    for mode in ("w", "RW", ""):
        assert error_text(lambda: native.open_database(path, mode)) == f"VLM-9007: unsupported database mode: {mode}"
    missing = str(tmp_path / "missing")
    assert error_text(lambda: native.open_database(missing, "x")).startswith("VLM-9007")
    assert error_text(lambda: native.open_database(missing, "r")).startswith("VLM-9003")


def test_native_engine_version():
    assert native.native_engine_version() == "1.0.3"


def test_io_error_text_has_no_path(tmp_path):
    root = native.create_bundle(str(tmp_path / "db"))["path"]
    os.remove(os.path.join(root, "MANIFEST"))
    os.mkdir(os.path.join(root, "MANIFEST"))
    # With reuse an existing manifest is read, never rewritten: reading a directory fails.
    assert error_text(lambda: native.create_bundle(root, exist_ok=True)) == "VLM-9000: Is a directory (os error 21)"
