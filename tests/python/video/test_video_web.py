"""MJPEGStreamer and WebStreamServer: the rate gate with an injected clock, parts and iterators,
the embedded server read by a plain HTTP client on loopback (routes, multipart parts, rate cap,
viewer cap, binding and stopping), and the page in headless Chromium showing a live stream."""
import http.client
import io
import socket
import threading
import time

import numpy as np
import pytest

from tarvik.video import BoundingBox, Detection, Frame, MJPEGStreamer, VideoStream, WebStreamServer
from browser_support import chromium  # noqa: F401 - fixture
from video_support import Clock, config_for_port, free_rtp_port, needs_h264, send_rtp, wait_until

pytestmark = pytest.mark.timeout(60)

HEAD = b"--frame\r\nContent-Type: image/jpeg\r\n\r\n"


def frame(value=0, size=(320, 240), detections=()):
    return Frame(image=np.full((size[1], size[0], 3), value, np.uint8), detections=list(detections))


def is_jpeg(b):
    return b[:2] == b"\xff\xd8" and b[-2:] == b"\xff\xd9"


# --- MJPEGStreamer -------------------------------------------------------------------------


def test_rate_gate_from_the_arrival_of_the_last_encoded_frame():
    s = MJPEGStreamer(max_fps=4.0)  # interval 0.25 s
    clock = s._clock = Clock(0.0)
    assert s.get_frame() is None and s.frame_count == 0 and s._frame_interval == 0.25
    encoded = []
    for t in (0.0, 0.125, 0.25, 0.375, 0.5, 0.74, 0.75):
        clock.t = t
        f = frame(int(t * 100))
        before = s.frame_count
        assert s(f) is f
        if s.frame_count > before:
            encoded.append(t)
    assert encoded == [0.0, 0.25, 0.5, 0.75]  # exactly one interval passes
    s.max_fps = 1000.0  # read by the constructor only
    clock.t = 0.8
    s(frame())
    assert s.frame_count == 4


def test_first_frame_always_passes_and_a_negative_rate_passes_all():
    s = MJPEGStreamer(max_fps=-5.0)
    s._clock = Clock(0.0)
    for _ in range(3):
        s(frame())
    assert s.frame_count == 3
    with pytest.raises(ZeroDivisionError):
        MJPEGStreamer(max_fps=0)


def test_images_quality_and_detections():
    s = MJPEGStreamer(max_fps=-1)
    s._clock = Clock()
    noisy = Frame(image=np.random.default_rng(1).integers(0, 255, (240, 320, 3), dtype=np.uint8))
    s(noisy)
    high = s.get_frame()
    s.quality = 10
    s(noisy)
    low = s.get_frame()
    assert is_jpeg(high) and is_jpeg(low) and len(low) < len(high) / 2

    box = Detection(label="a", confidence=0.5, color=(255, 255, 255), bbox=BoundingBox(x=10, y=10, width=100, height=100))
    f = frame(0, detections=[box])
    s(f)
    drawn = s.get_frame()
    s.draw_detections = False
    s(f)
    plain = s.get_frame()
    assert drawn != plain and f.image.max() == 0
    s.draw_detections = True
    s(frame(0))
    assert s.get_frame() == plain  # no detections: the plain image


def test_a_failed_encoding_keeps_the_previous_image_and_is_not_counted():
    s = MJPEGStreamer(max_fps=-1)
    s._clock = Clock()
    s(frame(50))
    kept = s.get_frame()
    with pytest.raises(ValueError):
        s(Frame(image=np.zeros((0, 0, 3), np.uint8)))
    assert s.get_frame() is not None and s.get_frame() == kept and s.frame_count == 1


def test_parts_iterators_and_the_client_count():
    s = MJPEGStreamer(max_fps=-1)
    s._clock = Clock()
    a, b = s.generate(), s.generate()
    assert s.client_count == 0  # nothing counts until a part is asked for
    got = []
    t = threading.Thread(target=lambda: got.append(next(a)))
    t.start()
    assert wait_until(lambda: s.client_count == 1)
    time.sleep(0.1)
    assert got == []  # no image yet: the iterator waits
    s(frame(10))
    t.join(5)
    first = s.get_frame()
    assert got == [HEAD + first + b"\r\n"]
    assert next(b) == HEAD + first + b"\r\n" and s.client_count == 2
    # the same image is never sent twice by one iterator
    later = threading.Timer(0.2, lambda: s(frame(200)))
    later.start()
    started = time.monotonic()
    part = next(a)
    later.join()
    assert time.monotonic() - started >= 0.15 and part == HEAD + s.get_frame() + b"\r\n" and part != got[0]
    a.close()
    assert s.client_count == 1
    del b
    assert s.client_count == 0
    with pytest.raises(StopIteration):
        next(a)
    unused = s.generate()
    del unused
    assert s.client_count == 0


