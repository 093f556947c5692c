import pytest

from velmoradb import _velmoradb_native as native


@pytest.fixture
def bundle(tmp_path):
    """A fresh bundle; returns its normalised path."""
    return native.create_bundle(str(tmp_path / "db"))["path"]
