"""Free ports for a program started later to open: outside the kernel's automatic range, so no
socket bound meanwhile anywhere on the machine (a sender's source port, a socket bound to port 0)
can take one before its program opens it; never the same one twice in this process."""
import os
import random
import socket
import time

_handed_out = set()
_pick = random.Random(os.getpid() ^ time.monotonic_ns())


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
        socks = []
        try:
            for p in ports:
                s = socket.socket(socket.AF_INET, kind)
                socks.append(s)
                s.bind((host, p))
        except OSError:
            continue
        finally:
            for s in socks:
                s.close()
        _handed_out.update(ports)
        return port
    raise RuntimeError(f"no {count} free port(s) outside the automatic range")
