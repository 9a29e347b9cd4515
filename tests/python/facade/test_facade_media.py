"""The facade's media methods against a real HTTP media server on loopback: listing, addresses,
deletion, download (into folders and to file names), bulk operations, and what a failing,
stalling or breaking server leaves behind (never a partial file, never a write outside the
target folder)."""
import _thread
import logging
import os
import pathlib
import threading
import time

import pytest

import velkiron
from tarvik.config import DroneConfig, MediaConfig, NetworkConfig
from tarvik.core.models import MediaFile
from tarvik.core.types import MediaType

from facade_support import FakeServer, fake_server, journal  # noqa: F401
from media_support import media_facade, media_server  # noqa: F401
from taskcontroller_support import closed_tcp_port

pytestmark = pytest.mark.timeout(60)


def log_lines(caplog, level=None):
    return [r.getMessage() for r in caplog.records
            if r.name == "velkiron" and (level is None or r.levelno == level)]


def leftovers(folder):
    """Every file under `folder` (temporary files included)."""
    return sorted(str(p.relative_to(folder)) for p in pathlib.Path(folder).rglob("*") if p.is_file())


@pytest.fixture
def facade(media_facade, caplog):
    caplog.set_level(logging.DEBUG, logger="velkiron")
    return media_facade()


# ---- listing ----------------------------------------------------------------------------------------

@pytest.mark.parametrize("call, query", [
    (lambda v: v.list_photos(), "/http.cgi?media_type=0&page=0"),
    (lambda v: v.list_videos(), "/http.cgi?media_type=1&page=0"),
    (lambda v: v.list_logs(3), "/http.cgi?media_type=2&page=3"),
    (lambda v: v.list_photos(page=-1), "/http.cgi?media_type=0&page=-1"),
    (lambda v: v._list_media(MediaType.VIDEO, 2), "/http.cgi?media_type=1&page=2"),
    (lambda v: v.list_photos("1&x=2"), "/http.cgi?media_type=0&page=1%26x%3D2"),
])
def test_listing_requests(facade, media_server, call, query):
    assert call(facade) == []
    assert media_server.paths() == [query]


def test_listing_builds_media_files_in_the_answers_order(facade, media_server):
    media_server.add("photo", "b.jpg", b"1", entry={"date": "2025-01-02 03:04:05", "size": "0.10MB", "extra": 1})
    media_server.add("photo", "a.jpg", b"22")
    media_server.add("photo", "e.jpg", entry=dict.fromkeys(["name", "path", "thumb_path", "date", "size"]))  # {}
    files = facade.list_photos()
    assert [f.name for f in files] == ["b.jpg", "a.jpg", ""]
    assert files[0] == MediaFile(name="b.jpg", path="/sdcard/picture/b.jpg", thumb_path="/sdcard/picture/thumb/b.jpg",
                                 date="2025-01-02 03:04:05", size="0.10MB", media_type=MediaType.PHOTO)
    assert (files[2].path, files[2].thumb_path, files[2].date, files[2].size) == ("", None, "", "")
    media_server.add("log", "x.log", b"log")
    [log] = facade.list_logs()
    assert log.media_type is MediaType.LOG and log.thumb_path is None


@pytest.mark.parametrize("body", [b"{}", b'{"snaplist": []}', b'{"other": 1}'])
def test_empty_answers_give_an_empty_list_quietly(facade, media_server, caplog, body):
    media_server.fault("/http.cgi", status=200, body=body)
    assert facade.list_videos() == []
    assert log_lines(caplog) == []


@pytest.mark.parametrize("fault, text", [
    ({"status": 404, "body": b"nope"}, "HTTP 404 Not Found"),
    ({"status": 500}, "HTTP 500"),
    ({"status": 200, "body": b"{not json"}, "invalid JSON answer"),
    ({"status": 200, "body": b"\xff\xfe\x00"}, "invalid JSON answer"),
    ({"status": 302}, "HTTP 302"),
    ({"drop_after": 5, "status": 200, "body": b'{"snaplist": []}'}, "transfer closed"),
])
def test_failed_listing_logs_one_line_and_gives_an_empty_list(facade, media_server, caplog, fault, text):
    media_server.add("video", "v.mp4")
    media_server.fault("/http.cgi", **fault)
    assert facade.list_videos() == []
    [line] = log_lines(caplog, logging.ERROR)
    assert line.startswith("Failed to list VIDEO: ") and text in line


