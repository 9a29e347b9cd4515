"""Progress of the media downloads (`progress=`): the caller's callable, the library's bar on a
terminal's stderr, nothing on a pipe; bulk downloads as one bar; Ctrl-C and failures."""

import _thread
import inspect
import io
import os
import pty
import select
import subprocess
import sys
import threading
import time

import pytest

import velkiron
from child_python import python_c
from media_support import media_facade, media_server  # noqa: F401

pytestmark = pytest.mark.timeout(60)

MB = 1_000_000
HERE = os.path.dirname(os.path.abspath(__file__))


def content(n):
    return bytes(range(256)) * (n // 256) + bytes(n % 256)


def leftovers(folder):
    return sorted(p.name for p in folder.iterdir()) if folder.exists() else []


@pytest.fixture
def facade(media_facade):
    return media_facade()


def assert_at_most_ten_a_second(times):
    """The library spaces its calls 100 ms apart on its own clock; seen from inside the callable
    each time may come late by the thread's scheduling, so a single gap is allowed to look shorter
    (never as short as calls per received piece, every few ms), and the count over the whole span
    holds."""
    gaps = [b - a for a, b in zip(times, times[1:])]
    assert not gaps or min(gaps) >= 0.05, gaps
    assert len(times) <= 10 * (times[-1] - times[0]) + 2, times


class Calls:
    def __init__(self):
        self.seen = []

    def __call__(self, done, total):
        self.seen.append((time.monotonic(), threading.get_ident(), done, total))


def test_callable_rises_to_the_total_at_most_ten_times_a_second(facade, media_server, tmp_path):
    size = 3 * MB + 123
    media_server.add("video", "big.mp4", content(size))
    media_server.fault("/video/big.mp4", rate=6 * MB)  # about half a second
    calls = Calls()
    path = facade.download_video("big.mp4", tmp_path / "out", progress=calls)
    assert path.read_bytes() == content(size)
    seen = calls.seen
    assert len(seen) >= 3
    assert {ident for _, ident, _, _ in seen} == {threading.get_ident()}  # the caller's thread
    dones = [d for _, _, d, _ in seen]
    assert dones == sorted(dones) and dones[-1] == size and dones[0] < size
    assert {t for _, _, _, t in seen} == {size}
    assert_at_most_ten_a_second([t for t, _, _, _ in seen])
    assert leftovers(tmp_path / "out") == ["big.mp4"]


def test_a_small_file_gets_one_call_with_its_size(facade, media_server, tmp_path):
    media_server.add("photo", "a.jpg", b"x" * 1000)
    calls = Calls()
    facade.download_photo("a.jpg", tmp_path, progress=calls)
    assert [(d, t) for _, _, d, t in calls.seen] == [(1000, 1000)]


def test_bulk_download_reports_over_all_files(facade, media_server, tmp_path):
    for i in range(3):
        media_server.add("log", f"l{i}.txt", content(400_000 + i))
    media_server.fault(lambda r: r.path.startswith("/log/"), rate=3 * MB)
    calls = Calls()
    paths = facade.download_all_logs(tmp_path, progress=calls)
    assert [p.name for p in paths] == ["l0.txt", "l1.txt", "l2.txt"]
    dones = [d for _, _, d, _ in calls.seen]
    assert dones == sorted(dones) and dones[-1] == 1_200_003
    assert {t for _, _, _, t in calls.seen} == {None}
    assert_at_most_ten_a_second([t for t, _, _, _ in calls.seen])


def test_progress_is_keyword_only_and_checked(facade, media_server):
    for name in ("download_photo", "download_video", "download_log", "download_all_photos", "download_all_videos",
                 "download_all_logs"):
        p = inspect.signature(getattr(velkiron.Velkiron, name)).parameters["progress"]
        assert p.kind is inspect.Parameter.KEYWORD_ONLY and p.default is None, name
    media_server.add("photo", "a.jpg", b"x")
    with pytest.raises(TypeError, match=r"download_photo\(\): progress must be None, a bool or a callable, not 'str'"):
        facade.download_photo("a.jpg", progress="yes")
    with pytest.raises(TypeError):
        facade.download_photo("a.jpg", None, None)  # not positional


def test_a_bulk_relay_kept_past_its_call_names_nothing(facade, media_server, tmp_path):
    media_server.add("photo", "a.jpg", b"x" * 10)
    kept = []
    original = facade.download_photo

    def keeping(f, save_dir=None, *, progress=None):
        kept.append(progress)
        return original(f, save_dir, progress=progress)
    facade.download_photo = keeping
    assert [p.name for p in facade.download_all_photos(tmp_path, progress=lambda d, t: None)] == ["a.jpg"]
    with pytest.raises(TypeError, match="progress must be None, a bool or a callable, not 'PyCapsule'"):
        original("a.jpg", tmp_path, progress=kept[0])


def test_a_callable_that_raises_stops_the_download_and_leaves_nothing(facade, media_server, tmp_path):
    media_server.add("video", "big.mp4", content(2 * MB))
    media_server.fault("/video/big.mp4", rate=4 * MB)

    def stop(done, total):
        if done:
            raise RuntimeError("enough")
    with pytest.raises(RuntimeError, match="enough"):
        facade.download_video("big.mp4", tmp_path, progress=stop)
    assert leftovers(tmp_path) == []


def test_an_answer_that_breaks_off_reports_what_came_and_leaves_nothing(facade, media_server, tmp_path):
    media_server.add("video", "v.mp4", content(1_500_000))
    media_server.fault("/video/v.mp4", drop_after=300_000)
    calls = Calls()
    assert facade.download_video("v.mp4", tmp_path, progress=calls) is None
    assert [(d, t) for _, _, d, t in calls.seen][-1] == (300_000, 1_500_000)
    assert leftovers(tmp_path) == []


def test_ctrl_c_mid_download_leaves_no_partial_file(facade, media_server, tmp_path, python_sigint):
    media_server.add("video", "big.mp4", content(4 * MB))
    media_server.fault("/video/big.mp4", rate=1 * MB)
    calls = Calls()
    timer = threading.Timer(0.5, _thread.interrupt_main)
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            facade.download_video("big.mp4", tmp_path, progress=calls)
    finally:
        timer.cancel()
    assert leftovers(tmp_path) == []
    assert calls.seen and calls.seen[-1][2] < 4 * MB


class TtyText(io.StringIO):
    """A stderr that says it is a terminal and keeps what is written."""

    def isatty(self):
        return True


class PipeText(io.StringIO):
    def isatty(self):
        return False


# Every state of the bar: (progress, stderr, sizes (one file, or several for the bulk method),
# a file whose answer breaks off, bar drawn)
BAR_STATES = [
    ("None-tty-big", None, TtyText, [2 * MB], False, True),
    ("None-tty-small", None, TtyText, [200_000], False, False),
    ("None-pipe-big", None, PipeText, [2 * MB], False, False),
    ("None-no-stderr", None, None, [2 * MB], False, False),
    ("True-tty-small", True, TtyText, [200_000], False, True),
    ("True-pipe", True, PipeText, [2 * MB], False, False),
    ("False-tty-big", False, TtyText, [2 * MB], False, False),
    ("None-tty-big-broken", None, TtyText, [2 * MB], True, True),
    ("bulk-None-tty", None, TtyText, [700_000, 700_000], False, True),  # together past 1 MB
    ("bulk-None-tty-small", None, TtyText, [300_000, 300_000], False, False),
    ("bulk-False-tty", False, TtyText, [2 * MB, 2 * MB], False, False),
    ("bulk-True-tty-broken", True, TtyText, [300_000, 2 * MB], True, True),
]


@pytest.mark.parametrize("progress, stderr, sizes, broken, drawn", [c[1:] for c in BAR_STATES],
                         ids=[c[0] for c in BAR_STATES])
def test_bar_states(facade, media_server, tmp_path, monkeypatch, progress, stderr, sizes, broken, drawn):
    for i, size in enumerate(sizes):
        media_server.add("video", f"v{i}.mp4", content(size))
    media_server.fault(lambda r: r.path.startswith("/video/"), rate=8 * MB)
    if broken:
        media_server.fault(f"/video/v{len(sizes) - 1}.mp4", drop_after=100_000)
    err = stderr() if stderr else None
    monkeypatch.setattr(sys, "stderr", err)
    if len(sizes) == 1:
        out = facade.download_video("v0.mp4", tmp_path, progress=progress)
        saved = [] if out is None else [out.name]
    else:
        saved = [p.name for p in facade.download_all_videos(tmp_path, progress=progress)]
    monkeypatch.undo()
    expected = [f"v{i}.mp4" for i in range(len(sizes) - (1 if broken else 0))]
    assert saved == expected and leftovers(tmp_path) == expected
    text = err.getvalue() if err is not None else ""
    if drawn:
        assert text.startswith("\r") and text.endswith("\n") and text.count("\n") == 1
        if len(sizes) > 1:
            assert f"[{len(sizes)}/{len(sizes)} files]" in text
    else:
        assert text == ""


# --- the bar on a terminal, nothing on a pipe ----------------------------------------------------

CHILD = """
import sys, velkiron
from tarvik.config import DroneConfig, MediaConfig, NetworkConfig
port, what, folder, progress = int(sys.argv[1]), sys.argv[2], sys.argv[3], eval(sys.argv[4])
v = velkiron.Velkiron(config=DroneConfig(network=NetworkConfig(drone_ip="127.0.0.1", http_port=port),
                                         media=MediaConfig(base_dir=folder)),
                      enable_file_logging=False, enable_command_logging=False)
if what == "all":
    out = v.download_all_videos(folder, progress=progress)
else:
    out = v.download_video(what, folder, progress=progress)
print("RESULT", out is not None, flush=True)
"""


def run_child(port, what, folder, progress="None", terminal=True, interrupt_after=None):
    """The child's (stdout, stderr bytes, exit status), its stderr a pseudo-terminal or a pipe."""
    args = python_c(CHILD, port, what, folder, progress)
    env = dict(os.environ, COLUMNS="100")
    if not terminal:
        r = subprocess.run(args, capture_output=True, timeout=40, env=env)
        return r.stdout.decode(), r.stderr, r.returncode
    master, slave = pty.openpty()
    p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=slave, stdin=subprocess.DEVNULL, env=env)
    os.close(slave)
    err = b""
    started = time.monotonic()
    sent = False
    while True:
        if interrupt_after is not None and not sent and time.monotonic() - started > interrupt_after and b"\r" in err:
            p.send_signal(2)
            sent = True
        r, _, _ = select.select([master], [], [], 0.1)
        if r:
            try:
                chunk = os.read(master, 65536)
            except OSError:  # the child closed the terminal
                break
            if not chunk:
                break
            err += chunk
        elif p.poll() is not None:
            break
    os.close(master)
    out = p.stdout.read().decode()
    p.stdout.close()
    return out, err, p.wait(10)


