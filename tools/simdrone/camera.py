"""The simulated drone's camera: a moving test picture, encoded to H.264 by the ffmpeg program (a
child process writing the raw stream to a pipe), cut into RTP packets here and sent from the
drone's own address to the library's video port, as the drone's camera sends them: payload type
98, a 90 kHz clock, one SSRC, sequence numbers and timestamps that run on across switching off
and on, the marker on each picture's last packet, the parameter sets (SPS, PPS) before each
keyframe, a keyframe every second.

The ffmpeg child never outlives the drone: it is killed (SIGKILL: what it wrote last is thrown
away, so it has nothing to finish) by whichever comes first of the run's thread, when the camera
is switched off or the child ends on its own, and close(), when the drone stops; the run's thread
alone reaps it, and close() waits for that. The child is signalled through a descriptor of its own
(a pidfd), never by a number another process could have taken once it is reaped. When the drone's
process dies without that (SIGKILL, SIGTERM), the child's next write to the pipe ends it (SIGPIPE),
and where `setpriv` exists the child is started with `--pdeathsig KILL` too (the kernel kills it
when the thread that started it ends).
"""

import os
import random
import selectors
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import traceback

PAYLOAD_TYPE = 98         # what the library's session description declares (a=rtpmap:98 H264/90000)
CLOCK_HZ = 90000
MAX_PAYLOAD = 1400        # bytes of H.264 in one RTP packet; longer units go as FU-A fragments
ENCODERS = ("libx264", "libopenh264")
STDERR_KEPT = 4096        # bytes of the child's error output kept for the message when it fails

# Seven-segment digits: the segments lit for each (a top, b top right, c bottom right, d bottom,
# e bottom left, f top left, g middle).
_SEGMENTS = {"0": "abcdef", "1": "bc", "2": "abdeg", "3": "abcdg", "4": "bcfg", "5": "acdfg", "6": "acdefg",
             "7": "abc", "8": "abcdefg", "9": "abcdfg"}
ID_BITS = 8               # the id bars: bit b of the drone id is the b-th bar from the left (white: set)