def test_unreachable_server_and_silent_facade(media_facade, caplog):
    caplog.set_level(logging.DEBUG, logger="velkiron")
    from simdrone.media import MediaServer
    gone = MediaServer()
    gone.network_overrides = lambda: {"drone_ip": "127.0.0.1", "http_port": closed_tcp_port()}
    loud = media_facade(server=gone)
    assert loud.list_photos() == []
    [line] = log_lines(caplog)
    assert line.startswith("Failed to list PHOTO: ") and "127.0.0.1" in line
    caplog.clear()
    quiet = media_facade(server=gone, enable_logging=False)
    assert quiet.list_photos() == [] and log_lines(caplog) == []


def test_a_stalling_server_times_out(facade, media_server, caplog):
    facade._media_timeout = 0.3
    media_server.fault("/http.cgi", stall=5.0)
    start = time.monotonic()
    assert facade.list_logs() == []
    assert time.monotonic() - start < 3.0
    [line] = log_lines(caplog)
    assert line.startswith("Failed to list LOG: ") and "timed out" in line


@pytest.mark.parametrize("body, error", [
    (b"[1, 2]", "not a JSON object"),
    (b'{"snaplist": {"a": 1}}', "not a JSON array"),
    (b'{"snaplist": null}', "not a JSON array"),
])
def test_malformed_listings_reach_the_caller(facade, media_server, body, error):
    media_server.fault("/http.cgi", status=200, body=body)
    with pytest.raises(ValueError, match=error):
        facade.list_photos()


def test_entries_of_the_wrong_kind_reach_the_caller(facade, media_server):
    media_server.add("photo", "a.jpg", entry={"size": 12})
    with pytest.raises(ValueError):  # the model's validation error
        facade.list_photos()
    media_server.fault("/http.cgi", status=200, body=b'{"snaplist": [1]}')
    with pytest.raises(AttributeError):
        facade.list_photos()


def test_listings_follow_the_connected_address(fake_server, media_server, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    # The configured address is another loopback address where nothing listens.
    config = DroneConfig(network=NetworkConfig(drone_ip="127.0.0.2", http_port=media_server.port))
    v = velkiron.Velkiron(config=config, enable_file_logging=False, enable_command_logging=False)
    assert v._drone_ip == "127.0.0.2"
    v.connect("127.0.0.1")
    media_server.add("photo", "a.jpg")
    assert [f.name for f in v.list_photos()] == ["a.jpg"]
    v.disconnect()
    assert [f.name for f in v.list_photos()] == ["a.jpg"]
    assert len(media_server.requests) == 2


# ---- addresses and folders -------------------------------------------------------------------------------

def test_addresses(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    v = velkiron.Velkiron(config=DroneConfig(network=NetworkConfig(drone_ip="127.0.0.1")),
                          enable_file_logging=False, enable_command_logging=False)
    base = "http://127.0.0.1:12346"
    assert v.get_photo_url("a.jpg") == base + "/picture/a.jpg"
    assert v.get_video_url("v.mp4") == base + "/video/v.mp4"
    # Names are percent-encoded: a space, an ampersand or a slash cannot change the address.
    assert v.get_photo_url("a b&c/d#e.jpg") == base + "/picture/a%20b%26c%2Fd%23e.jpg"
    video = MediaFile(name="v.mp4", path="/sdcard/video/v.mp4", date="", size="", media_type=MediaType.VIDEO)
    assert v.get_video_url(video) == base + "/video/v.mp4"
    photo = MediaFile(name="p.jpg", path="/picture/p.jpg", date="", size="")
    assert v.get_video_url(photo) == base + "/picture/p.jpg"
    assert v.get_photo_url(photo) == v.get_video_url(photo)
    for bad in ("", ".", ".."):
        with pytest.raises(ValueError):
            v.get_photo_url(bad)
    # The file is required; anything but a MediaFile or a name is refused, naming the argument.
    for method, param in ((v.get_photo_url, "photo"), (v.get_video_url, "video")):
        with pytest.raises(TypeError, match=rf"missing 1 required positional argument: '{param}'"):
            method()
        for bad in (None, 42, b"a.jpg", pathlib.Path("a.jpg"), {"path": "/picture/a.jpg"}):
            with pytest.raises(TypeError, match=rf"argument '{param}' must be a MediaFile or str, not {type(bad).__name__}"):
                method(bad)


def test_media_folders(media_facade):
    v = media_facade()
    assert v._get_media_dir(MediaType.PHOTO) == v._photo_dir
    assert v._get_media_dir(MediaType.VIDEO) == v._video_dir
    assert v._get_media_dir(MediaType.LOG) == v._log_dir
    assert v._get_media_dir(7) == v._log_dir and v._get_media_dir(None) == v._log_dir
    with pytest.raises(TypeError, match="media_type"):
        v._get_media_dir()  # the kind is required
    assert v._get_media_dir(0) == v._photo_dir


# ---- deletion ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("kind, method, del_type", [("photo", "delete_photo", 0), ("video", "delete_video", 1),
                                                    ("log", "delete_log", 2)])
