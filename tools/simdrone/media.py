"""The drone's media server on loopback: photos, videos and logs over HTTP, with faults.

    with MediaServer() as media:                       # a free port on 127.0.0.1
        media.add("photo", "a.jpg", b"...")
        cfg = DroneConfig(network=NetworkConfig(drone_ip="127.0.0.1", http_port=media.port))
        media.fault("/picture/a.jpg", drop_after=100)  # the answer breaks off after 100 body bytes
        media.fault("/video/v.mp4", rate=1e6)          # the body comes at 1 MB/s
        media.requests                                 # what it was asked, in order

Requests it answers (like the drone):
    /http.cgi?media_type=N&page=P      {"snaplist": [entries]} of kind N (0 photo, 1 video, 2 log)
    /http.cgi?del_type=N&filename=F    deletes F of kind N: 200, or 404 when there is no such file
    /picture/F, /video/F, /log/F       the file's bytes (its drone path without "/sdcard")

A handler thread per request (threads joined at stop); a stall ends at once when the server stops.
"""

import http.server
import threading
import time
import urllib.parse
from dataclasses import dataclass, field

KINDS = {"photo": (0, "picture"), "video": (1, "video"), "log": (2, "log")}
BY_TYPE = {number: kind for kind, (number, _) in KINDS.items()}


@dataclass
class Request:
    path: str            # decoded path, without the query
    query: dict          # first value of each query key, decoded
    raw: str             # the request target as sent
    time: float


@dataclass
class Fault:
    match: object                # a path (exact, decoded) or a callable(Request) -> bool
    status: int = None           # answer with this status (and `body`)
    body: bytes = None
    stall: float = 0.0           # seconds without a byte: before the headers, or after `stall_after` body bytes
    stall_after: int = None
    drop_after: int = None       # close the connection after this many body bytes (Content-Length says more)
    rate: float = None           # body bytes per second (sent in pieces of 64 KiB)
    times: int = None            # applies this many times, then is used up (None: always)
    used: int = 0

    def applies(self, request):
        if self.times is not None and self.used >= self.times:
            return False
        return self.match(request) if callable(self.match) else self.match == request.path


@dataclass
class _File:
    entry: dict
    content: bytes = b""


@dataclass
class _Store:
    files: dict = field(default_factory=lambda: {kind: [] for kind in KINDS})