def test_bar_on_a_terminal_ends_with_its_own_line(media_server, tmp_path):
    media_server.add("video", "big.mp4", content(3 * MB))
    media_server.fault("/video/big.mp4", rate=5 * MB)
    out, err, status = run_child(media_server.port, "big.mp4", tmp_path)
    assert status == 0 and "RESULT True" in out
    text = err.decode()
    frames = [f for f in text.replace("\r\n", "\n").split("\r") if f.strip()]
    assert len(frames) >= 2, text
    assert "3.0 MB / 3.0 MB" in frames[-1] and "100%" in frames[-1]
    assert text.endswith("\n") and text.count("\n") == 1
    assert all(len(f.rstrip("\n")) <= 99 for f in frames)  # fits the terminal's width


def test_bulk_bar_shows_the_file_count(media_server, tmp_path):
    for i in range(2):
        media_server.add("video", f"v{i}.mp4", content(1_200_000))
    media_server.fault(lambda r: r.path.startswith("/video/"), rate=4 * MB)
    out, err, status = run_child(media_server.port, "all", tmp_path)
    text = err.decode()
    assert status == 0 and "[1/2 files]" in text and "[2/2 files]" in text, text
    assert text.endswith("\n") and text.count("\n") == 1


NO_BAR = [  # (case, size, progress, stderr a terminal)
    ("pipe", 2 * MB, "None", False),
    ("True into a pipe", 2 * MB, "True", False),
    ("small", 500_000, "None", True),
    ("False", 2 * MB, "False", True),
]