def test_delete_by_name(facade, media_server, caplog, kind, method, del_type):
    media_server.add(kind, "f 1&2.dat")
    assert getattr(facade, method)("f 1&2.dat") is True
    assert media_server.paths() == [f"/http.cgi?del_type={del_type}&filename=f%201%262.dat"]
    assert media_server.names(kind) == []
    assert log_lines(caplog) == ["Deleted f 1&2.dat from drone"]


def test_delete_uses_the_files_own_kind(facade, media_server):
    media_server.add("video", "v.mp4")
    video = facade.list_videos()[0]
    assert facade.delete_photo(video) is True
    assert media_server.requests[-1].query == {"del_type": "1", "filename": "v.mp4"}


def test_a_refused_deletion_is_a_failure(facade, media_server, caplog):
    assert facade.delete_photo("missing.jpg") is False  # the server answers 404
    assert log_lines(caplog) == ["Failed to delete missing.jpg: HTTP 404 Not Found"]


@pytest.mark.parametrize("name, shown", [
    ("http://bob:hunter2X@x/a.jpg", "http://bob:***@x/a.jpg"),
    ("a.jpg?token=hunter2X", "a.jpg?token=***"),
    ("password:\n  hunter2X", "password:\\n  ***"),  # masked as it came, then kept to one line
    ("bob:hunter2X@[::1]", "bob:***@[::1]"),
])
def test_media_log_records_are_masked(facade, media_server, caplog, name, shown):
    assert facade.delete_photo(name) is False
    assert facade.download_photo(name) is None
    assert log_lines(caplog) == [f"Failed to delete {shown}: HTTP 404 Not Found", f"Photo not found: {shown}"]


def test_deletion_without_a_server(media_facade, caplog):
    caplog.set_level(logging.DEBUG, logger="velkiron")
    from simdrone.media import MediaServer
    gone = MediaServer()
    gone.network_overrides = lambda: {"drone_ip": "127.0.0.1", "http_port": closed_tcp_port()}
    v = media_facade(server=gone)
    assert v.delete_log("x.log") is False
    [line] = log_lines(caplog)
    assert line.startswith("Failed to delete x.log: ")
    caplog.clear()
    assert v.delete_all_logs() == (0, 0)
    assert log_lines(caplog)[-1] == "Bulk delete logs: 0 deleted, 0 failed"


def test_bulk_deletion_counts_and_goes_on(facade, media_server, caplog):
    for n in "abcd":
        media_server.add("photo", f"{n}.jpg")
    media_server.fault(lambda r: r.query.get("filename") == "c.jpg", status=500)
    assert facade.delete_all_photos() == (3, 1)
    assert [r.query.get("filename") for r in media_server.requests[1:]] == ["a.jpg", "b.jpg", "c.jpg", "d.jpg"]
    assert log_lines(caplog)[-1] == "Bulk delete photos: 3 deleted, 1 failed"
    assert media_server.names("photo") == ["c.jpg"]


def test_bulk_deletion_all_refused_and_empty(facade, media_server, caplog):
    for n in range(3):
        media_server.add("video", f"{n}.mp4")
    media_server.fault(lambda r: "del_type" in r.query, status=403)
    assert facade.delete_all_videos() == (0, 3)
    media_server.clear_faults()
    assert facade.delete_all_logs() == (0, 0)
    assert log_lines(caplog)[-1] == "Bulk delete logs: 0 deleted, 0 failed"


