"""Real H.264 sources on loopback for the video tests: the ffmpeg program sending RTP, H.264
files, and a small RTSP server that relays ffmpeg's RTP packets inside its TCP connection."""
import os
import shutil
import signal
import socket
import subprocess
import threading

import pytest

from wait_support import wait_until  # noqa: F401  (the tests import it from here too)

FFMPEG = shutil.which("ffmpeg")

# Left half red, right half blue; a white bar moves along the top so that frames differ.
RED_BLUE = (
    "color=c=red:size={hw}x{h}:rate={rate}[l];color=c=blue:size={hw}x{h}:rate={rate}[r];"
    "color=c=white:size=8x{bar}:rate={rate}[b];[l][r]hstack[lr];[lr][b]overlay=x='mod(n*8,W)':y=0"
)


def _encoder():
    if not FFMPEG:
        return None
    out = subprocess.run([FFMPEG, "-hide_banner", "-encoders"], capture_output=True, text=True).stdout
    for name in ("libx264", "libopenh264", "h264_v4l2m2m"):
        if f" {name} " in out:
            return name
    return None


ENCODER = _encoder()
needs_h264 = pytest.mark.skipif(ENCODER is None, reason="no ffmpeg program with an H.264 encoder")


def encode_args(gop):
    # A fixed thread count: x264 (zerolatency) cuts each picture into one slice per thread, so a
    # stream has the same slices, packets and pictures on every machine, whatever its cores.
    args = ["-c:v", ENCODER, "-g", str(gop), "-bf", "0", "-pix_fmt", "yuv420p", "-threads", "8"]
    if ENCODER == "libx264":
        args += ["-preset", "ultrafast", "-tune", "zerolatency"]
    return args


# Each picture's number in binary, bit b a bar of 20 columns from the left (white: set).
NUMBERED = "color=c=black:size={w}x{h}:rate={rate},format=gray,geq=lum='if(bitand(N\\,pow(2\\,floor(X/20)))\\,235\\,16)'"


def picture_number(image):
    """The number of a "numbered" picture (a BGR image at least 160 wide)."""
    columns = image.mean(axis=(0, 2))
    return sum(1 << b for b in range(8) if columns[b * 20 + 4:b * 20 + 16].mean() > 128)