# --- the server over HTTP ------------------------------------------------------------------


def test_address_defaults_and_url():
    s = WebStreamServer()
    assert (s.host, s.port, s.url) == ("127.0.0.1", 5000, "http://127.0.0.1:5000")
    assert s.streamer is s.streamer and s._streamer is s.streamer and s.streamer.quality == 80
    s.host, s.port = "0.0.0.0", 8080
    assert s.url == "http://localhost:8080"
    s.host = "::1"
    assert s.url == "http://[::1]:8080"  # an IPv6 host is bracketed
    s.host = "[::1]"
    assert s.url == "http://[::1]:8080"
    assert not s.is_running


@pytest.mark.parametrize("port", [-1, 65536, 70000])
def test_a_port_outside_the_tcp_range_is_refused(port):
    with pytest.raises(ValueError, match=f"port must be 0 to 65535, got {port}"):
        WebStreamServer(port=port)
    s = WebStreamServer(port=0)
    s.port = port
    with pytest.raises(ValueError, match="port must be 0 to 65535"):
        s.start()
    assert not s.is_running


def test_construction_registers_the_streamer_on_the_stream():
    stream = VideoStream(drone_ip="127.0.0.1")
    s = WebStreamServer(stream, quality=55, draw_detections=False)
    assert stream._callbacks == [s.streamer] and s._video_stream is stream
    assert s.streamer.quality == 55 and s.streamer.draw_detections is False


def get(url_or_server, path, timeout=5):
    host, port = "127.0.0.1", url_or_server.port
    c = http.client.HTTPConnection(host, port, timeout=timeout)
    c.request("GET", path)
    r = c.getresponse()
    return r, r.read(), c


def read_part(resp):
    """One multipart part from a streaming response: (headers text, JPEG bytes)."""
    assert resp.fp.readline() == b"--frame\r\n"
    header = resp.fp.readline()
    assert resp.fp.readline() == b"\r\n"
    data = b""
    while not data.endswith(b"\xff\xd9\r\n"):
        data += resp.fp.readline()
    return header, data[:-2]


@pytest.fixture
def server():
    s = WebStreamServer(port=0)
    s.streamer._clock = Clock(1000.0)
    s.start()
    yield s
    s.stop()


def test_routes_before_and_after_the_first_frame(server):
    assert server.is_running and server.port > 0 and server.url == f"http://127.0.0.1:{server.port}"
    r, body, c = get(server, "/")
    assert r.status == 200 and r.getheader("Content-Type").startswith("text/html")
    page = body.decode()
    assert page == __import__("tarvik.video.web", fromlist=["x"]).HTML_TEMPLATE
    assert "<title>Drone Video Stream</title>" in page and 'src="/video_feed"' in page and "toggleFullscreen" in page
    r, body, c = get(server, "/frame.jpg")
    assert r.status == 204 and body == b""
    server.streamer(frame(90))
    r, body, c = get(server, "/frame.jpg")
    assert r.status == 200 and r.getheader("Content-Type") == "image/jpeg" and body == server.streamer.get_frame()
    r, body, c = get(server, "/nowhere")
    assert r.status == 404


def test_video_feed_parts_and_viewer_count(server):
    c = http.client.HTTPConnection("127.0.0.1", server.port, timeout=5)
    c.request("GET", "/video_feed")
    resp = c.getresponse()
    assert resp.status == 200 and resp.getheader("Content-Type") == "multipart/x-mixed-replace; boundary=frame"
    assert wait_until(lambda: server.streamer.client_count == 1 and server.viewer_count == 1)
    feeder = threading.Timer(0.2, lambda: server.streamer(frame(30)))
    feeder.start()  # the first part is sent as soon as the first image exists
    header, jpeg = read_part(resp)
    feeder.join()
    assert header == b"Content-Type: image/jpeg\r\n" and jpeg == server.streamer.get_frame() and is_jpeg(jpeg)
    server.streamer._clock.t += 1
    server.streamer(frame(60))
    header, jpeg2 = read_part(resp)
    assert jpeg2 == server.streamer.get_frame() and jpeg2 != jpeg
    resp.close()
    c.close()

    def next_image_dropped():  # writing to the closed connection ends the viewer
        server.streamer._clock.t += 1
        server.streamer(frame(61))
        return server.streamer.client_count == 0 and server.viewer_count == 0

    assert wait_until(next_image_dropped, interval=0.05)


