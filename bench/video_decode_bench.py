"""Video receive path benchmark (run through bench/run.sh video_decode).

1. Throughput: an H.264 file (640x480 and 1280x720) decoded to BGR frames through a receiver's
   callback as fast as it goes, beside the ffmpeg program decoding the same file to null
   (with and without the BGR conversion); frames per second and the GIL held per frame.
2. Live: a 720p30 and a 1080p30 H.264 RTP stream replayed in real time on loopback to VideoStream, to a
   VideoStreamSimple and, in the same run, to the ffmpeg program reading the same SDP
   description and writing BGR frames to a
   pipe. Each picture carries its index as a row of black and white blocks, so both receivers'
   frames are matched to the moment their last packet was sent: decode-to-callback latency of
   the steady stream (what a pilot sees) and, apart, of the frames decoded out of the packets the
   open's probe read, frames kept, this process's CPU time per frame received beside the ffmpeg
   program's, and the share of the wall time the decode thread held the GIL.
3. A slow application: a 1280x720 stream at 30 pictures a second and 3 Mbit/s, read at 10 frames a
   second, then at 45 ms a frame (a little slower than the camera), then at the camera's pace (a
   frame every 33.3 ms of its own, its wait for the frame included): VideoStream with a callback
   that takes that long, VideoStreamSimple with as long per frame, the ffmpeg program's BGR frames
   read from its pipe at the same pace: how old each frame is when the application gets it (and
   the oldest once the reader has read for a second), and how long frames keep coming after the
   camera's last picture.
4. Hard links: a 1920x1080 camera at 12 Mbit/s (keyframes of more than 64 packets) and a 640x480
   one at 3 Mbit/s with 2 % of its packets lost, each replayed at 30 pictures a second to
   VideoStream and to a VideoStreamSimple (each with whole pictures only, and with
   whole_only=False) and to the ffmpeg program at once: the frames each received, and of them the
   whole ones (the ffmpeg program's include the pictures it decoded damaged after a loss).
5. Loss sweep: the same SD and 1080p cameras, 150 pictures, at 2 % and 5 % random loss and in
   bursts, 10 draws each, to the four receivers of part 4 at once: the frames each made, those
   that are not a frame of the ffmpeg program's decode of the lossless stream (whole pictures
   only: none may be), those marked whole that are not (none may be), and the share of the
   pictures handed with whole_only=False (the aim at 2 %: at least 95 %).
"""
import argparse
import os
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))  # free_rtp_port's ports
from video_support import free_rtp_port  # noqa: E402

FFMPEG = shutil.which("ffmpeg")
BITS = 16
BLOCK = 48


def encoder_args(gop):
    out = subprocess.run([FFMPEG, "-hide_banner", "-encoders"], capture_output=True, text=True).stdout
    enc = next((e for e in ("libx264", "libopenh264") if f" {e} " in out), None)
    if enc is None:
        sys.exit("no H.264 encoder in the ffmpeg program")
    args = ["-c:v", enc, "-g", str(gop), "-bf", "0", "-pix_fmt", "yuv420p"]
    if enc == "libx264":
        args += ["-preset", "veryfast", "-tune", "zerolatency"]
    return args


# --- throughput ----------------------------------------------------------------------------


