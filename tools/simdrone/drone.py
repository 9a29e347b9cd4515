"""The simulated drone: loopback sockets, one event-loop thread, records of everything it received."""

import dataclasses
import functools
import heapq
import itertools
import selectors
import socket
import threading
import time
import traceback
from collections import deque
from dataclasses import dataclass, field

import tarvik.orvo.mavlink as mavlink

from . import wire
from .camera import Camera
from .faults import Faults, pieces
from .media import MediaServer
from .motion import LAND, ONE_KEY_TAKEOFF, Motion
from .ports import free_port, release
from .waiting import poll_until

MAX_PENDING_TCP = 4 << 20  # bytes queued for one connection before the drone gives up on it
READ_SLICE = 0.01  # seconds of reading a busy socket between looks at the reports that are due
PHOTO_COMMAND = 5  # PLANE_COMMAND device code: take a photo
VIDEO_STREAM_COMMAND = 9  # PLANE_COMMAND device code: the video stream, type 0 on, 1 off
NO_CAMERA_RESULT = 1  # PLANE_ACK result of a video stream switched on without a camera


def free_udp_port(host="0.0.0.0"):
    """A UDP port that is free on `host` and stays free until a program opens it (see ports)."""
    return free_port(socket.SOCK_DGRAM, host=host)


def _codec():
    parser = mavlink.MAVLink(None)
    parser.robust_parsing = True  # garbage becomes BAD_DATA records instead of stopping the stream
    return parser


class _Record:
    """Message fields read through the record: `rec.token` is `rec.msg.token`."""

    def __getattr__(self, name):
        if name == "msg":
            raise AttributeError(name)
        return getattr(self.msg, name)


@dataclass
class Received(_Record):
    """One decoded message the drone received. Message fields read through: `rec.token`."""
    kind: str
    msg: object
    time: float          # time.monotonic() at arrival
    transport: str       # "tcp" or "udp"
    peer: tuple          # sender's (address, port)
    local: tuple         # the drone's (address, port) it arrived on; a broadcast shows its .255 address


@dataclass
class Sent(_Record):
    """One frame the drone meant to send, and what the faults made of it."""
    kind: str
    msg: object
    time: float
    transport: str
    fate: str = "sent"   # "sent", "dropped" or "silent"
    copies: int = 1
    corrupted: bool = False
    delay: float = 0.0
    split: tuple = ()
    spoofed: bool = False


@dataclass
class _AckRule:
    results: list
    delay: float = 0.0
    token: int = None

    def next_result(self):
        return self.results.pop(0) if len(self.results) > 1 else self.results[0]


@dataclass
class _DeviceRule:
    kind: str = "PLANE_ACK"
    result: int = 0
    delay: float = 0.0
    extend: bytes = b""


@dataclass
class _VisionRule:
    enabled: bool = True
    delay: float = 0.05
    repeat: int = 5
    interval: float = 0.1
    fields: dict = field(default_factory=dict)


class _Conn:
    def __init__(self, sock, peer, local):
        self.sock = sock
        self.peer = peer
        self.local = local
        self.parser = _codec()
        self.out = deque()  # [ready_time, bytes], written strictly in order
        self.pending = 0
        self.writing = False  # waiting for the socket to take more
        self.closed = False


class Misbehaviour:
    """What `SimDrone.misbehave` returns: as a context manager it puts the previous faults back."""

    def __init__(self, drone, faults, previous):
        self._drone, self.faults, self._previous = drone, faults, previous

    def __enter__(self):
        return self.faults

    def __exit__(self, *exc):
        with self._drone._lock:
            if self._drone._faults is self.faults:
                self._drone._faults = self._previous
        self._drone._loop_rounds(1)


