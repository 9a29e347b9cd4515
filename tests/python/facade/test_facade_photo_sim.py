"""Photo capture against the simulated drone with its media server: the photo command goes out
over the link, the new photo appears in the drone's listing and is downloaded. The new photo is
the one whose name the earlier listing lacked; a failed earlier listing ends the call at once."""
import logging
import threading
import time

import pytest

import velkiron
from tarvik.config import MediaConfig
from tarvik.core.exceptions import NotReady

from facade_support import fresh, journal, workdir  # noqa: F401
from taskcontroller_support import protocol_values  # noqa: F401

pytestmark = [pytest.mark.timeout(60),
              pytest.mark.sim_drone(stats_hz=20.0, plane_status_hz=20.0, flight_data_hz=20.0, media=True)]


def make(sim_drone, tmp_path, **options):
    config = sim_drone.drone_config(media=MediaConfig(base_dir=str(tmp_path / "media")))
    options.setdefault("enable_command_logging", False)
    return velkiron.Velkiron(config=config, enable_file_logging=False, **options)


@pytest.fixture
def facade(sim_drone, fresh, tmp_path, caplog):
    caplog.set_level(logging.DEBUG, logger="velkiron")
    for n in range(3):
        sim_drone.media.add("photo", f"old_{n}.jpg", b"old")
    v = make(sim_drone, tmp_path)
    v.connect("127.0.0.1")
    sim_drone.clear()
    yield v
    v.disconnect()


def messages(caplog, level):
    return [r.getMessage() for r in caplog.records if r.name == "velkiron" and r.levelno == level]


def photo_commands(sim_drone):
    return [r for r in sim_drone.received("PLANE_COMMAND") if r.cmd == 5]


def test_a_new_photo_is_taken_and_fetched(sim_drone, facade):
    path = facade.take_photo()
    [new] = [n for n in sim_drone.media.names("photo") if not n.startswith("old_")]
    assert path == facade._photo_dir / new and path.read_bytes() == sim_drone.media.content("photo", new)
    [cmd] = photo_commands(sim_drone)
    assert (cmd.ack, cmd.type, cmd.data, cmd.reserve) == (1, 0, 1, 0)
    paths = sim_drone.media.paths()
    assert paths[0] == "/http.cgi?media_type=0&page=0" and paths[-1] == "/picture/" + new
    assert sim_drone.media.requests[0].time < cmd.time  # the earlier listing comes first


@pytest.mark.sim_drone(stats_hz=20.0, plane_status_hz=20.0, media={"photo_position": "last"})
def test_the_new_photo_is_found_by_name_not_by_place(sim_drone, facade, tmp_path):
    target = tmp_path / "shots" / "mine.jpg"
    path = facade.take_photo(save_path=str(target))
    assert path == target
    names = sim_drone.media.names("photo")
    assert names[:3] == ["old_0.jpg", "old_1.jpg", "old_2.jpg"]
    assert target.read_bytes() == sim_drone.media.content("photo", names[3])
    assert not (target.parent / names[3]).exists()


def test_a_photo_deleted_meanwhile_does_not_hide_the_new_one(sim_drone, facade):
    def delete_one():
        sim_drone.wait_received("PLANE_COMMAND", where=lambda r: r.cmd == 5)
        sim_drone.media.remove("photo", "old_0.jpg")
    threading.Thread(target=delete_one, daemon=True).start()
    path = facade.take_photo()
    assert path is not None and not path.name.startswith("old_")


def test_without_download(sim_drone, facade):
    start = time.monotonic()
    assert facade.take_photo(download=False) is None
    assert time.monotonic() - start < 1.0
    sim_drone.wait_received("PLANE_COMMAND", where=lambda r: r.cmd == 5)
    assert sim_drone.media.requests == []


class ZeroSayingMillion(int):
    """An int of value 0 whose __float__ says 1e6: the wait is its value (a wait of 1e6 s hangs)."""

    def __float__(self):
        return 1e6