def test_delete_all_media_kind_by_kind(media_facade, media_server):
    v = media_facade(enable_command_logging=True)
    media_server.add("photo", "p.jpg")
    media_server.add("video", "v.mp4")
    media_server.add("log", "l.log")
    result = v.delete_all_media()
    assert result == {"photos": (1, 0), "videos": (1, 0), "logs": (1, 0)}
    assert list(result) == ["photos", "videos", "logs"]
    assert [(r.query.get("media_type"), r.query.get("del_type")) for r in media_server.requests] == \
        [("0", None), (None, "0"), ("1", None), (None, "1"), ("2", None), (None, "2")]
    v.disconnect()  # closes the call journal
    assert [r["method"] for r in journal()] == [
        "list_photos", "delete_photo", "delete_all_photos", "list_videos", "delete_video", "delete_all_videos",
        "list_logs", "delete_log", "delete_all_logs", "delete_all_media", "disconnect"]


# ---- download ---------------------------------------------------------------------------------------------

CONTENT = bytes(range(256)) * 1000  # 256 kB


def test_download_into_the_default_folder(facade, media_server, caplog):
    media_server.add("photo", "a.jpg", CONTENT)
    [photo] = facade.list_photos()
    path = facade.download_photo(photo)
    assert path == facade._photo_dir / "a.jpg" and path.read_bytes() == CONTENT
    assert leftovers(facade._photo_dir) == ["a.jpg"]
    assert media_server.requests[-1].raw == "/picture/a.jpg"
    assert log_lines(caplog)[-1] == f"Downloaded a.jpg to {path}"


@pytest.mark.parametrize("save_dir", [None, ""])
def test_download_by_name(facade, media_server, save_dir):
    media_server.add("video", "v.mp4", b"first")
    media_server.add("video", "v.mp4", b"second")  # the first listed is taken
    media_server.add("video", "V.MP4", b"other")
    path = facade.download_video("v.mp4", save_dir)
    assert path == facade._video_dir / "v.mp4" and path.read_bytes() == b"first"


def test_download_into_a_given_folder_and_by_the_files_kind(facade, media_server, tmp_path):
    media_server.add("video", "v.mp4", b"video")
    [video] = facade.list_videos()
    assert facade.download_photo(video) == facade._video_dir / "v.mp4"
    media_server.add("log", "l.log", b"log")
    target = tmp_path / "elsewhere" / "deep"
    assert facade.download_log("l.log", str(target)) == target / "l.log"
    assert (target / "l.log").read_bytes() == b"log"


@pytest.mark.parametrize("name", ["missing.jpg", "A.JPG"])
def test_download_of_a_name_not_listed(facade, media_server, caplog, name):
    media_server.add("photo", "a.jpg")
    assert facade.download_photo(name) is None
    assert log_lines(caplog)[-1] == f"Photo not found: {name}"
    assert not facade._photo_dir.exists()
    assert len(media_server.requests) == 1


def test_failed_downloads_leave_the_earlier_file_and_no_partial_one(facade, media_server, caplog):
    facade._download_timeout = 0.5
    media_server.add("photo", "a.jpg", CONTENT)
    [photo] = facade.list_photos()
    earlier = facade._photo_dir / "a.jpg"
    earlier.parent.mkdir(parents=True)
    earlier.write_bytes(b"earlier")
    cases = [dict(status=404), dict(drop_after=70_000), dict(stall=5.0, stall_after=10_000), dict(stall=5.0)]
    for fault in cases:
        media_server.clear_faults()
        media_server.fault("/picture/a.jpg", **fault)
        caplog.clear()
        assert facade.download_photo(photo) is None, fault
        [line] = log_lines(caplog)
        assert line.startswith("Failed to download a.jpg: "), line
        assert earlier.read_bytes() == b"earlier" and leftovers(earlier.parent) == ["a.jpg"], fault
    media_server.clear_faults()
    assert facade.download_photo(photo).read_bytes() == CONTENT


def test_an_error_status_still_creates_the_folder(facade, media_server):
    media_server.add("log", "l.log", b"x")
    media_server.fault("/log/l.log", status=500)
    [log] = facade.list_logs()
    assert facade.download_log(log) is None
    assert facade._log_dir.is_dir() and leftovers(facade._log_dir) == []