@pytest.mark.parametrize("size, progress, terminal", [c[1:] for c in NO_BAR], ids=[c[0] for c in NO_BAR])
def test_no_bar_on_a_pipe_for_a_small_file_or_with_false(media_server, tmp_path, size, progress, terminal):
    media_server.add("video", "v.mp4", content(size))
    media_server.fault("/video/v.mp4", rate=8 * MB)
    out, err, status = run_child(media_server.port, "v.mp4", tmp_path, progress=progress, terminal=terminal)
    assert status == 0 and "RESULT True" in out and err == b""


def test_true_draws_the_bar_of_a_small_file_on_a_terminal(media_server, tmp_path):
    media_server.add("video", "v.mp4", content(300_000))
    out, err, status = run_child(media_server.port, "v.mp4", tmp_path, progress="True")
    assert status == 0 and err.startswith(b"\r[") and b"300 kB / 300 kB" in err and err.endswith(b"\r\n")


def test_ctrl_c_under_the_bar_ends_its_line_and_leaves_no_partial_file(media_server, tmp_path):
    media_server.add("video", "big.mp4", content(6 * MB))
    media_server.fault("/video/big.mp4", rate=1 * MB)
    out, err, status = run_child(media_server.port, "big.mp4", tmp_path, interrupt_after=0.3)
    text = err.decode(errors="replace")
    assert status != 0 and "KeyboardInterrupt" in text and "RESULT" not in out
    bar_end = text.index("KeyboardInterrupt")
    assert "\r" in text[:bar_end] and "\n" in text[:bar_end]  # the bar's line ended first
    assert leftovers(tmp_path) == []


