"""A virtual X display for the preview-window tests: Xvfb started by the tests (its
framebuffer kept in a file, so the screen can be read back), keys typed through the XTEST
extension, and the screen's pixels."""
import ctypes
import ctypes.util
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time

import numpy as np
import pytest

XVFB = shutil.which("Xvfb")
needs_xvfb = pytest.mark.skipif(XVFB is None, reason="Xvfb is not installed")


class VirtualDisplay:
    """Xvfb on a free display number, 1024x768 at 24 bits, no TCP listener. With `auth` (an X
    authority file, see `write_xauthority`) it admits only clients that send that file's cookie;
    `extra` adds arguments (["-extension", "MIT-SHM"]: no shared memory, as on a remote display)."""

    def __init__(self, size=(1024, 768), auth=None, extra=()):
        self.dir = tempfile.mkdtemp(prefix="xvfb_")
        r, w = os.pipe()
        self.proc = subprocess.Popen(
            [XVFB, "-displayfd", str(w), "-screen", "0", f"{size[0]}x{size[1]}x24", "-fbdir", self.dir,
             "-nolisten", "tcp", "-noreset"] + (["-auth", str(auth)] if auth else []) + list(extra),
            pass_fds=(w,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        number = b""
        with os.fdopen(r, "rb") as f:
            while not number.endswith(b"\n"):
                c = f.read(1)
                if not c:
                    break
                number += c
        if not number.strip():
            self.stop()
            raise RuntimeError("Xvfb did not start")
        self.name = f":{int(number)}"
        self._x11 = None

    # --- keys ------------------------------------------------------------------------------
    def _xlib(self):
        if self._x11 is None:
            x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
            xtst = ctypes.CDLL(ctypes.util.find_library("Xtst") or "libXtst.so.6")
            x11.XOpenDisplay.restype = ctypes.c_void_p
            x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
            x11.XStringToKeysym.restype = ctypes.c_ulong
            x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
            x11.XKeysymToKeycode.restype = ctypes.c_ubyte
            x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
            x11.XFlush.argtypes = [ctypes.c_void_p]
            x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
            x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
            xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
            xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
            d = x11.XOpenDisplay(self.name.encode())
            if not d:
                raise RuntimeError("cannot open " + self.name)
            self._x11 = (x11, xtst, d)
        return self._x11

    def press(self, keysym, at=None):
        """Types one key (an X keysym name such as "q", "Escape") into the window under `at`."""
        x11, xtst, d = self._xlib()
        if at is not None:
            xtst.XTestFakeMotionEvent(d, 0, at[0], at[1], 0)
        code = x11.XKeysymToKeycode(d, x11.XStringToKeysym(keysym.encode()))
        xtst.XTestFakeKeyEvent(d, code, 1, 0)
        xtst.XTestFakeKeyEvent(d, code, 0, 0)
        x11.XSync(d, 0)

    # --- screen ----------------------------------------------------------------------------
    def screen(self):
        """The screen as rows x columns x 3 (B, G, R), read from Xvfb's framebuffer file."""
        with open(os.path.join(self.dir, "Xvfb_screen0"), "rb") as f:
            data = f.read()
        fields = struct.unpack(">25I", data[:100])
        header_size, width, height = fields[0], fields[4], fields[5]
        bits_per_pixel, bytes_per_line, ncolors = fields[11], fields[12], fields[19]
        assert bits_per_pixel == 32
        offset = header_size + 12 * ncolors
        pixels = np.frombuffer(data, np.uint8, count=bytes_per_line * height, offset=offset)
        return pixels.reshape(height, bytes_per_line // 4, 4)[:, :width, :3]

    def find_color(self, bgr, tolerance=12):
        """Where the screen shows `bgr`: a mask of matching pixels."""
        s = self.screen().astype(np.int16)
        return np.all(np.abs(s - np.array(bgr, np.int16)) <= tolerance, axis=2)

    def stop(self):
        if self._x11 is not None:
            x11, _, d = self._x11
            x11.XCloseDisplay(d)
            self._x11 = None
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def write_xauthority(path, cookie):
    """An X authority file with one MIT-MAGIC-COOKIE-1 entry for any address and display."""
    def field(b):
        return struct.pack(">H", len(b)) + b
    entry = struct.pack(">H", 0xFFFF) + field(b"") + field(b"") + field(b"MIT-MAGIC-COOKIE-1") + field(cookie)
    with open(path, "wb") as f:
        f.write(entry)


class FakeXServer:
    """A listener on an X display's abstract socket (a free number) that reads each client's
    setup request and answers with `replies[n]` for its n-th client (the last for the later
    ones), then stays silent with the connection open until `close()`."""

    def __init__(self, replies):
        self.replies = list(replies)
        self.clients = []
        for number in range(700, 800):
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                sock.bind("\0/tmp/.X11-unix/X%d" % number)
            except OSError:
                sock.close()
                continue
            if os.path.exists("/tmp/.X11-unix/X%d" % number):
                sock.close()
                continue
            break
        else:
            raise RuntimeError("no free display number")
        self.name = ":%d" % number
        self._sock = sock
        sock.listen(16)
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while True:
            try:
                c, _ = self._sock.accept()
            except OSError:
                return  # closed
            reply = self.replies[min(len(self.clients), len(self.replies) - 1)]
            self.clients.append(c)
            try:
                c.settimeout(2)
                c.recv(4096)
                c.sendall(reply)
            except OSError:
                pass

    def close(self):
        self._sock.shutdown(socket.SHUT_RDWR)
        self._sock.close()
        self._thread.join(5)
        for c in self.clients:
            c.close()


@pytest.fixture(scope="session")
def virtual_display():
    """One Xvfb for the session; the library's windows use it through Qt's X11 platform. At
    the end the library's window thread is ended before the display goes away."""
    if XVFB is None:
        pytest.skip("Xvfb is not installed")
    vd = VirtualDisplay()
    saved = {k: os.environ.get(k) for k in ("DISPLAY", "QT_QPA_PLATFORM")}
    os.environ["DISPLAY"] = vd.name
    os.environ["QT_QPA_PLATFORM"] = "xcb"
    try:
        yield vd
    finally:
        import tarvik.video.display

        tarvik.video.display._shutdown_gui()
        vd.stop()
        for k, v in saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v


def wait_for(pred, timeout=10.0, step=0.02):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = pred()
        if value:
            return value
        time.sleep(step)
    return pred()