@pytest.mark.parametrize("name", ["../x", "..", ".", "", "a/b", "sub\\x", "nul\0.jpg", "/etc/passwd"])
def test_drone_names_that_are_no_plain_file_name_are_refused(facade, media_server, caplog, tmp_path, name):
    media_server.add("photo", "ok.jpg", b"data", entry={"name": name, "path": "/sdcard/picture/ok.jpg"})
    [photo] = facade.list_photos()
    assert photo.name == name
    before = leftovers(tmp_path)
    assert facade.download_photo(photo) is None
    assert facade.download_all_photos() == []
    assert leftovers(tmp_path) == before
    assert not (tmp_path / "media" / "x").exists() and not (tmp_path / "x").exists()
    assert all(line.startswith("Failed to download ") for line in log_lines(caplog, logging.ERROR))


def test_drone_paths_the_model_refuses(facade, media_server, caplog):
    media_server.add("photo", "a.jpg", b"a", entry={"path": "/sdcard/picture/../../secret"})
    [photo] = facade.list_photos()
    assert facade.download_photo(photo) is None
    assert "must not contain '..'" in log_lines(caplog)[-1]


def test_bulk_download_skips_a_failure(facade, media_server):
    for n in "abc":
        media_server.add("photo", f"{n}.jpg", n.encode() * 10)
    media_server.fault("/picture/b.jpg", status=404)
    paths = facade.download_all_photos()
    assert paths == [facade._photo_dir / "a.jpg", facade._photo_dir / "c.jpg"]
    assert [p.read_bytes() for p in paths] == [b"a" * 10, b"c" * 10]


@pytest.mark.parametrize("name, why", [
    ("x" * 300 + ".jpg", "longer than 255 bytes"),
    ("\u00e9" * 128 + ".jpg", "longer than 255 bytes"),  # 260 bytes in UTF-8
    ("bad\ud800.jpg", "lone surrogate"),
    ("\udcff.jpg", "lone surrogate"),
])
def test_a_name_no_local_file_can_have_fails_that_file_only(facade, media_server, caplog, name, why):
    media_server.add("photo", "a.jpg", b"a")
    media_server.add("photo", "ok.jpg", b"data", entry={"name": name, "path": "/sdcard/picture/ok.jpg"})
    media_server.add("photo", "c.jpg", b"c")
    assert facade.download_photo(facade.list_photos()[1]) is None
    paths = facade.download_all_photos()
    assert paths == [facade._photo_dir / "a.jpg", facade._photo_dir / "c.jpg"]
    errors = log_lines(caplog, logging.ERROR)
    assert len(errors) == 2 and all(why in line for line in errors)
    assert sorted(p.name for p in facade._photo_dir.iterdir()) == ["a.jpg", "c.jpg"]


def test_drone_texts_cannot_break_a_log_line(facade, media_server, caplog):
    forged = "a.jpg\nERROR:velkiron:forged\r\x1b[2K\u2028x"
    media_server.add("photo", "a.jpg", b"a", entry={"name": forged, "path": "/sdcard/picture/a.jpg"})
    media_server.add("photo", "b.jpg", b"b", entry={"name": "b\nx.jpg", "path": "/sdcard/picture/missing.jpg"})
    media_server.fault("/picture/missing.jpg", status=404)
    [a, b] = facade.list_photos()
    assert facade.download_photo(a) is not None  # a plain file name, written as it is
    assert facade.download_photo(b) is None
    assert facade.delete_photo(a) in (True, False)
    lines = log_lines(caplog)
    assert len(lines) == 3
    for line in lines:
        assert not any(c in line for c in "\n\r\x1b\u2028")
    assert lines[0].startswith("Downloaded a.jpg\\nERROR:velkiron:forged\\r\\x1b[2K\\u2028x to ")
    assert lines[1].startswith("Failed to download b\\nx.jpg: ")