# --- the program's end -----------------------------------------------------------------------------

EXIT_CHILD = """
import os, sys, threading, time
port, folder, mode = int(sys.argv[1]), sys.argv[2], sys.argv[3]
import velkiron
from tarvik.config import DroneConfig, MediaConfig, NetworkConfig
v = velkiron.Velkiron(config=DroneConfig(network=NetworkConfig(drone_ip="127.0.0.1", http_port=port),
                                         media=MediaConfig(base_dir=folder)),
                      enable_file_logging=False, enable_command_logging=False)
calls = []
def run():
    v.download_video("v.mp4", folder, progress=lambda d, t: calls.append(d))
t = threading.Thread(target=run, daemon=True)
t.start()
while not calls:
    time.sleep(0.01)
if mode == "fork":
    pid = os.fork()
    if pid == 0:
        sys.exit(0)  # a child's own end: the parent's download goes on
    os.waitpid(pid, 0)
    t.join(30)
    print("DONE", os.path.getsize(os.path.join(folder, "v.mp4")), flush=True)
else:
    print("EXIT", flush=True)  # the daemon thread is inside the download
"""


@pytest.mark.parametrize("mode", ["exit", "fork"])
def test_the_program_ends_mid_download(media_server, tmp_path, mode):
    media_server.add("video", "v.mp4", content(3 * MB))
    media_server.fault("/video/v.mp4", rate=3 * MB)
    media_server._server.daemon_threads = True  # the server's handler does not hold up the test's end
    r = subprocess.run(python_c(EXIT_CHILD, media_server.port, tmp_path, mode), capture_output=True, text=True,
                       timeout=40)
    assert r.returncode == 0, r.stderr
    if mode == "exit":  # the part file of the thread parked at the end is gone with the process
        assert r.stdout == "EXIT\n" and leftovers(tmp_path) == []
    else:
        assert r.stdout == f"DONE {3 * MB}\n" and leftovers(tmp_path) == ["v.mp4"]


# --- a download_* method replaced by a subclass or on the instance -----------------------------


def _old_subclass(v):
    class Old(type(v)):
        def download_photo(self, photo, save_dir=None):  # written before `progress`
            self.seen.append("no progress")
            return super().download_photo(photo, save_dir)
    v.__class__ = Old


def _new_subclass(v):
    class New(type(v)):
        def download_photo(self, photo, save_dir=None, *, progress=None):
            self.seen.append(progress)
            return super().download_photo(photo, save_dir, progress=progress)
    v.__class__ = New


def _old_patch(v):
    original = v.download_photo

    def patched(photo, save_dir=None):
        v.seen.append("no progress")
        return original(photo, save_dir)
    v.download_photo = patched


def _kwargs_patch(v):
    original = v.download_photo

    def patched(photo, save_dir=None, **kw):
        v.seen.append(kw.get("progress", "no progress"))
        return original(photo, save_dir, **kw)
    v.download_photo = patched


# (case, replacement, progress, what the replacement is given: "no progress", None or "relay")
REPLACED = [
    ("old subclass, callable", _old_subclass, "calls", "no progress"),
    ("old subclass, default", _old_subclass, None, "no progress"),
    ("old subclass, False", _old_subclass, False, "no progress"),
    ("old subclass, True", _old_subclass, True, "no progress"),
    ("old patch, callable", _old_patch, "calls", "no progress"),
    ("new subclass, callable", _new_subclass, "calls", "relay"),
    ("new subclass, default", _new_subclass, None, None),
    ("kwargs patch, callable", _kwargs_patch, "calls", "relay"),
    ("kwargs patch, default", _kwargs_patch, None, "no progress"),
    ("not replaced, callable", None, "calls", None),
]


