"""Damage found at open is never silent: a RuntimeWarning and info()["open_damage"] name the file
and what was lost; a vectors file too short for its records refuses the open."""
import os
import warnings

import pytest

import veskdb

# One logged single write of a one-character id with a 2-d vector and no metadata: a 20-byte
# header, then id length, id, a zero byte, float count, two floats, metadata length.
ENTRY = 20 + 4 + 1 + 1 + 4 + 8 + 4
# Where b's entry starts: a's 20-byte header and 24-byte payload come first.
B_ENTRY = 44


def flushed_then_logged(path):
    """r0, r1 flushed; then a, b, c set and r0 deleted, each logged; closed without a flush."""
    db = veskdb.open(path, dimensions=2)
    db.set([{"id": "r0", "vector": [1, 0]}, {"id": "r1", "vector": [0, 1]}])
    db.flush()
    for rid in "abc":
        db.set(rid, [1, 1])
    db.delete("r0")
    del db  # a crash: nothing more is written


def flip(file, offset, bits):
    with open(file, "r+b") as f:
        f.seek(offset)
        byte = f.read(1)[0]
        f.seek(offset)
        f.write(bytes([byte ^ bits]))


@pytest.mark.parametrize(
    "offset, bits, message, ids",
    [
        (ENTRY + 20 + 4, 0x01, "1 log entry failed their checksum", {"a", "c", "r1"}),
        # b's type byte taken for a delete, an edge, a sparse vector or an unknown type.
        (B_ENTRY, 0x01 ^ 0x02, "1 log entry failed their checksum or did not read", {"a", "c", "r1"}),
        (B_ENTRY, 0x01 ^ 0x03, "1 log entry failed their checksum or did not read", {"a", "c", "r1"}),
        (B_ENTRY, 0x01 ^ 0x05, "1 log entry failed their checksum or did not read", {"a", "c", "r1"}),
        (B_ENTRY, 0x01 ^ 0x07, "1 log entry failed their checksum or did not read", {"a", "c", "r1"}),
        # a's length now reaches past the end of the log: the delete of r0 is undone too.
        (14, 0x01, "4 log entries after a damaged entry length", {"r0", "r1"}),
    ],
    ids=["checksum", "type-delete", "type-edge", "type-sparse", "type-unknown", "length"],
)
def test_a_damaged_log_warns_and_is_listed_in_info(tmp_path, offset, bits, message, ids):
    path = str(tmp_path / "db")
    flushed_then_logged(path)
    flip(path + ".wal", offset, bits)
    with pytest.warns(RuntimeWarning) as caught:
        db = veskdb.open(path)
    [warning] = caught
    assert str(warning.message).startswith(path + ".wal: " + message)
    assert db.info()["open_damage"] == [str(warning.message)]
    assert set(db.ids()) == ids


def test_a_sound_store_reopens_without_a_warning(tmp_path):
    path = str(tmp_path / "db")
    flushed_then_logged(path)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert veskdb.open(path).info()["open_damage"] == []


def test_damage_as_an_error_leaves_the_store_closed(tmp_path):
    path = str(tmp_path / "db")
    flushed_then_logged(path)
    flip(path + ".wal", ENTRY + 20 + 4, 0x01)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning, match="failed their checksum"):
            veskdb.open(path)
    with pytest.warns(RuntimeWarning):
        assert set(veskdb.open(path).ids()) == {"a", "c", "r1"}  # not locked by the first open


def test_a_vectors_file_cut_short_refuses_the_open(tmp_path):
    path = str(tmp_path / "db")
    db = veskdb.open(path, dimensions=2)
    db.set([{"id": str(i), "vector": [i, 1]} for i in range(3)])
    db.close()
    os.truncate(path + ".vecs", os.path.getsize(path + ".vecs") - 1)
    with pytest.raises(RuntimeError, match=f"The vectors file {path}.vecs holds 23 bytes, fewer "
                                           "than the 24 its records need"):
        veskdb.open(path)