def make_file(path, w, h, frames):
    subprocess.run([FFMPEG, "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    f"testsrc2=size={w}x{h}:rate=30", "-frames:v", str(frames)] + encoder_args(30) + [path],
                   check=True)


def ffmpeg_null(path, convert):
    args = [FFMPEG, "-hide_banner", "-loglevel", "error", "-i", path]
    if convert:
        args += ["-pix_fmt", "bgr24"]
    t = time.perf_counter()
    subprocess.run(args + ["-f", "null", "-"], check=True)
    return time.perf_counter() - t


def throughput(tmp, w, h, frames):
    from tarvik.video import RTSPStream

    path = os.path.join(tmp, f"clip_{w}x{h}.mp4")
    make_file(path, w, h, frames)
    RTSPStream(path, buffer_size=0).start(blocking=True)  # warm-up: first-use costs stay out
    got = []
    s = RTSPStream(path, buffer_size=0)
    s.add_callback(lambda f: got.append(1))
    t = time.perf_counter()
    s.start(blocking=True)
    ours = time.perf_counter() - t
    n = len(got)
    ff_plain = ffmpeg_null(path, False)
    ff_bgr = ffmpeg_null(path, True)
    print(f"throughput {w}x{h}: {n} frames (of {frames}; the stream probe's packets are not decoded)")
    print(f"  tarvik receiver      {n / ours:9.1f} frames/s   GIL held {s._gil_held_seconds / n * 1e6:7.1f} us/frame"
          "   (low-delay decoding: no frame threads)")
    print(f"  ffmpeg -f null       {frames / ff_plain:9.1f} frames/s   (ratio {n / ours / (frames / ff_plain):.2f})")
    print(f"  ffmpeg bgr24 -f null {frames / ff_bgr:9.1f} frames/s   (ratio {n / ours / (frames / ff_bgr):.2f})")


# --- live stream ---------------------------------------------------------------------------


def index_pattern(i, w, h, base):
    img = base.copy()
    img[:] = np.roll(base, i * 4, axis=1)
    for b in range(BITS):
        img[:BLOCK, b * BLOCK:(b + 1) * BLOCK] = 255 if (i >> b) & 1 else 0
    return img


def read_index(bgr):
    row = bgr[BLOCK // 2]
    value = 0
    for b in range(BITS):
        if row[b * BLOCK + BLOCK // 2].mean() > 128:
            value |= 1 << b
    return value


def capture_rtp(w, h, frames, gop, extra=()):
    """The RTP packets of `frames` pictures (payload type 98), grouped by picture."""
    rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rx.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 << 20)
    rx.bind(("127.0.0.1", 0))
    rx.settimeout(2.0)
    port = rx.getsockname()[1]
    enc = subprocess.Popen([FFMPEG, "-hide_banner", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "gray",
                            "-s", f"{w}x{h}", "-r", "30", "-i", "-"] + encoder_args(gop) + list(extra)
                           + ["-f", "rtp", "-payload_type", "98", f"rtp://127.0.0.1:{port}?pkt_size=1400"],
                           stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
    yy, xx = np.mgrid[0:h, 0:w]
    base = ((xx + yy) % 256).astype(np.uint8)
    packets = []

    def collect():
        while True:
            try:
                packets.append(rx.recv(65536))
            except socket.timeout:
                return

    t = threading.Thread(target=collect)
    t.start()
    for i in range(frames):
        enc.stdin.write(index_pattern(i, w, h, base).tobytes())
        time.sleep(0.002)  # keeps the socket from overflowing
    enc.stdin.close()
    enc.wait()
    t.join()
    rx.close()
    by_ts = {}
    order = []
    for p in packets:
        ts = int.from_bytes(p[4:8], "big")
        if ts not in by_ts:
            by_ts[ts] = []
            order.append(ts)
        by_ts[ts].append(p)
    return [by_ts[ts] for ts in order]


def read_ffmpeg_frames(ff, w, h, on_frame):
    """Reads the ffmpeg program's BGR frames from its pipe until it ends: `on_frame(index, time
    it came)` for each."""
    size = w * h * 3
    while True:
        buf = ff.stdout.read(size)
        if len(buf) < size:
            return
        t = time.perf_counter()
        on_frame(read_index(np.frombuffer(buf, np.uint8).reshape(h, w, 3)), t)


def send_paced(pictures, ports):
    """Sends each picture's packets to every port, 30 pictures a second; when each one went out."""
    tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sent = {}
    t0 = time.perf_counter()
    for i, pkts in enumerate(pictures):
        due = t0 + i / 30.0
        while (now := time.perf_counter()) < due:
            time.sleep(min(0.002, due - now))
        for p in pkts:
            for port in ports:
                tx.sendto(p, ("127.0.0.1", port))
        sent[i] = time.perf_counter()
    tx.close()
    return sent


def live(w, h, frames, gop):
    from tarvik.config import DroneConfig, NetworkConfig
    from tarvik.video import StreamState, VideoStream, VideoStreamSimple

    pictures = capture_rtp(w, h, frames, gop)
    ours_port, ff_port, simple_port = free_rtp_port(), free_rtp_port(), free_rtp_port()

    arrivals_ours = {}
    s = VideoStream(drone_ip="127.0.0.1", timeout=10, buffer_size=2,
                    config=DroneConfig(network=NetworkConfig(rtp_base_port=ours_port - 2)))
    s.add_callback(lambda f: arrivals_ours.setdefault(read_index(f.image), time.perf_counter()))

    sdp = s.config.generate_sdp().replace(f"m=video {ours_port} ", f"m=video {ff_port} ")
    fd, sdp_path = tempfile.mkstemp(suffix=".sdp")
    with os.fdopen(fd, "w") as fh:
        fh.write(sdp)
    children = resource.getrusage(resource.RUSAGE_CHILDREN)  # the ffmpeg program's CPU, once it ended
    ff = subprocess.Popen([FFMPEG, "-hide_banner", "-loglevel", "error", "-protocol_whitelist", "file,rtp,udp",
                           "-fflags", "nobuffer", "-flags", "low_delay", "-reorder_queue_size", "0", "-max_delay", "0",
                           "-i", sdp_path, "-fps_mode", "passthrough", "-flush_packets", "1", "-f", "rawvideo", "-pix_fmt", "bgr24", "pipe:1"], stdout=subprocess.PIPE)
    arrivals_ff = {}
    reader = threading.Thread(target=read_ffmpeg_frames, args=(ff, w, h, arrivals_ff.setdefault))
    reader.start()
    arrivals_simple = {}
    simple = VideoStreamSimple(drone_ip="127.0.0.1", timeout=3,
                               config=DroneConfig(network=NetworkConfig(rtp_base_port=simple_port - 2)))

    def read_simple():
        try:
            for f in simple:
                arrivals_simple.setdefault(read_index(f.image), time.perf_counter())
        except TimeoutError:
            pass
    simple_reader = threading.Thread(target=read_simple)
    simple_reader.start()
    s.start()
    while s.state is not StreamState.CONNECTING:
        time.sleep(0.01)
    time.sleep(1.0)  # both receivers are listening

    gil0 = s._gil_held_seconds
    cpu0 = time.process_time()
    t0 = time.perf_counter()
    sent = send_paced(pictures, (ours_port, ff_port, simple_port))
    time.sleep(1.0)
    cpu = time.process_time() - cpu0
    wall = time.perf_counter() - t0
    gil = s._gil_held_seconds - gil0
    s.stop()
    simple.close()
    simple_reader.join(10)
    ff.terminate()
    ff.wait()
    ended = resource.getrusage(resource.RUSAGE_CHILDREN)
    ff_cpu = (ended.ru_utime - children.ru_utime) + (ended.ru_stime - children.ru_stime)
    reader.join()
    os.remove(sdp_path)
    frame_ms = 1000 / 30

    def stats(arrivals):
        """(steady, probe): the latency figures of the steady stream, and of the frames decoded
        out of the packets the open's probe read: they all come out at once when the open ends,
        as a burst of frames given back to back (under half a frame time apart) that begins the
        stream (the ffmpeg program, with "nobuffer", drops them). Pictures that a decoder gives
        up only when its input ends (after the last packet) are counted apart, not as latency."""
        end = sent[len(pictures) - 1] + 0.5
        got = {i: t for i, t in arrivals.items() if i in sent}
        if not got:
            return None, None
        order = sorted(got)
        burst = 1
        while burst < len(order) and got[order[burst]] - got[order[burst - 1]] < frame_ms / 2000:
            burst += 1
        probe = order[:burst] if burst > 1 else []
        steady = order[len(probe):]
        held = sum(1 for t in got.values() if t > end)

        def figures(indices, held_count):
            lat = sorted((got[i] - sent[i]) * 1000 for i in indices if got[i] <= end)
            if not lat:
                return None
            return len(lat), statistics.median(lat), lat[max(0, int(len(lat) * 0.95) - 1)], lat[-1], held_count

        return figures(steady, held), figures(probe, 0)

    (o, o_probe), (f, f_probe), (r, r_probe) = stats(arrivals_ours), stats(arrivals_ff), stats(arrivals_simple)
    print(f"live {w}x{h} at 30 frames/s, {len(pictures)} pictures sent")
    for name, st, probe in (("tarvik VideoStream", o, o_probe), ("VideoStreamSimple", r, r_probe),
                            ("ffmpeg program", f, f_probe)):
        if st is None:
            print(f"  {name:18} no frames")
            continue
        n, med, p95, worst, held = st
        print(f"  {name:18} frames {n:4d}   latency median {med:6.1f} ms  p95 {p95:6.1f} ms  max {worst:6.1f} ms"
              + (f"   ({held} more only at the end of the input)" if held else ""))
        if probe:
            n, med, _, worst, _ = probe
            print(f"  {'':18} and {n:4d} frames of the probe's packets, given when the open ended: "
                  f"latency median {med:6.1f} ms  max {worst:6.1f} ms")
    got = len(arrivals_ours) + len(arrivals_simple)
    print(f"  this process's CPU (both receivers, the sender): {cpu / max(1, got) * 1e3:.2f} ms per frame received;"
          f" the ffmpeg program's {ff_cpu / max(1, len(arrivals_ff)) * 1e3:.2f} ms per frame")
    print(f"  decode thread held the GIL {gil / wall * 100:.2f}% of the wall time "
          f"({gil / max(1, len(arrivals_ours)) * 1e6:.0f} us/frame, the benchmark's callback reading the index included)")
    if o and f:
        gap = o[1] - f[1]
        ok = gap <= frame_ms and o[0] >= 0.9 * f[0]
        print(f"  median latency vs ffmpeg (steady stream): {gap:+.1f} ms (aim: within one frame time, "
              f"{frame_ms:.1f} ms); {'met' if ok else 'NOT met'}")


def paced(pace, own):
    """A reader's time on its n-th frame: `pace` seconds, or (`own`) what is left of them since the
    frame before it was due (a frame every `pace` seconds, however long it waited for this one)."""
    first = []

    def work(n):
        if not own:
            return pace
        now = time.perf_counter()
        if not first:
            first.append(now)
        return max(0.0, first[0] + n * pace - now)
    return work


def slow_application(w, h, frames, gop, pace=0.1, own=False, after_s=5.0):
    """The stream read at 1/`pace` frames a second by each receiver and by the ffmpeg program
    (`own`: at a pace of its own, as `paced`)."""
    from tarvik.config import DroneConfig, NetworkConfig
    from tarvik.video import VideoStream, VideoStreamSimple

    pictures = capture_rtp(w, h, frames, gop, extra=["-b:v", "3M", "-maxrate", "3M", "-bufsize", "1M"])
    ports = {"VideoStream": free_rtp_port(), "VideoStreamSimple": free_rtp_port(), "ffmpeg program": free_rtp_port()}
    got = {name: [] for name in ports}  # (index, time the application got it)
    counts = {}

    def config(port):
        return DroneConfig(network=NetworkConfig(rtp_base_port=port - 2))

    stream = VideoStream(drone_ip="127.0.0.1", timeout=3, buffer_size=2, config=config(ports["VideoStream"]))

    work = {name: paced(pace, own) for name in ports}

    def slow_callback(f):
        got["VideoStream"].append((read_index(f.image), time.perf_counter()))
        time.sleep(work["VideoStream"](len(got["VideoStream"])))
    stream.add_callback(slow_callback)
    simple = VideoStreamSimple(drone_ip="127.0.0.1", timeout=3, config=config(ports["VideoStreamSimple"]))

    def read_simple():
        it = iter(simple)
        try:
            for f in it:
                got["VideoStreamSimple"].append((read_index(f.image), time.perf_counter()))
                time.sleep(work["VideoStreamSimple"](len(got["VideoStreamSimple"])))
        except TimeoutError:
            pass
        counts["VideoStreamSimple"] = it.skipped_frames

    sdp = stream.config.generate_sdp().replace(f"m=video {ports['VideoStream']} ", f"m=video {ports['ffmpeg program']} ")
    fd, sdp_path = tempfile.mkstemp(suffix=".sdp")
    with os.fdopen(fd, "w") as fh:
        fh.write(sdp)
    ff = subprocess.Popen([FFMPEG, "-hide_banner", "-loglevel", "error", "-protocol_whitelist", "file,rtp,udp",
                           "-fflags", "nobuffer", "-flags", "low_delay", "-i", sdp_path, "-fps_mode", "passthrough",
                           "-f", "rawvideo", "-pix_fmt", "bgr24", "pipe:1"], stdout=subprocess.PIPE)
    ended = threading.Event()

    def slow_ff(index, at):
        if ended.is_set():
            return  # drained until the program ends
        got["ffmpeg program"].append((index, at))
        time.sleep(work["ffmpeg program"](len(got["ffmpeg program"])))

    readers = [threading.Thread(target=read_simple), threading.Thread(target=read_ffmpeg_frames, args=(ff, w, h, slow_ff))]
    for t in readers:
        t.start()
    stream.start()
    time.sleep(1.0)  # every receiver is listening
    sent = send_paced(pictures, ports.values())
    last = sent[len(pictures) - 1]
    time.sleep(after_s)
    ended.set()
    counts["VideoStream"] = stream.skipped_frames
    stream.stop()
    simple.close()
    ff.kill()
    ff.wait()
    for t in readers:
        t.join(10)
    os.remove(sdp_path)
    how = "a frame every" if own else "each frame taking"
    print(f"slow application {w}x{h} at 30 pictures/s and 3 Mbit/s, {len(pictures)} pictures sent, "
          f"read at {1 / pace:.0f} frames/s ({how} {pace * 1000:.1f} ms; aim: frames under 0.2 s old, "
          f"none 0.5 s after the camera's last)")
    for name, frames_got in got.items():
        ages = sorted(at - sent[i] for i, at in frames_got if i in sent)
        # Once the reader has read for a second (past the frames of the open's probe).
        later = [at - sent[i] for i, at in frames_got if i in sent and at > frames_got[0][1] + 1.0]
        if not ages:
            print(f"  {name:18} no frames")
            continue
        at_end = [at - sent[i] for i, at in frames_got if i in sent and at <= last]
        tail = frames_got[-1][1] - last
        more = " (still coming when the reading stopped)" if tail > after_s - 2 * pace else ""
        skipped = f"   skipped_frames {counts[name]}" if name in counts else ""
        print(f"  {name:18} frames {len(ages):4d}   age median {statistics.median(ages):6.3f} s  "
              f"max {ages[-1]:6.3f} s (after its first second {max(later) if later else float('nan'):6.3f} s)   "
              f"at the camera's last picture {at_end[-1] if at_end else float('nan'):6.3f} s   "
              f"last frame {tail:6.3f} s after it{more}{skipped}")


def capture_lavfi(source, w, h, frames, gop, extra=()):
    """The RTP packets (1200 bytes at most) of `frames` pictures of a lavfi source, by picture."""
    rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rx.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 << 20)
    rx.bind(("127.0.0.1", 0))
    rx.settimeout(2.0)
    port = rx.getsockname()[1]
    enc = subprocess.Popen([FFMPEG, "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                            f"{source}=size={w}x{h}:rate=30", "-frames:v", str(frames)] + encoder_args(gop)
                           + ["-sc_threshold", "0"] + list(extra)
                           + ["-f", "rtp", "-payload_type", "98", f"rtp://127.0.0.1:{port}?pkt_size=1200"],
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    packets = []
    while True:
        try:
            packets.append(rx.recv(65536))
        except socket.timeout:
            break
    enc.wait()
    rx.close()
    pictures = []
    for p in packets:
        if pictures and pictures[-1][-1][4:8] == p[4:8]:
            pictures[-1].append(p)
        else:
            pictures.append([p])
    return pictures


def links(frames):
    import random

    hd = capture_lavfi("testsrc2", 1920, 1080, frames, 30, ["-b:v", "12M", "-maxrate", "12M", "-bufsize", "4M"])
    base = capture_lavfi("testsrc2", 640, 480, frames, 30, ["-b:v", "3M", "-maxrate", "3M", "-bufsize", "1M"])
    rng = random.Random(1)
    lossy = [q for q in ([x for x in p if rng.random() >= 0.02] for p in base) if q]
    for name, pictures in ((f"1920x1080 12 Mbit/s ({max(len(p) for p in hd)} packets at most)", hd),
                           ("640x480 3 Mbit/s, 2 % of the packets lost", lossy)):
        frames, ff_frames = four_receivers(pictures, timeout=3, ffmpeg=True)
        print(f"link {name}, {len(pictures)} pictures sent")
        for (who, whole_only), got in frames.items():
            label = who if whole_only else f"{who} whole_only=False"
            print(f"  {label:36} frames {len(got):4d}   of them whole {sum(w for _, w in got):4d}")
        print(f"  {'ffmpeg program':36} frames {ff_frames:4d}   (damaged ones included)")


# Each receiver kind with whole pictures only (the default) and with every picture the decoder
# makes (whole_only=False, each frame marked whole or not).
RECEIVER_KINDS = [("VideoStream", True), ("VideoStreamSimple", True), ("VideoStream", False),
                  ("VideoStreamSimple", False)]


def four_receivers(pictures, timeout, ffmpeg):
    """The pictures sent at 30 a second to each of RECEIVER_KINDS at once (and to the ffmpeg program,
    when asked): {kind: [(md5 of the frame's image, whole)]}, and the ffmpeg program's frame count."""
    import hashlib
    from tarvik.config import DroneConfig, NetworkConfig
    from tarvik.video import VideoStream, VideoStreamSimple

    ports = [free_rtp_port() for _ in range(len(RECEIVER_KINDS) + 1)]
    config = lambda port: DroneConfig(network=NetworkConfig(rtp_base_port=port - 2))  # noqa: E731
    frames = {k: [] for k in RECEIVER_KINDS}

    def keep(kind, frame):
        frames[kind].append((hashlib.md5(np.ascontiguousarray(frame.image)).hexdigest(), bool(frame.whole)))
    threaded, threads = [], []
    for kind, port in zip(RECEIVER_KINDS, ports):
        if kind[0] == "VideoStream":
            s = VideoStream(drone_ip="127.0.0.1", timeout=timeout, config=config(port), whole_only=kind[1])
            s.add_callback(lambda f, kind=kind: keep(kind, f))
            s.start()
            threaded.append(s)
            continue

        def simple(kind=kind, port=port):
            try:
                for f in VideoStreamSimple(drone_ip="127.0.0.1", timeout=timeout, config=config(port),
                                           whole_only=kind[1]):
                    keep(kind, f)
            except TimeoutError:
                pass
        threads.append(threading.Thread(target=simple))
        threads[-1].start()
    ff = sdp_path = None
    if ffmpeg:
        sdp = threaded[0].config.generate_sdp().replace(f"m=video {ports[0]} ", f"m=video {ports[-1]} ")
        fd, sdp_path = tempfile.mkstemp(suffix=".sdp")
        with os.fdopen(fd, "w") as fh:
            fh.write(sdp)
        ff = subprocess.Popen([FFMPEG, "-hide_banner", "-loglevel", "quiet", "-protocol_whitelist", "file,rtp,udp",
                               "-i", sdp_path, "-f", "framecrc", "-"], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    out = b""
    try:
        time.sleep(1.5)  # the receivers and the ffmpeg program bind their ports
        send_paced(pictures, ports)
        if ff:
            time.sleep(0.5)
            ff.terminate()
            out = ff.communicate(timeout=10)[0]
        for s in threaded:
            s.wait()
        for t in threads:
            t.join(30)
    finally:
        if ff and ff.poll() is None:
            ff.kill()
            ff.wait()
        for s in threaded:
            s.stop()
        if sdp_path:
            os.unlink(sdp_path)
    return frames, sum(1 for line in out.decode().splitlines() if line and not line.startswith("#"))


def loss_sweep(frames, runs):
    """Each camera at each loss, `runs` draws: what the four receivers made of it against the
    ffmpeg program's decode of the lossless stream."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python", "video"))
    from test_video_links import bursty, lossy
    from test_video_pauses import ffmpeg_decoded_whole

    cameras = (("640x480 3 Mbit/s", capture_lavfi("testsrc2", 640, 480, frames, 30,
                                                  ["-b:v", "3M", "-maxrate", "3M", "-bufsize", "1M"])),
               ("1920x1080 12 Mbit/s", capture_lavfi("testsrc2", 1920, 1080, frames, 30,
                                                     ["-b:v", "12M", "-maxrate", "12M", "-bufsize", "4M"])))
    losses = (("2 %", lambda p, seed: lossy(p, seed)), ("5 %", lambda p, seed: lossy(p, seed, 0.05)),
              ("bursts", lambda p, seed: bursty(p, seed)))
    for camera, pictures in cameras:
        intact = set(ffmpeg_decoded_whole(pictures))
        for loss, draw in losses:
            handed = {k: [] for k in RECEIVER_KINDS}  # frames per run
            bad = {k: 0 for k in RECEIVER_KINDS}  # default: frames not intact; whole_only=False: marked whole, not intact
            for seed in range(1, runs + 1):
                sent = [p for p in draw(pictures, seed) if p]
                got, _ = four_receivers(sent, timeout=2.5, ffmpeg=False)
                for kind, fs in got.items():
                    handed[kind].append(len(fs))
                    bad[kind] += sum(1 for d, whole in fs if d not in intact and (kind[1] or whole))
            print(f"loss sweep {camera}, {loss} lost, {len(pictures)} pictures, {runs} draws")
            for kind in RECEIVER_KINDS:
                n = handed[kind]
                if kind[1]:
                    print(f"  {kind[0]:36} frames {min(n):4d} to {max(n):4d}   not intact {bad[kind]:3d} (aim 0)")
                else:
                    share = [x / len(pictures) for x in n]
                    print(f"  {kind[0] + ' whole_only=False':36} frames {min(n):4d} to {max(n):4d}   "
                          f"{min(share) * 100:5.1f} % of the pictures at least   marked whole, not intact "
                          f"{bad[kind]:3d} (aim 0)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--frames", type=int, default=600, help="pictures per throughput file")
    ap.add_argument("--live-frames", type=int, default=300, help="pictures of the live stream")
    ap.add_argument("--slow-frames", type=int, default=300, help="pictures of the slow application's stream")
    ap.add_argument("--only-slow", action="store_true", help="only the slow application's part")
    ap.add_argument("--only-links", action="store_true", help="only the hard links' part")
    ap.add_argument("--only-sweep", action="store_true", help="only the loss sweep")
    ap.add_argument("--only-live", action="store_true", help="only the live part (latency and CPU)")
    ap.add_argument("--sweep-frames", type=int, default=150, help="pictures of each draw of the loss sweep")
    ap.add_argument("--sweep-runs", type=int, default=10, help="draws of each loss in the sweep")
    args = ap.parse_args()
    if not FFMPEG:
        sys.exit("the ffmpeg program is needed")
    if args.only_links:
        links(args.live_frames)
        return
    if args.only_sweep:
        loss_sweep(args.sweep_frames, args.sweep_runs)
        return
    if args.only_live:
        live(1280, 720, args.live_frames, gop=30)
        live(1920, 1080, args.live_frames, gop=30)
        return
    if not args.only_slow:
        with tempfile.TemporaryDirectory() as tmp:
            throughput(tmp, 640, 480, args.frames)
            throughput(tmp, 1280, 720, args.frames)
        live(1280, 720, args.live_frames, gop=30)
        live(1920, 1080, args.live_frames, gop=30)
    # 10 frames a second, a callback only a little slower than the camera (45 ms a frame), and one
    # at the camera's pace.
    for pace, own in ((0.1, False), (0.045, False), (1 / 30, True)):
        slow_application(1280, 720, args.slow_frames, gop=30, pace=pace, own=own)
    links(args.live_frames)
    loss_sweep(args.sweep_frames, args.sweep_runs)


if __name__ == "__main__":
    main()