class SimDrone:
    """A drone on loopback for tests and demos.

    It listens for the library on TCP (`tcp_port`) and UDP (`udp_command_port`, also on the
    network's .255 address for the broadcast heartbeat), sends its telemetry to the library's UDP
    status port, answers commands, integrates motion and records every message it received.
    Ports given as 0 are chosen free; a missing `status_port` is chosen free as well, by start()
    once the drone's own sockets are bound, so that none of them can take it. `motion`:
    a Motion (copied) or a dict of its settings. `listener(received)` is called on the drone's
    thread for every message. `media`: True (or a dict of MediaServer options) starts the
    drone's media server too (`drone.media`, its port in `network_overrides()`); the photo
    command (PLANE_COMMAND code 5) then adds a photo to it `photo_delay` seconds later.
    `ack`: "done" acknowledges a flight command once its motion is done (a flight-data report
    first, on the acknowledgement's road, so the library has the position reached), "at_once"
    as soon as it comes. `speedup`: flight commands fly and turn this many times faster than
    `motion` says (sticks keep their speed), so that tests waiting for motion stay quick.
    `camera`: True (a Camera with its defaults), a dict of Camera options, or False (a drone
    without a camera); switched on by the video stream command (PLANE_COMMAND code 9, type 0),
    it streams to the commanding host's port `rtp_base_port` + 2 x `plane_id` (the library's
    video port for this drone), off by type 1 and by stop(). `rtp_base_port`: None picks one by
    start() so that the drone's video port is a free pair (`network_overrides()` holds it).
    `texts`: say a text (STATUSTEXT, to the status port) as a take-off or a landing comes, as
    `run.py` does; off by default, so that tests see only the lines they cause.
    """

    def __init__(self, *, host="127.0.0.1", tcp_port=0, udp_command_port=0, status_port=None,
                 status_host="127.0.0.1", spoof_host="127.0.0.2", plane_id=1, bind_client=None,
                 flight_data_hz=10.0, stats_hz=1.0, plane_status_hz=1.0, telemetry_via="udp",
                 battery=100, battery_drain=0.0, seed=None, max_records=200_000, listener=None, motion=None,
                 media=False, photo_delay=0.3, ack="done", speedup=None, camera=True, rtp_base_port=None,
                 texts=False):
        if telemetry_via not in ("udp", "tcp", "both"):
            raise ValueError(f"telemetry_via must be 'udp', 'tcp' or 'both', got {telemetry_via!r}")
        if ack not in ("done", "at_once"):
            raise ValueError(f"ack must be 'done' or 'at_once', got {ack!r}")
        self.ack = ack
        self.host = host
        self.status_host = status_host
        self.spoof_host = spoof_host
        self.plane_id = plane_id
        self.bind_client = int(host.rsplit(".", 1)[-1]) if bind_client is None else bind_client
        self.telemetry_via = telemetry_via
        self.listener = listener
        self.media = None
        if media:
            self.media = MediaServer(host=host, **(media if isinstance(media, dict) else {}))
        self.photo_delay = photo_delay
        options = camera if isinstance(camera, dict) else {} if camera else {"ffmpeg": None}
        self.camera = Camera(host, **{"seed": seed, **options})
        self.rtp_base_port = rtp_base_port  # None: chosen by start()
        self._want_ports = (tcp_port, udp_command_port)
        self._status_port = status_port  # None: chosen by start()
        self._chosen_ports = []  # (first, count) of the free ports start() chose
        self.tcp_port = None
        self.udp_command_port = None
        self.errors = []  # unexpected errors on the loop thread, as text

        self._lock = threading.RLock()
        self._cond = threading.Condition(self._lock)
        self._received = deque(maxlen=max_records)
        self._sent = deque(maxlen=max_records)
        self._counts = {}
        self.hang_ups = []  # when the drone hung up its TCP connections (time.monotonic())
        self._seed = seed
        self._faults = Faults(seed=seed)
        self._acks = {None: _AckRule([255])}
        self._device = {None: _DeviceRule()}
        self._vision = {k: _VisionRule() for k in wire.VISION_KINDS}
        self._rates = {"stats": stats_hz, "flight_data": flight_data_hz, "plane_status": plane_status_hz}
        self._rate_gen = dict.fromkeys(self._rates, 0)
        # a Motion is copied, so one given in a marker is not shared between tests
        self._motion = dataclasses.replace(motion) if isinstance(motion, Motion) else Motion(**(motion or {}))
        if speedup is not None:
            if not speedup > 0:
                raise ValueError(f"speedup must be above 0, got {speedup!r}")
            self._motion.speedup = float(speedup)
        self._moved_at = None
        self._battery = battery
        self.battery_drain = battery_drain  # percent per second of flight
        self.texts = texts
        self._drained = 0.0                 # flight seconds' drain not yet taken off a whole percent
        self._barrier = 0
        self._drone_status = None  # None: 2 on the ground, 3 in the air
        self._block_status = 0
        self.app_mode = None
        self.connections_accepted = 0
        self.flooded = 0
        self._flood_gen = 0

        self._timers = []
        self._timer_seq = itertools.count()
        self._conns = []
        self._draining = set()  # hung-up sockets read until their peer closes
        self._sel = None
        self._sockets = []
        self._thread = None
        self._stopping = False

    # --- life cycle --------------------------------------------------------------------------

    def start(self):
        if self._thread is not None:
            raise RuntimeError("the simulated drone was started already")
        try:
            self._open_sockets()
            if self.media is not None:
                self.media.start()
        except BaseException:
            self._close_sockets()
            raise
        now = time.monotonic()
        self._moved_at = now
        for name in self._rates:
            self._push(now, self._tick, name, 0, now)
        self._thread = threading.Thread(target=self._run, name="simdrone", daemon=True)
        self._thread.start()
        return self

    def stop(self, timeout=5.0):
        """Stops the loop, closes every socket and joins the thread. Safe to call again."""
        with self._lock:
            self._stopping = True
        if self.media is not None:
            self.media.stop()
            self.errors += [f"media server: {e}" for e in self.media.errors]
            self.media.errors.clear()
        thread = self._thread
        if thread is None:
            self._close_sockets()
            self._close_camera(timeout)
            return
        self._wake()
        thread.join(timeout)
        # The camera after the loop: no command switches it on again; its child is reaped here.
        self._close_camera(timeout)
        if thread.is_alive():
            raise RuntimeError("the simulated drone's thread did not stop")

    def release_ports(self):
        """Once the drone is stopped and no link of its test binds them: lets go of the free ports
        start() chose (its status and video ports), which other drones may then be given. The
        fixtures call it after their test; a drone made otherwise holds them for the process's life."""
        if self.running:
            raise RuntimeError("the simulated drone still runs")
        for first, count in self._chosen_ports:
            release(first, count)
        self._chosen_ports = []

    def _close_camera(self, timeout):
        self.camera.close(timeout)
        self.errors += [f"camera: {e}" for e in self.camera.errors]
        self.camera.errors.clear()

    @property
    def running(self):
        return self._thread is not None and self._thread.is_alive()

    @property
    def thread(self):
        return self._thread

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def _open_sockets(self):
        self._sel = selectors.DefaultSelector()
        self._wake_r, self._wake_w = socket.socketpair()
        self._wake_r.setblocking(False)
        self._wake_w.setblocking(False)
        self._track(self._wake_r, self._on_wake)
        self._sockets.append(self._wake_w)

        listen = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listen.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listen.bind((self.host, self._want_ports[0]))
        listen.listen(8)
        listen.setblocking(False)
        self.tcp_port = listen.getsockname()[1]
        self._track(listen, self._on_accept)

        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        udp.bind((self.host, self._want_ports[1]))
        udp.setblocking(False)
        self.udp_command_port = udp.getsockname()[1]
        self._udp = udp
        self._track(udp, self._on_datagram)

        # The library broadcasts its heartbeat to the first three fields of the drone's address + .255.
        bcast = ".".join(self.host.split(".")[:3]) + ".255"
        if bcast != self.host:
            b = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            # Several drones of one network share the broadcast address and port: each hears it.
            b.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                b.bind((bcast, self.udp_command_port))
            except OSError:
                b.close()
            else:
                b.setblocking(False)
                self._track(b, self._on_datagram)

        self._spoof = None
        if self.spoof_host:
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                s.bind((self.spoof_host, 0))
            except OSError:
                s.close()
            else:
                self._spoof = s
                self._sockets.append(s)
        if self._status_port is None:
            self._status_port = free_udp_port()
            self._chosen_ports.append((self._status_port, 1))
        if self.rtp_base_port is None:
            # The video port (base + 2 x id) and its RTCP neighbour free, for the library to bind.
            video = free_port(socket.SOCK_DGRAM, 2)
            self._chosen_ports.append((video, 2))
            self.rtp_base_port = video - 2 * self.plane_id
        self._codec = mavlink.MAVLink(None, 1, 1)

    def _track(self, sock, handler):
        self._sockets.append(sock)
        self._sel.register(sock, selectors.EVENT_READ, handler)

    def _close_sockets(self):
        for c in list(self._conns):
            self._drop_conn(c)
        for sock in list(self._draining):
            self._close_drained(sock)
        for s in self._sockets:
            try:
                s.close()
            except OSError:
                pass
        self._sockets = []
        if self._sel is not None:
            self._sel.close()
            self._sel = None

    # --- configuration, from any thread ------------------------------------------------------

    @property
    def status_port(self):
        return self._status_port

    @status_port.setter
    def status_port(self, port):
        with self._lock:
            self._status_port = int(port)

    def network_overrides(self):
        """The NetworkConfig fields that point the library at this drone."""
        values = {"drone_ip": self.host, "tcp_port": self.tcp_port, "udp_command_port": self.udp_command_port,
                  "udp_status_port": self._status_port}
        if self.rtp_base_port is not None:
            values["rtp_base_port"] = self.rtp_base_port
        if self.media is not None:
            values["http_port"] = self.media.port
        return values

    def network_config(self, **extra):
        from tarvik.config import NetworkConfig
        return NetworkConfig(**{**self.network_overrides(), **extra})

    def drone_config(self, **sections):
        """A DroneConfig whose network section points at this drone; other sections as given."""
        from tarvik.config import DroneConfig
        return DroneConfig(network=self.network_config(), **sections)

    def set_ack(self, cmd=None, result=255, delay=0.0, token=None):
        """How FORMATION_CMD `cmd` (a command code; None for every code without a rule of its own)
        is acknowledged. `result`: the code (255, 240, 241, 242, ...), None for no answer, or a list
        used one per command, its last entry repeating. `token`: send this token instead of the
        command's own."""
        results = list(result) if isinstance(result, (list, tuple)) else [result]
        if not results or delay < 0:
            raise ValueError("set_ack needs at least one result and a delay of 0 or more")
        with self._lock:
            self._acks[cmd] = _AckRule(results, float(delay), token)

    def set_device_reply(self, cmd=None, result=0, delay=0.0, kind="PLANE_ACK", extend=b""):
        """How a PLANE_COMMAND (or a received PLANE_ACK_EXTEND) with device code `cmd` is answered:
        `kind` "PLANE_ACK", "PLANE_ACK_EXTEND" or None for no answer. By default a PLANE_COMMAND
        gets PLANE_ACK with result 0 and a PLANE_ACK_EXTEND (the time synchronisation) nothing."""
        if kind not in ("PLANE_ACK", "PLANE_ACK_EXTEND", None):
            raise ValueError(f"unknown reply kind {kind!r}")
        with self._lock:
            self._device[cmd] = _DeviceRule(kind, result, float(delay), extend)

    def set_vision_reply(self, kind, enabled=True, delay=0.05, repeat=5, interval=0.1, **fields):
        """How a vision request (CAMERA, QRRECOGNITE_DEAL, COLORRECOG, LINE_WALKING) is answered:
        `repeat` replies of the same kind, `interval` apart, the first after `delay`; `fields`
        override the reply's values (the request's own values are echoed otherwise)."""
        if kind not in wire.VISION_KINDS:
            raise ValueError(f"{kind!r} is not a vision request")
        with self._lock:
            self._vision[kind] = _VisionRule(enabled, float(delay), int(repeat), float(interval), fields)

    def set_rates(self, flight_data=None, stats=None, plane_status=None):
        """Telemetry rates in Hz (0 stops that stream); the changed streams restart at once. Returns
        once a tick of the old rates already under way on the drone's loop has sent its frames: none
        of a stopped stream leaves after the call (bar copies that faults delayed)."""
        now = time.monotonic()
        with self._lock:
            for name, hz in (("flight_data", flight_data), ("stats", stats), ("plane_status", plane_status)):
                if hz is None:
                    continue
                if hz < 0:
                    raise ValueError("rates must not be negative")
                self._rates[name] = float(hz)
                self._rate_gen[name] += 1
                self._push(now, self._tick, name, self._rate_gen[name], now)
        self._wake()
        self._loop_rounds(1)

    def flood(self, datagrams_per_s, per_datagram=4, duration=None):
        """Floods the status port with flight data: `per_datagram` frames in each datagram, sent in
        bursts every 10 ms; 0 stops. Faults do not apply and no Sent records are kept (see
        `flooded`, the number of frames sent so far). Returns once a burst under way has been sent."""
        if datagrams_per_s < 0 or per_datagram < 1:
            raise ValueError("flood needs a rate of 0 or more and at least one frame per datagram")
        now = time.monotonic()
        with self._lock:
            self._flood_gen += 1
            if datagrams_per_s > 0:
                until = None if duration is None else now + duration
                self._push(now, self._flood_tick, self._flood_gen, float(datagrams_per_s), int(per_datagram),
                           until, now, 0.0)
        self._wake()
        self._loop_rounds(1)

    def set_state(self, **values):
        """Changes the drone's state: x, y, z (cm), yaw (deg), battery (%), barrier (obstacle bits),
        drone_status (None: automatic), block_status, plane_id, bind_client. Returns once a tick
        already under way on the drone's loop (its frames made from the old state) has sent its
        frames: none of them reaches a socket opened after the call."""
        with self._lock:
            self._advance(time.monotonic())
            for name, value in values.items():
                if name in ("x", "y", "z", "yaw"):
                    setattr(self._motion, name, float(value))
                elif name in ("battery", "barrier", "drone_status", "block_status"):
                    setattr(self, "_" + name, value)
                elif name in ("plane_id", "bind_client"):
                    setattr(self, name, value)
                else:
                    raise TypeError(f"unknown state {name!r}")
        self._loop_rounds(1)

    def state(self):
        """A snapshot of the simulated state."""
        with self._lock:
            self._advance(time.monotonic())
            m = self._motion
            return {"x": m.x, "y": m.y, "z": m.z, "yaw": m.yaw, "vx": m.vx, "vy": m.vy, "vz": m.vz,
                    "armed": m.armed, "flying": m.flying, "settled": m.settled(), "battery": self._battery,
                    "barrier": self._barrier, "drone_status": self._status(), "app_mode": self.app_mode,
                    "connections": len(self._conns), "video": self.camera.streaming}

    def misbehave(self, **faults):
        """Replaces the drone's faults (see `Faults` for the names); no arguments: behave again.
        The result, used as a context manager, restores the faults in force before. Both return
        once a frame the old faults were deciding has gone out."""
        unknown = set(faults) - set(Faults.names())
        if unknown:
            raise TypeError(f"unknown faults: {', '.join(sorted(unknown))}")
        faults.setdefault("seed", self._seed)
        new = Faults(**faults)
        with self._lock:
            previous, self._faults = self._faults, new
        self._loop_rounds(1)
        return Misbehaviour(self, new, previous)

    def close_connections(self):
        """Hangs up every TCP connection now (the listening socket stays open)."""
        done = threading.Event()

        def close():
            with self._lock:
                self.hang_ups.append(time.monotonic())
            for c in list(self._conns):
                self._drop_conn(c, graceful=True)
            done.set()
        self._call_soon(close)
        done.wait(5.0)

    def send(self, message, via="udp", spoof=False, faults=False):
        """Sends a message object (packed with the drone's codec) or raw bytes to the library:
        "udp" to the status port, "tcp" on every connection. Faults apply only when asked."""
        if via not in ("udp", "tcp", "both"):
            raise ValueError(f"via must be 'udp', 'tcp' or 'both', got {via!r}")
        self._call_soon(self._emit, message, via, None, spoof, faults)

    # --- records ------------------------------------------------------------------------------

    def received(self, kind=None):
        """The messages received so far (of one kind, or of a set of kinds), oldest first."""
        with self._lock:
            return [r for r in self._received if _kind_matches(r.kind, kind)]

    def sent(self, kind=None):
        with self._lock:
            return [s for s in self._sent if _kind_matches(s.kind, kind)]

    def count(self, kind):
        """Messages of this kind received since the start (not bounded by the record limit)."""
        with self._lock:
            return self._counts.get(kind, 0)

    def clear(self):
        with self._lock:
            self._received.clear()
            self._sent.clear()
            self._counts.clear()

    def rate(self, kind, window=None):
        """Received messages of `kind` per second, over the last `window` seconds or all records."""
        times = [r.time for r in self.received(kind)]
        if window is not None:
            times = [t for t in times if t >= time.monotonic() - window]
        if len(times) < 2 or times[-1] == times[0]:
            return 0.0
        return (len(times) - 1) / (times[-1] - times[0])

    def wait_for(self, predicate, timeout=5.0, message=None):
        """Polls `predicate()` until it gives a true value, which is returned; TimeoutError after
        `timeout` seconds. Wakes at every received message and at least every 20 ms."""
        def pause(left):
            with self._cond:
                self._cond.wait(min(left, 0.02))
        value = poll_until(predicate, timeout, pause)
        if not value:
            raise TimeoutError(message or f"condition not met within {timeout} s")
        return value

    def wait_received(self, kind, count=1, timeout=5.0, where=None):
        """Waits until `count` messages of `kind` (matching `where(record)`) were received; returns them."""
        def found():
            hits = [r for r in self.received(kind) if where is None or where(r)]
            return hits if len(hits) >= count else None
        return self.wait_for(found, timeout, f"{count} x {kind} not received within {timeout} s")

    def settle(self, timeout=5.0):
        """Returns once everything that reached the drone's sockets before the call has been
        handled (received() holds it): a sender that has ended is seen whole. The loop may be
        inside a round whose select() came before the data, so two rounds are waited for."""
        self._loop_rounds(2, timeout)

    def wait_connected(self, timeout=5.0):
        return self.wait_for(lambda: len(self._conns) > 0, timeout, "nobody connected over TCP")

    def tcp_connections(self):
        """How many TCP connections of clients the drone holds open now."""
        return len(self._conns)

    # --- event loop ---------------------------------------------------------------------------

    def _run(self):
        try:
            while True:
                with self._lock:
                    if self._stopping:
                        break
                    timeout = self._next_deadline(time.monotonic())
                for key, mask in self._sel.select(timeout):
                    self._guard(key.data, key.fileobj, mask)
                self._run_timers()
                for c in list(self._conns):
                    self._guard(self._flush, c)
        finally:
            with self._lock:
                self._close_sockets()
                self._cond.notify_all()

    def _guard(self, fn, *args):
        try:
            fn(*args)
        except Exception:
            self.errors.append(traceback.format_exc())

    def _next_deadline(self, now):
        due = [self._timers[0][0]] if self._timers else []
        due += [c.out[0][0] for c in self._conns if c.out]
        return max(0.0, min([now + 0.25] + due) - now)

    def _push(self, when, fn, *args):
        with self._lock:
            heapq.heappush(self._timers, (when, next(self._timer_seq), fn, args))

    def _loop_rounds(self, rounds, timeout=5.0):
        """Returns once the loop has run `rounds` more timer rounds: whatever it was doing at the
        call (a tick sending its frames) is done. At once before start(), after stop() and on the
        loop's own thread (a listener), where nothing else can be under way."""
        if self._thread is None or self._stopping or threading.current_thread() is self._thread:
            return
        done = threading.Event()
        step = done.set
        for _ in range(rounds - 1):
            step = functools.partial(self._call_soon, step)
        self._call_soon(step)
        if not done.wait(timeout) and not self._stopping:
            raise TimeoutError(f"the drone's loop did not come round within {timeout} s")

    def _call_soon(self, fn, *args, delay=0.0):
        self._push(time.monotonic() + delay, fn, *args)
        self._wake()

    def _wake(self):
        try:
            self._wake_w.send(b"\0")
        except (OSError, AttributeError):
            pass

    def _on_wake(self, sock, mask):
        try:
            while sock.recv(4096):
                pass
        except BlockingIOError:
            pass

    def _reports_if_due(self, look):
        """Inside a read: once it has gone on past `look`, sends the reports (telemetry, flood)
        that are due, so that a sender faster than the drone reads (a flood, or the drone's thread
        given little processor time) never silences them; other timers keep to the rounds (settle()
        counts on it). Returns when to look next."""
        now = time.monotonic()
        if now < look:
            return look
        with self._lock:
            if self._stopping:
                return look
            due = [t for t in self._timers if t[0] <= now and t[2] in (self._tick, self._flood_tick)]
            if not due:
                return now + READ_SLICE
            self._timers = [t for t in self._timers if not (t[0] <= now and t[2] in (self._tick, self._flood_tick))]
            heapq.heapify(self._timers)
        for _, _, fn, args in sorted(due, key=lambda t: t[:2]):
            self._guard(fn, *args)
        return time.monotonic() + READ_SLICE

    def _run_timers(self):
        now = time.monotonic()  # timers that come due meanwhile wait for the next round, after the I/O
        while True:
            with self._lock:
                if not self._timers or self._timers[0][0] > now or self._stopping:
                    return
                _, _, fn, args = heapq.heappop(self._timers)
            self._guard(fn, *args)

    # --- receiving ----------------------------------------------------------------------------

    def _on_accept(self, listen, mask):
        try:
            sock, peer = listen.accept()
        except BlockingIOError:
            return
        sock.setblocking(False)
        # A report and the acknowledgement right after it go out at once, as a drone sends them
        # (never held back until the library acknowledges the report's segment).
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        conn = _Conn(sock, peer, sock.getsockname())
        with self._lock:
            self._conns.append(conn)
            self.connections_accepted += 1
            self._cond.notify_all()
        self._sel.register(sock, selectors.EVENT_READ, lambda s, m, c=conn: self._on_conn(c, m))

    def _on_conn(self, conn, mask):
        if mask & selectors.EVENT_WRITE:
            self._flush(conn)
        # Everything the socket holds is read in this round (settle() counts on it); the reports
        # due meanwhile go out.
        look = time.monotonic() + READ_SLICE
        while mask & selectors.EVENT_READ and not conn.closed and not self._stopping:
            look = self._reports_if_due(look)
            try:
                data = conn.sock.recv(65536)
            except BlockingIOError:
                return
            except OSError:
                data = b""
            if not data:
                self._drop_conn(conn)
                return
            try:
                msgs = conn.parser.parse_buffer(data) or []
            except mavlink.MAVError:
                conn.parser, msgs = _codec(), []
            for msg in msgs:
                if conn.closed:
                    break
                self._handle(msg, "tcp", conn, conn.peer, conn.local)
                look = self._reports_if_due(look)

    def _on_datagram(self, sock, mask):
        look = time.monotonic() + READ_SLICE
        while not self._stopping:
            look = self._reports_if_due(look)
            try:
                data, peer = sock.recvfrom(65536)
            except (BlockingIOError, InterruptedError):
                return
            except OSError:
                return
            local = sock.getsockname()
            try:
                msgs = _codec().parse_buffer(data) or []
            except mavlink.MAVError:
                msgs = []
            for msg in msgs:
                self._handle(msg, "udp", None, peer, local)
                look = self._reports_if_due(look)

    def _handle(self, msg, transport, conn, peer, local):
        kind = msg.get_type()
        now = time.monotonic()
        rec = Received(kind, msg, now, transport, peer, local)
        with self._lock:
            self._received.append(rec)
            self._counts[kind] = self._counts.get(kind, 0) + 1
            hang_up = self._faults.closes_on(kind)
            if hang_up:
                self.hang_ups.append(now)
            self._cond.notify_all()
        if self.listener is not None:
            self.listener(rec)
        if hang_up:
            for c in ([conn] if conn is not None else list(self._conns)):
                self._drop_conn(c)
            return
        reply_via = transport
        if kind == "FORMATION_CMD":
            with self._lock:
                self._advance(now)
                before = list(self._motion.goal_seq)
                moves = self._motion.command(msg)
                claim = self._motion.claim(before)
                rule = self._acks.get(msg.cmd, self._acks[None])
                result = rule.next_result()
                takes = self._motion.time_to_target() if moves and self.ack == "done" else 0.0
            text = {ONE_KEY_TAKEOFF: "taking off", LAND: "landing"}.get(msg.cmd) if self.texts else None
            if text is not None:   # a text, as a drone says what it does (severity 6: information)
                self._reply(wire.status_text(6, text), "udp", None, 0.0)
            if result is not None:
                token = msg.token if rule.token is None else rule.token
                ack = wire.formation_ack(self.plane_id, token, msg.cmd, result)
                if takes > 0:
                    self._push(now + takes, self._ack_when_done, claim, ack, reply_via, conn, rule.delay)
                else:
                    self._reply(ack, reply_via, conn, rule.delay)
        elif kind in ("PLANE_COMMAND", "PLANE_ACK_EXTEND"):
            no_camera = False
            if kind == "PLANE_COMMAND" and msg.cmd == VIDEO_STREAM_COMMAND:
                no_camera = not self._switch_video(msg.type == 0, peer)
            with self._lock:
                default = self._device[None] if kind == "PLANE_COMMAND" else _DeviceRule(None)
                if no_camera and msg.cmd not in self._device:
                    default = dataclasses.replace(default, result=NO_CAMERA_RESULT)
                rule = self._device.get(msg.cmd, default)
            if rule.kind is not None:
                reply = wire.device_reply(rule.kind, msg, self.plane_id, rule.result, rule.extend)
                self._reply(reply, reply_via, conn, rule.delay)
            if kind == "PLANE_COMMAND" and msg.cmd == PHOTO_COMMAND and self.media is not None:
                self._push(now + self.photo_delay, self.media.take_photo)
        elif kind in wire.VISION_KINDS:
            with self._lock:
                rule = self._vision[kind]
            if rule.enabled:
                reply = wire.vision_reply(msg, rule.fields)
                for i in range(max(rule.repeat, 0)):
                    self._reply(reply, reply_via, conn, rule.delay + i * rule.interval)
        elif kind == "MANUAL_CONTROL":
            with self._lock:
                self._advance(now)
                self._motion.stick(msg.x, msg.y, msg.z, msg.r, now)
        elif kind == "APP_HEARTBEAT":
            self.app_mode = msg.user_mode

    def _switch_video(self, on, peer):
        """The video stream command: the camera streams to the commanding host's video port for
        this drone, or stops. False when it cannot stream (no camera; the camera printed why)."""
        if not on:
            self.camera.stop()
            return True
        if self._stopping:
            return True
        return self.camera.start((peer[0], self.rtp_base_port + 2 * self.plane_id), self.plane_id) is None

    def _ack_when_done(self, claim, ack, via, conn, delay):
        # Another command may have joined this one's motion since it came (a longer path): the
        # acknowledgement waits until the targets this command set are reached.
        now = time.monotonic()
        with self._lock:
            self._advance(now)
            left = None if self._motion.done(claim) else max(self._motion.time_to_target(), 0.001)
        if left is not None:
            self._push(now + left, self._ack_when_done, claim, ack, via, conn, delay)
        elif delay > 0:
            self._push(now + delay, self._reply_when_done, ack, via, conn)
        else:
            self._reply_when_done(ack, via, conn)

    def _reply_when_done(self, ack, via, conn):
        # The position reached first, on the acknowledgement's road: a caller that reads it once
        # the acknowledgement came reads where the drone is.
        with self._lock:
            self._advance(time.monotonic())
            report = wire.flight_data(self._motion, self._battery, self._barrier)
        self._emit(report, via, conn, False, True)
        self._emit(ack, via, conn, False, True)

    def _reply(self, msg, via, conn, delay):
        if delay > 0:
            self._push(time.monotonic() + delay, self._emit, msg, via, conn, False, True)
        else:
            self._emit(msg, via, conn, False, True)

    # --- sending ------------------------------------------------------------------------------

    def _tick(self, name, gen, due):
        with self._lock:
            hz = self._rates[name]
            if gen != self._rate_gen[name] or hz <= 0 or self._stopping:
                return
            now = time.monotonic()
            self._advance(now)
            if name == "stats":
                msgs = [wire.report_stats(self.plane_id, self._status(), self._battery, self._motion.flight_time,
                                          self._motion.yaw, self._block_status)]
            elif name == "flight_data":
                msgs = [wire.flight_data(self._motion, self._battery, self._barrier)]
            else:
                msgs = [wire.plane_status(self.plane_id),
                        wire.broadcast_plane_status(self.plane_id, self.bind_client, self.host)]
            period = 1.0 / hz
            nxt = due + period
            if nxt < now - period:  # fell behind: start again from now
                nxt = now + period
            heapq.heappush(self._timers, (nxt, next(self._timer_seq), self._tick, (name, gen, nxt)))
        for m in msgs:
            self._emit(m, self.telemetry_via, None, False, True)

    def _flood_tick(self, gen, hz, per, until, due, carry):
        now = time.monotonic()
        with self._lock:
            if gen != self._flood_gen or self._stopping or (until is not None and now >= until):
                return
            self._advance(now)
            frame = wire.flight_data(self._motion, self._battery, self._barrier).pack(self._codec)
            owed = carry + hz * 0.01  # datagrams of this 10 ms burst; the fraction carries over
            nxt = due + 0.01 if due + 0.01 > now else now + 0.01  # behind: skip, do not catch up
            heapq.heappush(self._timers, (nxt, next(self._timer_seq), self._flood_tick,
                                          (gen, hz, per, until, nxt, owed % 1.0)))
        burst = frame * per
        sent = 0
        for _ in range(int(owed)):
            try:
                self._udp.sendto(burst, (self.status_host, self._status_port))
            except OSError:
                break
            sent += per
        with self._lock:
            self.flooded += sent

    def _emit(self, message, via, conn, spoof, use_faults):
        if via == "both":
            self._emit(message, "tcp", conn, spoof, use_faults)
            self._emit(message, "udp", conn, spoof, use_faults)
            return
        now = time.monotonic()
        with self._lock:
            if isinstance(message, (bytes, bytearray, memoryview)):
                kind, msg, frame = "RAW", None, bytes(message)
            else:
                kind, msg = message.get_type(), message
                frame = message.pack(self._codec)
                self._codec.seq = (self._codec.seq + 1) % 256
            faults = self._faults
            ahead = b""
            if use_faults:
                fate, out, copies, delay, split = faults.decide(kind, via, frame)
                spoof = spoof or (faults.spoof and faults.matches(kind, via))
                ahead = faults.ahead if fate is None and faults.matches(kind, via) else b""
            else:
                fate, out, copies, delay, split = None, frame, 1, 0.0, ()
            self._sent.append(Sent(kind, msg, now, via, fate or "sent", copies, out != frame, delay,
                                   split if via == "tcp" else (), bool(spoof and via == "udp")))
        if fate is not None:
            return
        if ahead:
            self._transmit(ahead, via, conn, spoof, 1, (), 0.0)
        if delay > 0:
            self._push(now + delay, self._transmit, out, via, conn, spoof, copies, split, faults.split_pause)
        else:
            self._transmit(out, via, conn, spoof, copies, split, faults.split_pause)

    def _transmit(self, frame, via, conn, spoof, copies, split, pause):
        if via == "tcp":
            targets = [conn] if conn is not None else list(self._conns)
            for c in targets:
                for _ in range(copies):
                    self._enqueue(c, frame, split, pause)
            return
        sock = self._spoof if spoof else self._udp
        if sock is None:
            return
        for _ in range(copies):
            try:
                sock.sendto(frame, (self.status_host, self._status_port))
            except OSError:
                pass

    def _enqueue(self, conn, frame, split, pause):
        if conn.closed:
            return
        now = time.monotonic()
        start = max(now, conn.out[-1][0]) if conn.out else now
        for i, piece in enumerate(pieces(frame, split) if split else [frame]):
            conn.out.append([start + i * pause, piece])
            conn.pending += len(piece)
        if conn.pending > MAX_PENDING_TCP:  # the library stopped reading
            self._drop_conn(conn)
            return
        self._flush(conn)

    def _flush(self, conn):
        now = time.monotonic()
        blocked = False
        while conn.out and not conn.closed and conn.out[0][0] <= now:
            data = conn.out[0][1]
            try:
                n = conn.sock.send(data)
            except BlockingIOError:
                n = 0
            except OSError:
                self._drop_conn(conn)
                return
            conn.pending -= n
            if n < len(data):
                conn.out[0][1] = data[n:]
                blocked = True
                break
            conn.out.popleft()
        if not conn.closed and blocked != conn.writing:
            conn.writing = blocked
            events = selectors.EVENT_READ | (selectors.EVENT_WRITE if blocked else 0)
            self._sel.modify(conn.sock, events, self._sel.get_key(conn.sock).data)

    def _drop_conn(self, conn, graceful=False):
        """Closes a connection. `graceful` hangs up as a drone does: FIN first, then what the
        peer still sends is read and dropped until it closes too, so unread bytes never turn the
        hang-up into a reset."""
        if conn.closed:
            return
        conn.closed = True
        try:
            if self._sel is not None:
                self._sel.unregister(conn.sock)
        except (KeyError, ValueError):
            pass
        drained = False
        if graceful and self._sel is not None:
            try:
                conn.sock.shutdown(socket.SHUT_WR)
                self._sel.register(conn.sock, selectors.EVENT_READ, lambda s, m: self._drain(s))
                self._draining.add(conn.sock)
                drained = True
            except (OSError, ValueError, KeyError):
                pass
        if not drained:
            try:
                conn.sock.close()
            except OSError:
                pass
        with self._lock:
            if conn in self._conns:
                self._conns.remove(conn)
            self._cond.notify_all()

    def _drain(self, sock):
        try:
            if sock.recv(65536):
                return
        except BlockingIOError:
            return
        except OSError:
            pass
        self._close_drained(sock)

    def _close_drained(self, sock):
        self._draining.discard(sock)
        try:
            if self._sel is not None:
                self._sel.unregister(sock)
        except (KeyError, ValueError):
            pass
        try:
            sock.close()
        except OSError:
            pass

    # --- state ----------------------------------------------------------------------------------

    def _advance(self, now):
        if self._moved_at is not None:
            before = self._motion.flight_time
            self._motion.step(now - self._moved_at, now)
            if self.battery_drain > 0 and isinstance(self._battery, int):
                # The battery drains with flight time, whole percents at a time, never below 0.
                self._drained += (self._motion.flight_time - before) * self.battery_drain
                whole = int(self._drained)
                if whole:
                    self._drained -= whole
                    self._battery = max(0, self._battery - whole)
        self._moved_at = now

    def _status(self):
        if self._drone_status is not None:
            return self._drone_status
        return 3 if self._motion.flying else 2


def _kind_matches(kind, wanted):
    if wanted is None:
        return True
    if isinstance(wanted, str):
        return kind == wanted
    return kind in wanted
