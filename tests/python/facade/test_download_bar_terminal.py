"""The download bar never waits on its terminal (a terminal paused with Ctrl-S, or one nobody
drains, drops frames; the download goes on), and several downloads' bars at once each name their
file."""

import os
import pty
import subprocess
import sys
import threading
import time

import pytest

from child_python import python_c
from media_support import media_facade, media_server  # noqa: F401
from test_download_progress import CHILD, MB, TtyText, content, leftovers

pytestmark = pytest.mark.timeout(60)

XOFF, XON = b"\x13", b"\x11"


def test_a_paused_terminal_never_holds_the_download(media_server, tmp_path):
    media_server.add("video", "big.mp4", content(3 * MB))
    media_server.fault("/video/big.mp4", rate=6 * MB)  # about half a second: several frames
    master, slave = pty.openpty()
    try:
        os.write(master, XOFF)  # Ctrl-S: the terminal takes no output until Ctrl-Q
        time.sleep(0.1)
        p = subprocess.Popen(python_c(CHILD, media_server.port, "big.mp4", tmp_path, "True"), stdout=subprocess.PIPE,
                             stderr=slave, stdin=subprocess.DEVNULL, env=dict(os.environ, COLUMNS="100"))
        try:
            out, _ = p.communicate(timeout=20)   # ends while the terminal is still paused
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        assert p.returncode == 0 and "RESULT True" in out.decode()
        assert leftovers(tmp_path) == ["big.mp4"] and (tmp_path / "big.mp4").read_bytes() == content(3 * MB)
    finally:
        os.write(master, XON)
        os.close(slave)
        os.close(master)


def test_bars_of_downloads_at_once_name_their_files(media_facade, media_server, tmp_path, monkeypatch):
    # a long name is cut to 40 bytes on its bar, between two characters (never inside the é)
    names = ["first.mp4", "a" * 39 + "é" + "z.mp4"]
    for name in names:
        media_server.add("video", name, content(2 * MB))
    media_server.fault(lambda r: r.path.startswith("/video/"), rate=4 * MB)  # half a second each
    err = TtyText()
    monkeypatch.setattr(sys, "stderr", err)
    facades = [media_facade(), media_facade()]
    both = threading.Barrier(2)
    failures = []

    def fetch(facade, name):
        try:
            both.wait(5)
            facade.download_video(name, tmp_path / name.split(".")[0], progress=True)
        except Exception as e:  # noqa: BLE001 - reported below
            failures.append(e)
    threads = [threading.Thread(target=fetch, args=(f, n)) for f, n in zip(facades, names)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    monkeypatch.undo()
    assert failures == []
    frames = [f for f in err.getvalue().replace("\n", "\r").split("\r") if f.strip()]
    label = {name: name.encode()[:40].decode(errors="ignore") for name in names}
    named = {name for f in frames for name in names if f.startswith(f"{label[name]}: ")}
    assert named == set(names) and "\ufffd" not in err.getvalue(), frames


def test_a_bar_alone_names_no_file(media_facade, media_server, tmp_path, monkeypatch):
    media_server.add("video", "only.mp4", content(2 * MB))
    media_server.fault("/video/only.mp4", rate=8 * MB)
    err = TtyText()
    monkeypatch.setattr(sys, "stderr", err)
    media_facade().download_video("only.mp4", tmp_path, progress=True)
    monkeypatch.undo()
    text = err.getvalue()
    assert text.startswith("\r[") and "only.mp4" not in text and text.endswith("\n")