class MediaServer:
    """`page_size`: entries per listing page (None: every entry on page 0). New photos made by
    `take_photo` go to the front of the listing (`photo_position="first"`) or its end ("last")."""

    def __init__(self, host="127.0.0.1", port=0, page_size=None, photo_position="first"):
        self.host = host
        self._want_port = port
        self.page_size = page_size
        self.photo_position = photo_position
        self.requests = []
        self.errors = []
        self._faults = []
        self._store = _Store()
        self._lock = threading.Lock()
        self._stopping = threading.Event()
        self._server = None
        self._thread = None
        self._photo_count = 0

    # --- life cycle ----------------------------------------------------------------------------

    def start(self):
        server = http.server.ThreadingHTTPServer((self.host, self._want_port), _Handler)
        server.daemon_threads = False  # handler threads are joined by server_close()
        server.block_on_close = True
        server.media = self
        self._server = server
        self._thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05},
                                        name="simdrone-media", daemon=True)
        self._thread.start()
        return self

    def stop(self):
        if self._server is None:
            return
        self._stopping.set()
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(5.0)
        self._server = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def port(self):
        return self._server.server_address[1]

    def network_overrides(self):
        return {"drone_ip": self.host, "http_port": self.port}

    # --- content -------------------------------------------------------------------------------

    def add(self, kind, name, content=b"", first=False, entry=None):
        """Stores a file; `entry` (a dict) overrides the listing entry's keys (None leaves a key out)."""
        number, folder = KINDS[kind]
        values = {"name": name, "path": f"/sdcard/{folder}/{name}",
                  "thumb_path": None if kind == "log" else f"/sdcard/{folder}/thumb/{name}",
                  "date": "2025-11-11 10:20:56", "size": f"{len(content) / 1e6:.2f}MB"}
        values.update(entry or {})
        values = {k: v for k, v in values.items() if v is not None}
        with self._lock:
            files = self._store.files[kind]
            f = _File(values, bytes(content))
            files.insert(0, f) if first else files.append(f)
        return values

    def remove(self, kind, name):
        """Takes a file away (as a deletion on the drone does); False when there is none."""
        with self._lock:
            files = self._store.files[kind]
            for i, f in enumerate(files):
                if f.entry.get("name") == name:
                    del files[i]
                    return True
        return False

    def names(self, kind):
        with self._lock:
            return [f.entry.get("name") for f in self._store.files[kind]]

    def content(self, kind, name):
        with self._lock:
            for f in self._store.files[kind]:
                if f.entry.get("name") == name:
                    return f.content
        raise KeyError(name)

    def take_photo(self, content=None):
        """A new photo, as the drone's camera makes one; returns its name."""
        with self._lock:
            self._photo_count += 1
            n = self._photo_count
        name = f"20251111_1020{n:02d}_1.jpg"
        self.add("photo", name, content if content is not None else b"JPEG" + bytes([n]) * 1000,
                 first=self.photo_position == "first")
        return name

    # --- faults and records ----------------------------------------------------------------------

    def fault(self, match, **options):
        """Adds a fault (see Fault); the latest added that applies wins. Returns it."""
        f = Fault(match, **options)
        with self._lock:
            self._faults.insert(0, f)
        return f

    def clear_faults(self):
        with self._lock:
            self._faults.clear()

    def paths(self):
        return [r.raw for r in self.requests]

    def _fault_for(self, request):
        with self._lock:
            for f in self._faults:
                if f.applies(request):
                    f.used += 1
                    return f
        return None

    # --- answers ---------------------------------------------------------------------------------

    def _answer(self, request):
        """(status, body) for a request without a fault."""
        import json
        q = request.query
        if request.path == "/http.cgi" and "media_type" in q:
            kind = BY_TYPE.get(_int(q["media_type"]))
            page = _int(q.get("page", "0"))
            if kind is None or page is None:
                return 400, b"bad request"
            with self._lock:
                entries = [dict(f.entry) for f in self._store.files[kind]]
            if self.page_size is not None:
                entries = entries[page * self.page_size:(page + 1) * self.page_size] if page >= 0 else []
            elif page != 0:
                entries = []
            return 200, json.dumps({"snaplist": entries, "page": page}).encode()
        if request.path == "/http.cgi" and "del_type" in q:
            kind = BY_TYPE.get(_int(q["del_type"]))
            if kind is not None and self.remove(kind, q.get("filename")):
                return 200, b'{"result": 0}'
            return 404, b'{"result": -1}'
        with self._lock:
            for files in self._store.files.values():
                for f in files:
                    if f.entry.get("path", "").replace("/sdcard", "") == request.path:
                        return 200, f.content
        return 404, b"not found"


def _int(text):
    try:
        return int(text)
    except (TypeError, ValueError):
        return None


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):  # quiet
        pass

    def do_GET(self):
        media = self.server.media
        try:
            parts = urllib.parse.urlsplit(self.path)
            query = {k: v[0] for k, v in urllib.parse.parse_qs(parts.query, keep_blank_values=True).items()}
            request = Request(urllib.parse.unquote(parts.path), query, self.path, time.monotonic())
            with media._lock:
                media.requests.append(request)
            fault = media._fault_for(request)
            if fault is not None and fault.status is not None:  # the request itself is not carried out
                status, body = fault.status, fault.body if fault.body is not None else b"error"
            else:
                status, body = media._answer(request)
            if fault is not None and fault.stall and fault.stall_after is None:
                if media._stopping.wait(fault.stall):
                    return
            self.send_response(status)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            cut = len(body)
            if fault is not None and fault.drop_after is not None:
                cut = min(cut, fault.drop_after)
            if fault is not None and fault.rate:
                for at in range(0, cut, 65536):
                    self.wfile.write(body[at:min(at + 65536, cut)])
                    self.wfile.flush()
                    if media._stopping.wait(min(65536, cut - at) / fault.rate):
                        return
            elif fault is not None and fault.stall and fault.stall_after is not None:
                self.wfile.write(body[:fault.stall_after])
                self.wfile.flush()
                if media._stopping.wait(fault.stall):
                    return
                self.wfile.write(body[fault.stall_after:cut])
            else:
                self.wfile.write(body[:cut])
            self.wfile.flush()
            if cut < len(body):
                self.close_connection = True
        except (BrokenPipeError, ConnectionResetError):
            pass
        except Exception as e:  # noqa: BLE001 - recorded for the test
            media.errors.append(repr(e))