def test_rate_cap_on_the_wire():
    s = WebStreamServer(port=0)
    s.start()
    try:
        c = http.client.HTTPConnection("127.0.0.1", s.port, timeout=5)
        c.request("GET", "/video_feed")
        resp = c.getresponse()
        parts = []
        stop = threading.Event()

        def produce():
            i = 0
            while not stop.is_set():
                f = frame(i % 256)
                f.image[:, :, 1] = (i // 256) % 256  # every picture differs
                s.streamer(f)
                i += 1
                time.sleep(0.002)

        t = threading.Thread(target=produce)
        t.start()
        started = time.monotonic()
        while time.monotonic() - started < 1.5:
            parts.append(read_part(resp)[1])
        stop.set()
        t.join()
        elapsed = time.monotonic() - started
        c.close()
        # at most 30 encoded images a second, each sent once
        assert s.streamer.frame_count <= 30 * (elapsed + 0.2) + 1
        assert 10 <= len(parts) <= 30 * elapsed + 2
        # every part a whole JPEG image, none sent twice (flat pictures may encode to equal bytes,
        # so the parts are counted against the images made)
        assert all(is_jpeg(p) for p in parts) and len(parts) <= s.streamer.frame_count
    finally:
        s.stop()


def test_viewers_beyond_the_cap_get_503(server):
    server.stop()
    server.max_viewers = 2
    server.start()
    conns = []
    for _ in range(2):
        c = http.client.HTTPConnection("127.0.0.1", server.port, timeout=5)
        c.request("GET", "/video_feed")
        assert c.getresponse().status == 200
        conns.append(c)
    r, body, c = get(server, "/video_feed")
    assert r.status == 503
    r, body, c = get(server, "/")  # the other routes still answer
    assert r.status == 200
    assert server.viewer_count == 2
    for c in conns:
        c.close()

    def next_image_dropped():
        server.streamer._clock.t += 1
        server.streamer(frame(1))
        return server.viewer_count == 0

    assert wait_until(next_image_dropped, interval=0.05)
    c = http.client.HTTPConnection("127.0.0.1", server.port, timeout=5)
    c.request("GET", "/video_feed")
    assert c.getresponse().status == 200
    c.close()


def test_idle_and_trickling_connections_do_not_starve_a_picture_request(server):
    server.streamer(frame(90))
    idle = [socket.create_connection(("127.0.0.1", server.port), timeout=5) for _ in range(40)]
    for c in idle[::2]:
        c.send(b"GET /frame.jpg HTTP/1.1\r\n")  # half a request head, never finished
    stop = threading.Event()

    def trickle():
        while not stop.is_set():
            try:
                with socket.create_connection(("127.0.0.1", server.port), timeout=5) as t:
                    for b in b"GET /frame.jpg HTTP/1.1\r\nHost: x\r\n":
                        if stop.wait(0.3):
                            return
                        t.send(bytes([b]))
            except OSError:
                pass

    trickler = threading.Thread(target=trickle)
    trickler.start()
    try:
        time.sleep(1.0)  # every idle connection accepted (a full accept queue delays some) and waiting
        t = time.monotonic()
        r, body, c = get(server, "/frame.jpg", timeout=5)
        took = time.monotonic() - t
        c.close()
        assert r.status == 200 and is_jpeg(body)
        assert took < 1.0, took
    finally:
        stop.set()
        trickler.join()
        for c in idle:
            c.close()


def test_a_request_head_has_a_total_deadline_however_its_bytes_trickle(server):
    """100 clients each send a byte of a head every 0.5 s: each is let go about 2 s after it
    connected, and meanwhile none of them holds a worker: a picture request is answered at once,
    and so is a head that comes in pieces within the deadline."""
    server.streamer(frame(90))
    head = b"GET /frame.jpg HTTP/1.1\r\nHost: x\r\n\r\n"
    tricklers = [socket.create_connection(("127.0.0.1", server.port), timeout=5) for _ in range(100)]
    opened = time.monotonic()
    ended = {}
    stop = threading.Event()

    def trickle():
        at = 0
        while not stop.is_set() and len(ended) < len(tricklers):
            for i, t in enumerate(tricklers):
                if i in ended:
                    continue
                try:
                    t.send(head[at:at + 1])
                except OSError:
                    ended[i] = time.monotonic() - opened
            at += 1
            stop.wait(0.5)

    thread = threading.Thread(target=trickle)
    thread.start()
    try:
        time.sleep(1.0)
        t = time.monotonic()
        r, body, c = get(server, "/frame.jpg", timeout=5)
        c.close()
        assert r.status == 200 and is_jpeg(body)
        assert time.monotonic() - t < 1.0
        with socket.create_connection(("127.0.0.1", server.port), timeout=5) as slow:
            for piece in (head[:10], head[10:25], head[25:]):
                slow.sendall(piece)
                time.sleep(0.3)
            assert slow.makefile("rb").readline().startswith(b"HTTP/1.1 200")
        # Every trickler's connection ended with the deadline, not with its last byte.
        for i, t in enumerate(tricklers):
            t.settimeout(3)
            data = t.recv(100)
            if data:
                assert data.startswith(b"HTTP/1.1 408"), data
            ended.setdefault(i, time.monotonic() - opened)
        assert max(ended.values()) < 3.5, sorted(ended.values())[-5:]
    finally:
        stop.set()
        thread.join()
        for t in tricklers:
            t.close()


def run_child(code, timeout=60):
    """Runs `code` in a child interpreter: (returncode, stdout, stderr)."""
    import subprocess
    import sys

    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout)
    return r.returncode, r.stdout, r.stderr