@pytest.mark.parametrize("replace, progress, given", [c[1:] for c in REPLACED], ids=[c[0] for c in REPLACED])
def test_a_replaced_single_download_is_called_as_it_takes_it(facade, media_server, tmp_path, replace, progress,
                                                            given):
    sizes = [300_000, 200_000]
    for i, size in enumerate(sizes):
        media_server.add("photo", f"p{i}.jpg", content(size))
    facade.seen = []
    if replace:
        replace(facade)
    calls = Calls()
    saved = facade.download_all_photos(tmp_path, progress=calls if progress == "calls" else progress)
    assert [p.name for p in saved] == ["p0.jpg", "p1.jpg"] and leftovers(tmp_path) == ["p0.jpg", "p1.jpg"]
    if replace:
        assert len(facade.seen) == 2
        assert all((g if isinstance(g, str) or g is None else "relay") == given for g in facade.seen), facade.seen
    if progress == "calls":  # one report over every file, whatever road each file took
        assert calls.seen and [(d, t) for _, _, d, t in calls.seen][-1] == (sum(sizes), None)
        assert [d for _, _, d, _ in calls.seen] == sorted(d for _, _, d, _ in calls.seen)
        assert_at_most_ten_a_second([t for t, _, _, _ in calls.seen])


@pytest.mark.parametrize("progress, drawn", [(None, True), (False, False)], ids=["default", "False"])
def test_an_old_replacement_keeps_one_bar_over_all_files_or_none(facade, media_server, tmp_path, monkeypatch,
                                                                  progress, drawn):
    for i in range(2):
        media_server.add("photo", f"p{i}.jpg", content(700_000))  # together past 1 MB
    media_server.fault(lambda r: r.path.startswith("/picture/"), rate=8 * MB)
    facade.seen = []
    _old_subclass(facade)
    err = TtyText()
    monkeypatch.setattr(sys, "stderr", err)
    saved = facade.download_all_photos(tmp_path, progress=progress)
    monkeypatch.undo()
    assert len(saved) == 2 and facade.seen == ["no progress"] * 2
    text = err.getvalue()
    if drawn:
        assert text.startswith("\r") and text.endswith("\n") and text.count("\n") == 1 and "[2/2 files]" in text
    else:
        assert text == ""


# --- a log line while the bar is drawn -------------------------------------------------------------


# (case, the handler's level, files that break off, lines expected besides the bar's)
LOGGED = [
    ("a failure shown", "ERROR", True, ["Failed to download v1.mp4"]),
    ("a failure left out", "CRITICAL", True, []),
    ("every file shown", "INFO", False, ["Downloaded v0.mp4", "Downloaded v1.mp4", "Downloaded v2.mp4"]),
]


@pytest.mark.parametrize("level, broken, lines", [c[1:] for c in LOGGED], ids=[c[0] for c in LOGGED])
def test_a_log_line_during_the_bar_starts_on_its_own_line(facade, media_server, tmp_path, monkeypatch, level, broken,
                                                           lines):
    import logging

    for i in range(3):
        media_server.add("video", f"v{i}.mp4", content(600_000))
    media_server.fault(lambda r: r.path.startswith("/video/"), rate=8 * MB)
    if broken:
        media_server.fault("/video/v1.mp4", drop_after=400_000)
    err = TtyText()
    handler = logging.StreamHandler(err)
    handler.setFormatter(logging.Formatter("LOG %(message)s"))
    logger = logging.getLogger("velkiron")
    was = logger.level
    logger.setLevel(getattr(logging, level))
    logger.addHandler(handler)
    monkeypatch.setattr(sys, "stderr", err)
    try:
        facade.download_all_videos(tmp_path, progress=True)
    finally:
        logger.removeHandler(handler)
        logger.setLevel(was)
        monkeypatch.undo()
    text = err.getvalue()
    logged = [line for line in text.split("\n") if "LOG " in line]
    assert [line.startswith("LOG ") for line in logged] == [True] * len(lines), text  # never glued to the bar
    assert [next(w for w in lines if w in line) for line in logged] == lines, text
    assert text.endswith("\n") and text.split("\n")[-2].startswith("\r")  # the bar's last line, ended
    if not lines:
        assert text.count("\n") == 1  # the bar kept its one line