@pytest.mark.parametrize("name, shown", [
    ("x/postgres://bob:hunter2X@db/app", "'x/postgres://bob:***@db/app'"),
    ("password:\n  hunter2X/x.jpg", "'password:\\n  ***'"),
])
def test_an_unsafe_drone_name_is_masked_before_its_repr(facade, media_server, caplog, name, shown):
    media_server.add("photo", "a.jpg", b"a", entry={"name": name, "path": "/sdcard/picture/a.jpg"})
    [f] = facade.list_photos()
    assert facade.download_photo(f) is None
    [line] = log_lines(caplog, logging.ERROR)
    assert line.startswith(f"Failed to download {shown}: the file name holds a path separator"), line


def test_bulk_download_without_a_listing(facade, media_server):
    media_server.fault("/http.cgi", status=503)
    assert facade.download_all_videos() == []


def test_bulk_download_records_the_inner_calls(media_facade, media_server):
    v = media_facade(enable_command_logging=True)
    media_server.add("log", "l.log", b"x")
    assert len(v.download_all_logs()) == 1
    v.disconnect()
    assert [r["method"] for r in journal()] == ["list_logs", "download_log", "download_all_logs", "disconnect"]


# ---- saving under a named path ---------------------------------------------------------------------------

@pytest.fixture
def photo(facade, media_server):
    media_server.add("photo", "a.jpg", CONTENT)
    return facade.list_photos()[0]


def test_to_path_none_and_folders(facade, photo, tmp_path):
    assert facade._download_media_to_path(photo) == facade._photo_dir / "a.jpg"
    existing = tmp_path / "dir.with.dots"
    existing.mkdir()
    assert facade._download_media_to_path(photo, existing) == existing / "a.jpg"
    new = tmp_path / "new" / "folder"
    assert facade._download_media_to_path(photo, str(new)) == new / "a.jpg"
    assert (new / "a.jpg").read_bytes() == CONTENT


def test_to_path_under_another_name_writes_there_only(facade, photo, tmp_path):
    target = tmp_path / "out" / "renamed.jpg"
    own_name = target.parent / "a.jpg"
    own_name.parent.mkdir()
    own_name.write_bytes(b"unrelated file of the media's own name")
    target.write_bytes(b"old")
    assert facade._download_media_to_path(photo, str(target)) == target
    assert target.read_bytes() == CONTENT
    assert own_name.read_bytes() == b"unrelated file of the media's own name"
    assert leftovers(target.parent) == ["a.jpg", "renamed.jpg"]
    same = tmp_path / "same" / "a.jpg"
    assert facade._download_media_to_path(photo, same) == same and same.read_bytes() == CONTENT


def test_to_path_failures(facade, photo, media_server, tmp_path):
    blocker = tmp_path / "plainfile"
    blocker.write_bytes(b"x")
    with pytest.raises(FileExistsError):
        facade._download_media_to_path(photo, blocker)
    media_server.fault("/picture/a.jpg", status=404)
    target = tmp_path / "out" / "b.jpg"
    assert facade._download_media_to_path(photo, target) is None
    assert leftovers(target.parent) == []


def test_a_local_file_that_cannot_be_written_raises(facade, photo, tmp_path):
    if os.geteuid() == 0:
        pytest.skip("root writes into read-only folders")
    folder = tmp_path / "readonly"
    folder.mkdir()
    folder.chmod(0o500)
    try:
        with pytest.raises(PermissionError):
            facade._download_media(photo, folder)
    finally:
        folder.chmod(0o700)


def test_a_target_that_is_a_folder_raises_and_keeps_it(facade, photo, tmp_path):
    (facade._photo_dir / "a.jpg").mkdir(parents=True)
    with pytest.raises(OSError):
        facade.download_photo(photo)
    assert (facade._photo_dir / "a.jpg").is_dir() and leftovers(facade._photo_dir) == []


def test_ctrl_c_ends_a_stalled_download_and_leaves_nothing(facade, photo, media_server, python_sigint):
    earlier = facade._photo_dir / "a.jpg"
    earlier.parent.mkdir(parents=True)
    earlier.write_bytes(b"earlier")
    media_server.fault("/picture/a.jpg", stall=20.0, stall_after=50_000)
    timer = threading.Timer(0.5, _thread.interrupt_main)
    timer.start()
    start = time.monotonic()
    try:
        with pytest.raises(KeyboardInterrupt):
            facade.download_photo(photo)
    finally:
        timer.cancel()
    assert time.monotonic() - start < 5.0
    assert earlier.read_bytes() == b"earlier" and leftovers(earlier.parent) == ["a.jpg"]