@pytest.mark.parametrize("timeout", [0, -1.0, ZeroSayingMillion(0)])
def test_no_time_to_wait(sim_drone, facade, caplog, timeout):
    assert facade.take_photo(timeout=timeout) is None
    assert messages(caplog, logging.WARNING) == ["Timeout waiting for photo to appear on drone"]
    assert len(sim_drone.media.requests) == 1  # the earlier listing only
    sim_drone.wait_received("PLANE_COMMAND", where=lambda r: r.cmd == 5)


@pytest.mark.sim_drone(stats_hz=20.0, plane_status_hz=20.0, media=True, photo_delay=60.0)
def test_no_new_photo_before_the_deadline(sim_drone, facade, caplog):
    start = time.monotonic()
    assert facade.take_photo(timeout=1.2) is None
    took = time.monotonic() - start
    assert 1.2 <= took < 4.0
    assert messages(caplog, logging.WARNING) == ["Timeout waiting for photo to appear on drone"]
    listings = [p for p in sim_drone.media.paths() if p.startswith("/http.cgi")]
    assert 2 <= len(listings) <= 5


def test_silent_without_logging(sim_drone, fresh, tmp_path, caplog):
    caplog.set_level(logging.DEBUG, logger="velkiron")
    v = make(sim_drone, tmp_path, enable_logging=False)
    v.connect("127.0.0.1")
    try:
        assert v.take_photo(timeout=0) is None
    finally:
        v.disconnect()
    assert [r for r in caplog.records if r.name == "velkiron"] == []


def test_a_failed_earlier_listing_ends_the_call_at_once(sim_drone, facade, caplog):
    sim_drone.media.fault("/http.cgi", status=500, times=1)
    start = time.monotonic()
    assert facade.take_photo() is None
    assert time.monotonic() - start < 1.0
    assert "Cannot take photo: the photo listing failed" in messages(caplog, logging.ERROR)
    time.sleep(0.2)
    assert photo_commands(sim_drone) == []


def test_later_listings_that_fail_are_polled_past(sim_drone, facade):
    sim_drone.media.fault(lambda r: r.path == "/http.cgi" and len(sim_drone.media.requests) in (2, 3), status=503)
    path = facade.take_photo(timeout=5.0)
    assert path is not None and not path.name.startswith("old_")
    assert len([p for p in sim_drone.media.paths() if p.startswith("/http.cgi")]) >= 4


def test_a_failed_download_ends_the_call(sim_drone, facade, caplog):
    sim_drone.media.fault(lambda r: r.path.startswith("/picture/2025"), status=404)
    start = time.monotonic()
    assert facade.take_photo(timeout=5.0) is None
    assert time.monotonic() - start < 3.0
    assert any(m.startswith("Failed to download ") for m in messages(caplog, logging.ERROR))
    assert len([p for p in sim_drone.media.paths() if p.startswith("/picture/")]) == 1


def test_the_listings_are_journalled(sim_drone, fresh, tmp_path):
    v = make(sim_drone, tmp_path, enable_command_logging=True)
    v.connect("127.0.0.1")
    try:
        assert v.take_photo() is not None
    finally:
        v.disconnect()
    methods = [r["method"] for r in journal()]
    assert methods[0] == "connect" and methods[-2:] == ["take_photo", "disconnect"]
    assert set(methods[1:-2]) == {"list_photos"} and len(methods[1:-2]) >= 2


def test_without_a_link(sim_drone, fresh, tmp_path):
    v = make(sim_drone, tmp_path)
    with pytest.raises(NotReady, match="^Not connected to drone$"):
        v.take_photo()
    assert sim_drone.media.requests == []
    v.connect("127.0.0.1")
    v.disconnect()
    sim_drone.clear()
    assert v.take_photo() is None  # the command could not go out
    assert photo_commands(sim_drone) == []