@pytest.mark.parametrize("flag, drawn", [("True_", True), ("False_", False)])
def test_numpy_bools_are_the_bools_they_stand_for(facade, media_server, tmp_path, monkeypatch, flag, drawn):
    np = pytest.importorskip("numpy")
    media_server.add("video", "v.mp4", content(1_500_000))
    err = TtyText()
    monkeypatch.setattr(sys, "stderr", err)
    out = facade.download_video("v.mp4", tmp_path, progress=getattr(np, flag))
    monkeypatch.undo()
    assert out is not None and leftovers(tmp_path) == ["v.mp4"]
    assert (err.getvalue().startswith("\r") and err.getvalue().endswith("\n")) if drawn else err.getvalue() == ""


# --- a bulk's progress handed on: shared, never freed under a holder; inner downloads apart -----

RELAY_CHILD = """
import sys, threading, velkiron
from tarvik.config import DroneConfig, MediaConfig, NetworkConfig
port, folder, size = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
main = threading.get_ident()
started = threading.Event()
calls = []
workers = []

def seen(done, total):
    calls.append((threading.get_ident(), done))
    if threading.get_ident() != main:
        started.set()

class Relaying(velkiron.Velkiron):
    def download_photo(self, photo, save_dir=None, *, progress=None):
        worker = threading.Thread(target=lambda: super(Relaying, self).download_photo(photo, save_dir,
                                                                                      progress=progress))
        workers.append(worker)
        worker.start()
        assert started.wait(20)  # the worker's download reports: it holds the bulk's progress
        return None  # before the download ends

v = Relaying(config=DroneConfig(network=NetworkConfig(drone_ip="127.0.0.1", http_port=port),
                                media=MediaConfig(base_dir=folder)),
             enable_file_logging=False, enable_command_logging=False)
out = v.download_all_photos(folder, progress=seen)
del v
import gc; gc.collect()
for w in workers:
    w.join(30)
late = [d for ident, d in calls if ident != main]
print("RESULT", out, late[-1] == size, flush=True)
"""


def test_a_relay_handed_to_a_worker_outlives_the_bulk(media_server, tmp_path):
    size = 1_500_000
    media_server.add("photo", "a.jpg", content(size))
    media_server.fault("/picture/a.jpg", rate=2 * MB)  # the worker's download outlasts the bulk's call
    r = subprocess.run(python_c(RELAY_CHILD, media_server.port, tmp_path, size), capture_output=True, text=True,
                       timeout=50)
    assert r.returncode == 0, r.stderr
    assert "RESULT [] True" in r.stdout, r.stdout + r.stderr
    assert leftovers(tmp_path) == ["a.jpg"] and (tmp_path / "a.jpg").read_bytes() == content(size)


def test_a_download_inside_the_bulks_callable_reports_on_its_own(facade, media_server, tmp_path):
    for i in range(2):
        media_server.add("log", f"l{i}.txt", content(300_000))
    media_server.add("photo", "inner.jpg", content(700_000))
    media_server.fault(lambda r: r.path.startswith("/log/"), rate=3 * MB)
    calls, inner = [], []

    def seen(done, total):
        calls.append(done)
        if not inner:
            inner.append(facade.download_photo("inner.jpg", tmp_path / "inner"))
    paths = facade.download_all_logs(tmp_path / "logs", progress=seen)
    assert [p.name for p in paths] == ["l0.txt", "l1.txt"] and inner[0].name == "inner.jpg"
    assert calls == sorted(calls) and calls[-1] == 600_000


def test_a_coroutine_function_as_progress_is_refused(facade, media_server, tmp_path):
    media_server.add("photo", "a.jpg", b"x" * 10)

    async def seen(done, total):
        pass
    for call in (lambda: facade.download_photo("a.jpg", tmp_path, progress=seen),
                 lambda: facade.download_all_photos(tmp_path, progress=seen)):
        with pytest.raises(TypeError, match=r"progress must be a plain callable, not a coroutine function"):
            call()
    assert leftovers(tmp_path) == []


# --- the bar's width, its file count, names on it; answers it must not trust -----------------------