@pytest.mark.timeout(90)
def test_stop_right_after_a_blocking_start_always_ends_it():
    """stop() from another thread as soon as is_running shows: every round ends at once (a
    stop that came before the server's loop ran used to be lost, and stop() hung)."""
    code = """
import sys, threading, time
from tarvik.video import WebStreamServer
s = WebStreamServer(port=0)
rounds = 0
end = time.monotonic() + 3
while time.monotonic() < end:
    t = threading.Thread(target=s.start, kwargs={"blocking": True}, daemon=True)
    t.start()
    while not s.is_running and t.is_alive():
        pass
    stopper = threading.Thread(target=s.stop, daemon=True)
    stopper.start()
    stopper.join(5)
    t.join(5)
    if stopper.is_alive() or t.is_alive():
        print("hung in round", rounds, flush=True)
        import os; os._exit(3)
    assert not s.is_running
    rounds += 1
print("rounds", rounds)
"""
    rc, out, err = run_child(code)
    assert rc == 0, (out, err)
    assert int(out.split()[-1]) > 20


@pytest.mark.timeout(90)
def test_starts_and_stops_racing_on_threads_while_a_client_fetches():
    """Two threads start the server over and over while a third stops it and a client fetches:
    no crash, no hang, and after the last stop nothing serves and the port is free."""
    code = """
import http.client, socket, threading, time
from tarvik.video import WebStreamServer, Frame
import numpy as np
with socket.socket() as probe:
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
s = WebStreamServer(port=port)
s.streamer(Frame(image=np.zeros((48, 64, 3), np.uint8)))
end = time.monotonic() + 3
counts = {"started": 0, "refused": 0, "stopped": 0, "answered": 0}

def starter():
    while time.monotonic() < end:
        try:
            s.start()
            counts["started"] += 1
        except RuntimeError:
            counts["refused"] += 1

def stopper():
    while time.monotonic() < end:
        s.stop()
        counts["stopped"] += 1
        time.sleep(0.001)

def client():
    while time.monotonic() < end:
        for path in ("/frame.jpg", "/video_feed"):
            try:
                c = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
                c.request("GET", path)
                r = c.getresponse()
                r.read(200)
                counts["answered"] += r.status == 200
                c.close()
            except (OSError, http.client.HTTPException):
                pass

threads = [threading.Thread(target=f) for f in (starter, starter, stopper, client)]
for t in threads:
    t.start()
for t in threads:
    t.join(10)
assert not any(t.is_alive() for t in threads), "a thread hung"
s.stop()
assert not s.is_running
try:
    socket.create_connection(("127.0.0.1", port), timeout=2).close()
    raise AssertionError("still listening")
except ConnectionRefusedError:
    pass
s.start()  # the port is free again
s.stop()
print(counts["started"] > 10, counts["stopped"] > 10, counts["answered"] > 0)
"""
    rc, out, err = run_child(code)
    assert rc == 0, (out, err)
    assert out.split() == ["True", "True", "True"]


def test_start_binds_before_returning_and_stop_frees_the_port():
    with socket.socket() as probe_sock:
        probe_sock.bind(("127.0.0.1", 0))
        port = probe_sock.getsockname()[1]
    a = WebStreamServer(port=port)
    a.start()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2):
            pass  # listening at once
        b = WebStreamServer(port=port)
        with pytest.raises(OSError) as e:
            b.start()
        assert not b.is_running and e.value.errno is not None
        with pytest.raises(RuntimeError):
            a.start()
        # a viewer in the middle of its stream does not keep the server up
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
        c.request("GET", "/video_feed")
        assert c.getresponse().status == 200
    finally:
        started = time.monotonic()
        a.stop()
    assert time.monotonic() - started < 3 and not a.is_running
    with pytest.raises(OSError):
        socket.create_connection(("127.0.0.1", port), timeout=2).close()
    b.start()  # the port is free again
    assert b.is_running
    b.stop()
    a.stop()