def source_args(w, h, rate, pattern="red_blue"):
    if pattern == "numbered":
        return ["-f", "lavfi", "-i", NUMBERED.format(w=w, h=h, rate=rate) + ",format=yuv420p"]
    if pattern == "red_blue":
        graph = RED_BLUE.format(hw=w // 2, h=h, rate=rate, bar=max(2, h // 4))
        return ["-f", "lavfi", "-i", graph]
    return ["-f", "lavfi", "-i", f"testsrc=size={w}x{h}:rate={rate}"]


def free_rtp_port():
    """An even UDP port whose odd neighbour (RTCP) is free too (see simdrone.ports)."""
    from simdrone.ports import free_port  # the tools directory is on the path of the tests only
    return free_port(socket.SOCK_DGRAM, 2)


def udp_port_bound(port):
    """Whether some socket on this machine is bound to UDP `port`, read from the kernel's table
    (binding a probe socket would itself take the port for a moment, and a receiver opening it
    just then would find it in use)."""
    for table in ("/proc/net/udp", "/proc/net/udp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    local = line.split()[1]
                    if int(local.rsplit(":", 1)[1], 16) == port:
                        return True
        except FileNotFoundError:
            continue
    return False


def rtp_receiver_bound(port):
    """Whether a receiver holds RTP `port` and its RTCP neighbour, both in one read of the kernel's
    tables (binding a probe socket would itself take the port for a moment, and the receiver
    opening it just then would find it in use). One port bound alone is not yet a receiver (a
    packet sent then may be lost)."""
    held = set()
    for table in ("/proc/net/udp", "/proc/net/udp6"):
        try:
            with open(table) as f:
                next(f)
                held.update(int(line.split()[1].rsplit(":", 1)[1], 16) for line in f)
        except FileNotFoundError:
            pass
    return {port, port + 1} <= held


def config_for_port(port, drone_id=1):
    """A configuration whose RTP port base puts drone `drone_id` on `port`."""
    from tarvik.config import DroneConfig, NetworkConfig

    return DroneConfig(network=NetworkConfig(drone_ip="127.0.0.1", rtp_base_port=port - 2 * drone_id))


class Process:
    """A child process that the test owns and ends by its own id."""

    def __init__(self, args):
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def wait(self, timeout=30):
        self.proc.wait(timeout=timeout)
        return self.proc.returncode

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc.stderr:
            self.proc.stderr.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def send_rtp(port, seconds=3.0, size=(320, 240), rate=25, gop=10, pattern="red_blue", realtime=True):
    """ffmpeg sending H.264 RTP (payload type 98) to 127.0.0.1:port."""
    w, h = size
    args = [FFMPEG, "-hide_banner", "-loglevel", "error"]
    if realtime:
        args.append("-re")
    args += source_args(w, h, rate, pattern) + ["-t", str(seconds)] + encode_args(gop)
    args += ["-f", "rtp", "-payload_type", "98", f"rtp://127.0.0.1:{port}"]
    return Process(args)


def write_h264(path, frames=30, size=(320, 240), rate=25, gop=10, container=None, pattern="red_blue"):
    """An H.264 file of `frames` pictures (raw Annex B unless `container` names a format)."""
    w, h = size
    args = [FFMPEG, "-hide_banner", "-loglevel", "error", "-y"] + source_args(w, h, rate, pattern)
    args += ["-frames:v", str(frames)] + encode_args(gop)
    if container:
        args += ["-f", container]
    subprocess.run(args + [str(path)], check=True, timeout=60)
    return str(path)


class Clock:
    """A clock for a stage's `_clock`: reads `t`, which the test sets."""

    def __init__(self, t=0.0):
        self.t = t

    def __call__(self):
        return self.t


class RtspServer:
    """An RTSP server on 127.0.0.1 for one client at a time: answers OPTIONS, DESCRIBE, SETUP
    (TCP interleaved only), PLAY and TEARDOWN, and relays the RTP packets that ffmpeg sends it
    over UDP inside the RTSP connection. `mode` makes it misbehave: "silent" accepts and never
    answers; "auth" answers 401 to everything; "audio" describes an audio stream only."""

    def __init__(self, seconds=3.0, mode="ok", gop=10, size=(320, 240)):
        self.mode = mode
        self.requests = []
        self._stop = threading.Event()
        self._udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._udp.bind(("127.0.0.1", 0))
        self._udp.settimeout(0.1)
        self._tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._tcp.bind(("127.0.0.1", 0))
        self._tcp.listen(4)
        self._tcp.settimeout(0.1)
        self.port = self._tcp.getsockname()[1]
        self.url = f"rtsp://127.0.0.1:{self.port}/live"
        self._packets = []
        self._cond = threading.Condition()
        self._sender = None
        if mode == "ok":
            w, h = size
            args = [FFMPEG, "-hide_banner", "-loglevel", "error", "-re"] + source_args(w, h, 25)
            args += ["-t", str(seconds)] + encode_args(gop)
            args += ["-f", "rtp", "-payload_type", "96", f"rtp://127.0.0.1:{self._udp.getsockname()[1]}"]
            self._sender = Process(args)
        self._threads = [threading.Thread(target=self._collect, daemon=True), threading.Thread(target=self._serve, daemon=True)]
        for t in self._threads:
            t.start()

    def close(self):
        self._stop.set()
        for t in self._threads:
            t.join(timeout=5)
        if self._sender:
            self._sender.stop()
        self._udp.close()
        self._tcp.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _collect(self):
        while not self._stop.is_set():
            try:
                data = self._udp.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            with self._cond:
                self._packets.append(data)
                self._cond.notify_all()

    def _serve(self):
        while not self._stop.is_set():
            try:
                conn, _ = self._tcp.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with conn:
                self._session(conn)

    def _session(self, conn):
        conn.settimeout(0.1)
        buf = b""
        playing = False
        sent = 0
        while not self._stop.is_set():
            if playing:
                with self._cond:
                    self._cond.wait_for(lambda: len(self._packets) > sent or self._stop.is_set(), timeout=0.1)
                    batch = self._packets[sent:]
                for p in batch:
                    try:
                        conn.sendall(b"$\x00" + len(p).to_bytes(2, "big") + p)
                    except OSError:
                        return
                sent += len(batch)
                if self._sender and self._sender.proc.poll() is not None and sent == len(self._packets):
                    return  # the source ended: end of the stream
            try:
                data = conn.recv(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            if not data:
                return
            buf += data
            while b"\r\n\r\n" in buf:
                head, buf = buf.split(b"\r\n\r\n", 1)
                lines = head.decode("latin-1").split("\r\n")
                self.requests.append(lines)
                if self.mode == "silent":
                    continue
                reply = self._answer(lines)
                conn.sendall(reply)
                if lines[0].startswith("PLAY") and b" 200 " in reply.split(b"\r\n", 1)[0] + b" ":
                    playing = True
                if lines[0].startswith("TEARDOWN"):
                    return

    def _answer(self, lines):
        method = lines[0].split(" ", 1)[0]
        headers = {}
        for line in lines[1:]:
            if ":" in line:
                k, v = line.split(":", 1)
                headers[k.strip().lower()] = v.strip()
        cseq = headers.get("cseq", "0")

        def reply(status, extra="", body=b""):
            head = f"RTSP/1.0 {status}\r\nCSeq: {cseq}\r\n{extra}"
            if body:
                head += f"Content-Length: {len(body)}\r\n"
            return (head + "\r\n").encode() + body

        if self.mode == "auth":
            return reply("401 Unauthorized", 'WWW-Authenticate: Basic realm="cam"\r\n')
        if method == "OPTIONS":
            return reply("200 OK", "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN\r\n")
        if method == "DESCRIBE":
            if self.mode == "audio":
                media = "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n"
            else:
                media = "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\n"
            sdp = f"v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=Test\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n{media}a=control:track1\r\n"
            return reply("200 OK", f"Content-Base: {self.url}/\r\nContent-Type: application/sdp\r\n", sdp.encode())
        if method == "SETUP":
            transport = headers.get("transport", "")
            if "interleaved" not in transport:
                return reply("461 Unsupported Transport")
            return reply("200 OK", "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\nSession: 12345678\r\n")
        if method == "PLAY":
            return reply("200 OK", "Session: 12345678\r\n")
        if method == "TEARDOWN":
            return reply("200 OK", "Session: 12345678\r\n")
        return reply("405 Method Not Allowed")