def run_child_on_terminal(port, what, folder, columns, resize_to=None):
    """The child's stderr bytes, its stderr a pseudo-terminal `columns` wide (no $COLUMNS) and its
    stdout a pipe; `resize_to` resizes the terminal (SIGWINCH) once the bar is drawn."""
    import fcntl
    import struct
    import termios

    args = python_c(CHILD, port, what, folder, "None")
    env = {k: v for k, v in os.environ.items() if k not in ("COLUMNS", "LINES")}
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=slave, stdin=subprocess.DEVNULL, env=env)
    err = b""
    resized = None
    try:
        while True:
            if resize_to and resized is None and b"\r" in err:
                fcntl.ioctl(master, termios.TIOCSWINSZ, struct.pack("HHHH", 24, resize_to, 0, 0))
                p.send_signal(28)  # SIGWINCH, as the terminal sends it
                resized = len(err)
            r, _, _ = select.select([master], [], [], 0.1)
            if r:
                try:
                    chunk = os.read(master, 65536)
                except OSError:
                    break
                if not chunk:
                    break
                err += chunk
            elif p.poll() is not None:
                break
    finally:
        os.close(slave)
        os.close(master)
        p.stdout.close()
        p.wait(10)
    return err.decode(), resized, p.returncode


def test_the_bar_fits_stderrs_terminal_and_follows_its_resizing(media_server, tmp_path):
    media_server.add("video", "big.mp4", content(3 * MB))
    media_server.fault("/video/big.mp4", rate=3 * MB)
    text, resized, status = run_child_on_terminal(media_server.port, "big.mp4", tmp_path, 44, resize_to=120)
    assert status == 0 and resized is not None
    before = [f for f in text[:resized].replace("\r\n", "\n").split("\r") if f.strip()]
    after = [f.rstrip("\n") for f in text[resized:].replace("\r\n", "\n").split("\r") if f.strip()]
    assert before and all(len(f) <= 43 for f in before), before
    assert after and max(len(f) for f in after) > 43 and all(len(f) <= 119 for f in after), after


def test_a_refused_file_counts_in_the_file_count(facade, media_server, tmp_path, monkeypatch):
    media_server.add("video", "v0.mp4", content(600_000))
    media_server.add("video", "a/b.mp4", content(10))  # a path, never a local file name
    media_server.add("video", "v2.mp4", content(600_000))
    media_server.fault(lambda r: r.path.startswith("/video/"), rate=8 * MB)
    err = TtyText()
    monkeypatch.setattr(sys, "stderr", err)
    saved = [p.name for p in facade.download_all_videos(tmp_path, progress=True)]
    monkeypatch.undo()
    assert saved == ["v0.mp4", "v2.mp4"]
    frames = [f for f in err.getvalue().split("\r") if f.strip()]
    assert "[3/3 files]" in frames[-1] and "[1/3 files]" in frames[0], frames


def test_controls_and_bidi_marks_of_a_name_are_escaped(facade, media_server, tmp_path, monkeypatch, caplog):
    name = "a\u202eb\u2066c\u200f.mp4"  # downloaded: its name on the bar and in the log line
    refused = "a\x9b31m\x85.mp4"  # C1 controls: its path is refused, and the line says so
    media_server.add("video", name, content(1000))
    media_server.add("video", refused, content(1000))
    media_server.add("video", "z.mp4", content(1000))
    err = TtyText()
    monkeypatch.setattr(sys, "stderr", err)
    monkeypatch.setenv("COLUMNS", "200")  # room for the name on the bar
    caplog.set_level("INFO", logger="velkiron")
    saved = facade.download_all_videos(tmp_path, progress=True)
    monkeypatch.undo()
    shown = err.getvalue() + "\n".join(r.getMessage() for r in caplog.records)
    assert sorted(p.name for p in saved) == sorted([name, "z.mp4"]), shown
    assert "a\\u202eb\\u2066c\\u200f.mp4" in err.getvalue() and "Downloaded a\\u202eb\\u2066c\\u200f.mp4" in shown
    assert "Failed to download a\\x9b31m\\x85.mp4" in shown
    assert not any(ch in shown for ch in "\x9b\u202e\u2066\u200f\x85")


def test_an_error_answers_length_is_not_the_total(facade, media_server, tmp_path):
    media_server.add("photo", "a.jpg", content(1000))
    media_server.fault("/picture/a.jpg", status=404, body=b"n" * 5000)
    calls = Calls()
    assert facade.download_photo("a.jpg", tmp_path, progress=calls) is None
    assert all(total is None for _, _, _, total in calls.seen), calls.seen
    assert leftovers(tmp_path) == []