def test_blocking_start_serves_until_stopped():
    s = WebStreamServer(port=0)
    done = threading.Event()
    t = threading.Thread(target=lambda: (s.start(blocking=True), done.set()))
    t.start()
    assert wait_until(lambda: s.is_running and s.port != 0)
    r, body, c = get(s, "/frame.jpg")
    assert r.status == 204 and not done.is_set()
    s.stop()
    t.join(5)
    assert done.is_set()


def test_dropping_a_running_server_frees_its_port():
    s = WebStreamServer(port=0)
    s.start()
    port = s.port
    del s
    with socket.socket() as again:
        again.bind(("127.0.0.1", port))


# --- a real browser ------------------------------------------------------------------------

@pytest.fixture
def browser(chromium):  # noqa: F811 - the shared headless Chromium
    yield chromium


@needs_h264
@pytest.mark.timeout(90)
def test_page_in_a_headless_browser_shows_the_live_stream(browser):
    port = free_rtp_port()
    stream = VideoStream(drone_ip="127.0.0.1", config=config_for_port(port))
    server = WebStreamServer(stream, port=0)
    server.start()
    stream.start()
    try:
        with send_rtp(port, seconds=12.0, rate=25):
            assert wait_until(lambda: server.streamer.frame_count > 0, timeout=20)
            browser.get(server.url)
            assert browser.title == "Drone Video Stream"
            img = browser.find_element("css selector", "img")
            assert wait_until(lambda: browser.execute_script("return arguments[0].naturalWidth", img) == 320, 15)
            assert browser.find_element("id", "status").text == "Connected"
            assert server.viewer_count == 1
            shots = []
            for _ in range(2):
                shots.append(img.screenshot_as_png)
                time.sleep(0.6)
            assert shots[0] != shots[1]  # the picture moves
            pixel = browser.execute_script(
                "const i = arguments[0], c = document.createElement('canvas');"
                "c.width = i.naturalWidth; c.height = i.naturalHeight;"
                "const g = c.getContext('2d'); g.drawImage(i, 0, 0);"
                "return [Array.from(g.getImageData(40, 200, 1, 1).data), Array.from(g.getImageData(280, 200, 1, 1).data)];",
                img)
            left, right = pixel
            assert left[0] > 150 and left[2] < 100  # red half (R, G, B, A)
            assert right[2] > 150 and right[0] < 100  # blue half
            browser.execute_script("arguments[0].src = '';", img)  # the browser drops the stream
            assert wait_until(lambda: server.viewer_count == 0 and server.streamer.client_count == 0, timeout=10)
    finally:
        stream.stop()
        server.stop()


def test_ctrl_c_ends_a_blocking_start_and_stops_the_server(python_sigint):
    import _thread

    s = WebStreamServer(port=0)
    t = threading.Timer(0.3, _thread.interrupt_main)
    t.start()
    with pytest.raises(KeyboardInterrupt):
        s.start(blocking=True)
    t.join()
    assert not s.is_running
    with socket.socket() as again:
        again.bind(("127.0.0.1", s.port))


# --- a port in use, a client that does not read -------------------------------------------


def test_a_port_in_use_is_named_in_the_error():
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        port = busy.getsockname()[1]
        s = WebStreamServer(port=port)
        with pytest.raises(OSError) as e:
            s.start()
    assert e.value.errno == 98 and f"port {port}" in str(e.value), str(e.value)
    assert not s.is_running


@pytest.mark.parametrize("path", ["/frame.jpg", "/video_feed"])
def test_stop_ends_a_write_to_a_client_that_does_not_read_at_once(path):
    # a noisy 4000x3000 picture: a JPEG image far larger than the sockets' buffers
    s = WebStreamServer(port=0)
    s.start()
    try:
        noise = np.random.default_rng(1).integers(0, 256, (3000, 4000, 3), np.uint8)
        s.streamer(Frame(image=noise))
        assert len(s.streamer.get_frame()) > 6 << 20
        client = socket.socket()
        client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        client.connect(("127.0.0.1", s.port))
        client.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        time.sleep(0.5)  # the worker fills the buffers and waits in its write
    finally:
        started = time.monotonic()
        s.stop()
        took = time.monotonic() - started
    client.close()
    assert took < 1.0 and not s.is_running, took