def _bar_band(width, height):
    band = max(8, height // 12)
    return band, width // ID_BITS


def picture_graph(width, height, fps, drone_id):
    """The ffmpeg filter graph of drone `drone_id`'s picture: the moving `testsrc2` pattern, the id
    in seven-segment digits at the left under its clock, and the id in binary along the bottom (a black band,
    bit b a white bar in the b-th eighth of the width when set; `read_drone_id` reads it back)."""
    boxes = []

    def box(x, y, w, h, color):
        boxes.append(f"drawbox=x={int(x)}:y={int(y)}:w={max(1, int(w))}:h={max(1, int(h))}:color={color}:t=fill")

    s = height / 480.0
    digits = str(drone_id)
    dw, dh, t, gap, pad = 32 * s, 56 * s, 8 * s, 12 * s, 10 * s
    x0, y0 = 20 * s, 64 * s  # below testsrc2's clock
    box(x0 - pad, y0 - pad, len(digits) * (dw + gap) - gap + 2 * pad, dh + 2 * pad, "black")
    for i, d in enumerate(digits):
        x = x0 + i * (dw + gap)
        parts = {"a": (0, 0, dw, t), "b": (dw - t, 0, t, dh / 2), "c": (dw - t, dh / 2, t, dh / 2),
                 "d": (0, dh - t, dw, t), "e": (0, dh / 2, t, dh / 2), "f": (0, 0, t, dh / 2),
                 "g": (0, dh / 2 - t / 2, dw, t)}
        for seg in _SEGMENTS[d]:
            px, py, pw, ph = parts[seg]
            box(x + px, y0 + py, pw, ph, "white")
    band, bw = _bar_band(width, height)
    box(0, height - band, width, band, "black")
    for b in range(ID_BITS):
        if drone_id >> b & 1:
            box(b * bw + bw // 8, height - band + band // 5, bw - bw // 4, band - 2 * (band // 5), "white")
    return f"testsrc2=size={width}x{height}:rate={fps}," + ",".join(boxes)


def read_drone_id(image):
    """The drone id a picture of `picture_graph` carries in its bars (an H x W x 3 array, BGR or
    RGB)."""
    height, width = image.shape[:2]
    band, bw = _bar_band(width, height)
    row = image[height - band // 2]
    value = 0
    for b in range(ID_BITS):
        middle = row[b * bw + 3 * bw // 8:b * bw + 5 * bw // 8]
        if middle.mean() > 128:
            value |= 1 << b
    return value


_found = {}
_found_lock = threading.Lock()


def find_encoder(program):
    """(path, encoder, problem) for the ffmpeg program named `program`: its path and the H.264
    encoder it has, or why the camera cannot stream with it. Asked once per program and process."""
    with _found_lock:
        if program in _found:
            return _found[program]
        path = shutil.which(program) if program else None
        encoder = problem = None
        if path is None:
            problem = f"the ffmpeg program ({program}) was not found"
        else:
            try:
                listing = subprocess.run([path, "-hide_banner", "-encoders"], stdin=subprocess.DEVNULL,
                                         capture_output=True, text=True, timeout=20).stdout
            except (OSError, subprocess.SubprocessError) as e:
                problem = f"the ffmpeg program ({path}) did not run: {e}"
            else:
                encoder = next((e for e in ENCODERS if f" {e} " in listing), None)
                if encoder is None:
                    problem = f"the ffmpeg program ({path}) has no H.264 encoder ({', '.join(ENCODERS)})"
        _found[program] = (path, encoder, problem)
        return _found[program]


def rtp_packets(units, max_payload=MAX_PAYLOAD):
    """The RTP payloads of one picture's NAL units: a unit that fits as it is, a longer one as FU-A
    fragments (RFC 6184, packetization mode 1)."""
    out = []
    for unit in units:
        if len(unit) <= max_payload:
            out.append(unit)
            continue
        indicator = (unit[0] & 0xE0) | 28
        kind = unit[0] & 0x1F
        body = memoryview(unit)[1:]
        step = max_payload - 2
        for off in range(0, len(body), step):
            head = kind | (0x80 if off == 0 else 0) | (0x40 if off + step >= len(body) else 0)
            out.append(bytes((indicator, head)) + body[off:off + step])
    return out


class AccessUnits:
    """Cuts a raw H.264 byte stream (Annex B) into pictures: lists of NAL units without their start
    codes (access unit delimiters left out). A picture is whole as soon as the head of the next one
    shows (a delimiter, parameter sets, SEI, or a slice whose first macroblock is 0 after a slice)."""

    def __init__(self):
        self._buf = bytearray()
        self._units = []
        self._has_slice = False

    def feed(self, data):
        self._buf += data
        pictures = []
        buf = self._buf
        start = buf.find(b"\x00\x00\x01")
        if start < 0:
            return pictures
        while True:
            nxt = buf.find(b"\x00\x00\x01", start + 3)
            if nxt < 0 or nxt + 4 >= len(buf):
                break  # the unit goes on, or the next one's head has not come yet
            unit = bytes(buf[start + 3:nxt]).rstrip(b"\x00")
            start = nxt
            if unit and unit[0] & 0x1F != 9:
                self._units.append(unit)
                self._has_slice = self._has_slice or unit[0] & 0x1F in (1, 5)
            if self._has_slice and self._begins(buf[nxt + 3], buf[nxt + 4]):
                pictures.append(self._units)
                self._units, self._has_slice = [], False
        del buf[:start]
        return pictures

    @staticmethod
    def _begins(head, second):
        """Whether a unit with these first two bytes, after a slice, begins the next picture."""
        kind = head & 0x1F
        if kind in (6, 7, 8, 9) or 14 <= kind <= 18:
            return True
        return kind in (1, 5) and bool(second & 0x80)  # first_mb_in_slice == 0


def _say(line):
    sys.stderr.write(line + "\n")
    sys.stderr.flush()


def _kill(run):
    """Kills a run's child unless it is reaped already (the camera's lock held)."""
    if run.pidfd is not None:
        try:
            signal.pidfd_send_signal(run.pidfd, signal.SIGKILL)
        except ProcessLookupError:
            pass  # it has ended; its run's thread reaps it


class _Run:
    """One switching on: the ffmpeg child, the thread that reads it, where its packets go."""

    def __init__(self, destination, drone_id):
        self.destination = destination
        self.drone_id = drone_id
        self.proc = None
        self.pidfd = None     # the child's, while it is not reaped (under the camera's lock)
        self.thread = None
        self.stopping = False
        self.base = None      # the first picture's timestamp (unwrapped)
        self.pictures = 0


class Camera:
    """The drone's camera. `start(destination, drone_id)` switches it on: ffmpeg makes the picture,
    this sends it to `destination` (address, port) from a UDP socket bound to `host`; `stop()`
    switches it off (no packet leaves after it returns; the child ends on the run's thread);
    `close()` also waits for every run's thread, so every child is reaped. `ffmpeg`: the program
    (a name or path); None is a drone without a camera. `say(line)` prints why video stays off or
    stopped (default: to stderr); `verbose` says each switching on (with the child's process id)
    and off too."""

    def __init__(self, host, *, size=(640, 480), fps=30, keyframe_interval=1.0, ffmpeg="ffmpeg",
                 max_payload=MAX_PAYLOAD, seed=None, say=None, verbose=False):
        self.host = host
        self.size = (int(size[0]), int(size[1]))
        self.fps = int(fps)
        if self.fps < 1 or min(self.size) < 16 or self.size[0] % 2 or self.size[1] % 2:
            raise ValueError(f"camera size {self.size} or rate {fps} unusable "
                             "(even sizes of 16 or more, 1 fps or more)")
        self.gop = max(1, round(self.fps * keyframe_interval))
        self.ffmpeg = ffmpeg
        self.max_payload = int(max_payload)
        self.say = say or _say
        self.verbose = verbose
        pick = random.Random(seed)
        self.ssrc = pick.getrandbits(32)
        self._seq = pick.randrange(0, 1 << 15)
        self._ts0 = pick.randrange(1, 1 << 30)
        self._clock0 = time.monotonic()
        self._last_ts = None
        self._lock = threading.Lock()
        self._run = None
        self._runs = []
        self._sock = None
        self.problem = None     # why the last switching on failed, None when it did not
        self.failures = []      # runs that ended on their own (the child failed), as text
        self.errors = []        # unexpected errors of the runs' threads, as text
        self.pids = []          # every child's process id, oldest first
        self.packets_sent = 0
        self.pictures_sent = 0

    # --- state --------------------------------------------------------------------------------

    @property
    def streaming(self):
        with self._lock:
            return self._run is not None

    @property
    def destination(self):
        with self._lock:
            return self._run.destination if self._run is not None else None

    @property
    def pid(self):
        """The running child's process id, None when switched off."""
        with self._lock:
            run = self._run
            return run.proc.pid if run is not None and run.proc is not None else None

    def available(self):
        """None when the camera can stream, else why not (the program or an encoder missing)."""
        if self.ffmpeg is None:
            return "the drone has no camera"
        return find_encoder(self.ffmpeg)[2]

    # --- switching ----------------------------------------------------------------------------

    def start(self, destination, drone_id):
        """Switches the camera on, streaming to `destination`; None, or why it cannot (also printed).
        Already on: its packets go to `destination` from now on."""
        problem = self.available()
        if problem is None:
            try:
                self._socket()
            except OSError as e:
                problem = f"cannot send from {self.host}: {e}"
        with self._lock:
            self.problem = problem
            if problem is not None:
                run = None
            elif self._run is not None:
                self._run.destination = destination
                return None
            else:
                run = self._run = _Run(destination, drone_id)
                run.thread = threading.Thread(target=self._run_thread, args=(run,), name="simdrone-camera", daemon=True)
                self._runs = [r for r in self._runs if r.thread.is_alive()] + [run]
        if run is None:
            self.say(f"simdrone {self.host}: video stays off: {problem}")
            return problem
        run.thread.start()
        return None

    def stop(self):
        """Switches the camera off: no packet leaves after this returns; the child is ended and
        reaped by its run's thread."""
        with self._lock:
            run, self._run = self._run, None
            if run is not None:
                run.stopping = True
        if run is not None and self.verbose:
            self.say(f"simdrone {self.host}: video off")

    def close(self, timeout=5.0):
        """Switches off, kills every child at once and waits for every run's thread (each child
        reaped), then closes the socket."""
        self.stop()
        deadline = time.monotonic() + timeout
        with self._lock:
            runs = list(self._runs)
            for run in runs:
                _kill(run)
        for run in runs:
            run.thread.join(max(0.0, deadline - time.monotonic()))
            if run.thread.is_alive():
                frame = sys._current_frames().get(run.thread.ident)
                where = "".join(traceback.format_stack(frame)) if frame is not None else ""
                self.errors.append(f"the camera's thread did not end within {timeout} s, at:\n{where}")
        with self._lock:
            self._runs = [r for r in self._runs if r.thread.is_alive()]
            if self._sock is not None and not self._runs:
                self._sock.close()
                self._sock = None

    def _socket(self):
        with self._lock:
            if self._sock is None:
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                try:
                    s.bind((self.host, 0))
                except OSError:
                    s.close()
                    raise
                self._sock = s
            return self._sock

    # --- a run --------------------------------------------------------------------------------

    def command(self, drone_id):
        """The ffmpeg command line of a run (setpriv in front where it exists)."""
        path, encoder, _ = find_encoder(self.ffmpeg)
        w, h = self.size
        args = []
        setpriv = shutil.which("setpriv")
        if setpriv:
            args = [setpriv, "--pdeathsig", "KILL", "--"]
        args += [path, "-hide_banner", "-nostdin", "-loglevel", "error", "-re",
                 "-f", "lavfi", "-i", picture_graph(w, h, self.fps, drone_id), "-an",
                 "-c:v", encoder, "-g", str(self.gop), "-keyint_min", str(self.gop), "-sc_threshold", "0",
                 "-bf", "0", "-pix_fmt", "yuv420p", "-threads", "1"]
        if encoder == "libx264":
            args += ["-preset", "ultrafast", "-tune", "zerolatency", "-crf", "28"]
        else:
            args += ["-b:v", "1500k"]
        return args + ["-flush_packets", "1", "-f", "h264", "pipe:1"]

    def _run_thread(self, run):
        try:
            self._stream(run)
        except Exception as e:  # noqa: BLE001 - recorded for the drone's errors
            # Switched off in the same step the error shows: whoever sees the error sees it off.
            with self._lock:
                if self._run is run:
                    self._run = None
                self.errors.append(traceback.format_exc())
            self.say(f"simdrone {self.host}: the camera failed: {e}")

    def _stream(self, run):
        try:
            # The child in a process group of its own: the terminal's Ctrl-C is the drone's, which
            # then switches the camera off itself. Not a session of its own: a new session is a new
            # scheduling group (autogroup) whose share of a busy processor starts near nothing, so
            # its child, starting or killed, waited seconds for a turn.
            proc = subprocess.Popen(self.command(run.drone_id), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, process_group=0)
        except OSError as e:
            with self._lock:
                if self._run is run:
                    self._run = None
                self.problem = f"the ffmpeg program did not start: {e}"
            self.say(f"simdrone {self.host}: video stopped: {self.problem}")
            return
        try:
            pidfd = os.pidfd_open(proc.pid)   # not reaped before this: only this thread waits for it
        except OSError:
            proc.kill()   # not reaped yet: the number is still the child's
            proc.wait()
            proc.stdout.close()
            proc.stderr.close()
            raise
        with self._lock:
            run.proc = proc
            run.pidfd = pidfd
            self.pids.append(proc.pid)
        if self.verbose:
            w, h = self.size
            self.say(f"simdrone {self.host}: video on: H.264 {w}x{h} at {self.fps} fps over RTP to "
                     f"{run.destination[0]}:{run.destination[1]} (ffmpeg pid {proc.pid})")
        pictures = AccessUnits()
        errors = bytearray()
        sel = selectors.DefaultSelector()
        out, err = proc.stdout.fileno(), proc.stderr.fileno()
        sel.register(out, selectors.EVENT_READ)
        sel.register(err, selectors.EVENT_READ)
        ended = False
        try:
            while not run.stopping and not ended:
                for key, _ in sel.select(0.05):
                    data = os.read(key.fd, 1 << 16)
                    if key.fd == err:
                        if data:
                            errors += data
                            del errors[:-STDERR_KEPT]
                        else:
                            sel.unregister(err)
                        continue
                    if not data:
                        ended = True
                        break
                    for units in pictures.feed(data):
                        if not self._send(run, units):
                            break
            if ended:  # the child's error output, what is left of it
                deadline = time.monotonic() + 1.0
                while err in sel.get_map() and time.monotonic() < deadline:
                    if sel.select(0.1):
                        data = os.read(err, 1 << 16)
                        if not data:
                            break
                        errors += data
                        del errors[:-STDERR_KEPT]
        finally:
            sel.close()
            code = self._end(run)
        if ended and not run.stopping:
            text = errors.decode("utf-8", "replace").strip().replace("\n", " | ")
            failure = f"the ffmpeg program ended (exit status {code})" + (f": {text}" if text else "")
            with self._lock:
                if self._run is run:
                    self._run = None
                self.failures.append(failure)
            self.say(f"simdrone {self.host}: video stopped: {failure}")

    def _end(self, run):
        """Kills the child (its pipe closed first) and reaps it; its exit status."""
        proc = run.proc
        proc.stdout.close()
        with self._lock:
            _kill(run)
        proc.wait()
        with self._lock:
            os.close(run.pidfd)
            run.pidfd = None
        proc.stderr.close()
        return proc.returncode

    def _send(self, run, units):
        """Sends one picture; False once the run is switched off (nothing sent then)."""
        payloads = rtp_packets(units, self.max_payload)
        if not payloads:
            return True
        with self._lock:
            if self._run is not run:
                return False
            step = CLOCK_HZ / self.fps
            if run.base is None:
                base = self._ts0 + round((time.monotonic() - self._clock0) * CLOCK_HZ)
                if self._last_ts is not None and base <= self._last_ts:
                    base = self._last_ts + round(step)
                run.base = base
            ts = run.base + round(run.pictures * step)
            self._last_ts = ts
            run.pictures += 1
            last = len(payloads) - 1
            for i, payload in enumerate(payloads):
                header = struct.pack("!BBHII", 0x80, (0x80 if i == last else 0) | PAYLOAD_TYPE, self._seq,
                                     ts & 0xFFFFFFFF, self.ssrc)
                self._seq = (self._seq + 1) & 0xFFFF
                try:
                    self._sock.sendto(header + payload, run.destination)
                except OSError:
                    pass  # nobody listening, a full buffer: a camera sends on regardless
                self.packets_sent += 1
            self.pictures_sent += 1
        return True