def test_a_content_length_past_18_digits_is_refused(media_facade, tmp_path, caplog):
    import socket

    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen()
    port = server.getsockname()[1]

    def answer():
        conn, _ = server.accept()
        with conn:
            conn.recv(65536)
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1234567890123456789012\r\n\r\n" + b"x" * 100)
    t = threading.Thread(target=answer, daemon=True)
    t.start()
    try:
        file = velkiron.MediaFile(name="a.jpg", path="/sdcard/picture/a.jpg", date="", size="",
                                  media_type=velkiron.MediaType.PHOTO)
        class Raw:
            def network_overrides(self):
                return {"drone_ip": "127.0.0.1", "http_port": port}
        facade = media_facade(server=Raw())
        calls = Calls()
        caplog.set_level("ERROR", logger="velkiron")
        assert facade.download_photo(file, tmp_path, progress=calls) is None
    finally:
        t.join(10)
        server.close()
    assert all(total is None for _, _, _, total in calls.seen), calls.seen
    assert any("Content-Length is out of range" in r.getMessage() for r in caplog.records)
    assert leftovers(tmp_path) == []


# --- a relay's workers share one bulk: each file's bytes count once ------------------------------


def _relaying(facade, gate):
    """Replaces download_photo by a relay that hands each file to a worker of its own and
    returns at once; the workers begin once `gate` is set."""
    original = facade.download_photo
    workers = []

    def relay(photo, save_dir=None, *, progress=None):
        def work():
            assert gate.wait(20)
            original(photo, save_dir, progress=progress)
        workers.append(threading.Thread(target=work))
        workers[-1].start()
    facade.download_photo = relay
    return workers


@pytest.mark.parametrize("late", [False, True], ids=["workers-at-once", "workers-after-the-bulk"])
def test_a_relays_workers_add_each_files_bytes_once(facade, media_server, tmp_path, late):
    count, size = 4, 400_000
    for i in range(count):
        media_server.add("photo", f"p{i}.jpg", content(size))
    media_server.fault(lambda r: r.path.startswith("/picture/"), rate=2 * MB)
    gate = threading.Event()
    if not late:
        gate.set()
    workers = _relaying(facade, gate)
    calls, lock = [], threading.Lock()

    def seen(done, total):
        with lock:
            calls.append(done)
    try:
        assert facade.download_all_photos(tmp_path, progress=seen) == []
    finally:
        gate.set()
        for w in workers:
            w.join(30)
    assert leftovers(tmp_path) == [f"p{i}.jpg" for i in range(count)]
    assert calls == sorted(calls) and calls[-1] == count * size, calls


def test_a_relayed_file_not_yet_begun_is_not_counted_as_refused(facade, media_server, tmp_path, monkeypatch):
    for i in range(4):
        media_server.add("photo", f"p{i}.jpg", content(300_000))
    media_server.fault(lambda r: r.path.startswith("/picture/"), rate=4 * MB)
    gate = threading.Event()
    workers = _relaying(facade, gate)
    err = TtyText()
    monkeypatch.setattr(sys, "stderr", err)
    try:
        facade.download_all_photos(tmp_path, progress=True)
        at_return = err.getvalue()
    finally:
        gate.set()
        for w in workers:
            w.join(30)
        monkeypatch.undo()
    assert "[4/4 files]" not in at_return and "[0/4 files]" in at_return, at_return
    frames = [f for f in err.getvalue().split("\r") if f.strip()]
    assert "[4/4 files]" in frames[-1] and leftovers(tmp_path) == [f"p{i}.jpg" for i in range(4)], frames


class _AsyncCall:
    async def __call__(self, done, total):
        pass


def test_an_object_whose_call_is_async_is_refused(facade, media_server, tmp_path):
    media_server.add("photo", "a.jpg", b"x" * 10)
    for call in (lambda: facade.download_photo("a.jpg", tmp_path, progress=_AsyncCall()),
                 lambda: facade.download_all_photos(tmp_path, progress=_AsyncCall())):
        with pytest.raises(TypeError, match=r"progress must be a plain callable, not a coroutine function"):
            call()
    assert leftovers(tmp_path) == []


def test_a_callable_returning_a_coroutine_stops_with_a_type_error_and_closes_it(facade, media_server, tmp_path):
    import warnings

    media_server.add("photo", "a.jpg", b"x" * 10)
    made = []

    async def later(done, total):
        pass

    def seen(done, total):
        made.append(later(done, total))
        return made[-1]
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # a coroutine never awaited and not closed would warn
        with pytest.raises(TypeError, match=r"progress must be a plain callable: it returned coroutine"):
            facade.download_photo("a.jpg", tmp_path, progress=seen)
    assert made and made[0].cr_frame is None  # closed
    assert leftovers(tmp_path) == []
