"""Free ports for a program started later to open: outside the kernel's automatic range, so no
socket bound meanwhile anywhere on the machine (a sender's source port, a socket bound to port 0)
can take one before its program opens it; never the same one twice in this process, nor one that
another process of these tests holds. A port is held for the life of the process that chose it: a
drone's status port is free between the links that bind it, and a test run beside this one
that took it then would get the drone's telemetry (or keep the next link from binding it)."""
import fcntl
import os
import random
import socket
import tempfile
import time

_handed_out = set()
_pick = random.Random(os.getpid() ^ time.monotonic_ns())
_holds = None  # the file whose byte N this process locks while it holds port N


def _hold(port):
    """Takes port's byte of the shared lock file; False when another process holds it. The
    locks are the process's own (fcntl record locks): they go when it ends, and are not
    inherited by its children."""
    global _holds
    if _holds is None:
        path = os.path.join(tempfile.gettempdir(), "simdrone-ports.lock")
        fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o666)
        try:
            os.fchmod(fd, 0o666)  # shared by the users that run tests here
        except OSError:
            pass
        _holds = fd  # never closed: closing any descriptor of the file drops every lock on it
    try:
        fcntl.lockf(_holds, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, port)
    except OSError:
        return False
    return True


def _let_go(ports):
    for p in ports:
        fcntl.lockf(_holds, fcntl.LOCK_UN, 1, p)


def ephemeral_ports():
    """The range the kernel picks automatic ports from."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = map(int, f.read().split())
        return low, high
    except (OSError, ValueError):
        return 32768, 60999


def free_port(kind=socket.SOCK_DGRAM, count=1, host="0.0.0.0"):
    """The first of `count` consecutive free ports of socket type `kind` (the first even when
    there are two: an RTP port and its RTCP neighbour). The wildcard `host` sees a port held on
    any local address; 127.0.0.1 would not."""
    low, high = ephemeral_ports()
    ranges = [(r0, r1) for r0, r1 in ((20000, low - count), (high + 1, 65536 - count)) if r1 > r0]
    for _ in range(1000):
        port = _pick.randrange(*_pick.choice(ranges))
        if count == 2:
            port &= ~1
        ports = range(port, port + count)
        if any(p in _handed_out or low <= p <= high for p in ports):
            continue
        held = []
        for p in ports:
            if not _hold(p):
                break
            held.append(p)
        if len(held) < count:
            _let_go(held)
            continue
        socks = []
        try:
            for p in ports:
                s = socket.socket(socket.AF_INET, kind)
                socks.append(s)
                s.bind((host, p))
        except OSError:
            _let_go(held)
            continue
        finally:
            for s in socks:
                s.close()
        _handed_out.update(ports)
        return port
    raise RuntimeError(f"no {count} free port(s) outside the automatic range")
