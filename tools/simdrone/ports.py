"""Free ports for a program started later to open: outside the kernel's automatic range, so no
socket bound meanwhile anywhere on the machine (a sender's source port, a socket bound to port 0)
can take one before its program opens it; never the same one twice in this process, nor one that
another process of these tests holds. A port is held for the life of the process that chose it: a
drone's status port is free between the links that bind it, and a test run beside this one
that took it then would get the drone's telemetry (or keep the next link from binding it), until
its chooser lets go of it (`release`): the test fixtures do once their test has ended, so a long
run's workers do not use up the ports between them."""
import bisect
import fcntl
import os
import random
import socket
import tempfile
import time

_handed_out = set()
_pick = random.Random(os.getpid() ^ time.monotonic_ns())
_holds = None  # the file whose byte N this process locks while it holds port N
# One lock file for every process on the machine, whatever its TMPDIR: a test that points TMPDIR
# at a folder of its own starts children (a bench, a program) that choose ports too.
LOCK_FILE = "/tmp/simdrone-ports.lock"


def _reseed_in_child():
    # A forked child would otherwise draw the same ports as its parent next (and be refused each).
    _pick.seed(os.getpid() ^ time.monotonic_ns())


os.register_at_fork(after_in_child=_reseed_in_child)


def _open_lock_file():
    for path in (LOCK_FILE, os.path.join(tempfile.gettempdir(), "simdrone-ports.lock")):
        try:
            # An existing file first: in a sticky folder O_CREAT may refuse another user's file.
            return os.open(path, os.O_RDWR)
        except FileNotFoundError:
            pass
        except OSError:
            continue
        try:
            fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o666)
        except OSError:
            continue
        try:
            os.fchmod(fd, 0o666)  # shared by the users that run tests here
        except OSError:
            pass
        return fd
    raise RuntimeError(f"cannot open the ports' lock file {LOCK_FILE}")


def _hold(port):
    """Takes port's byte of the shared lock file; False when another process holds it. The
    locks are the process's own (fcntl record locks): they go when it ends, and are not
    inherited by its children."""
    global _holds
    if _holds is None:
        _holds = _open_lock_file()  # never closed: closing any descriptor of the file drops every lock on it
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


def bound_ports(kind):
    """The local ports of every socket of type `kind` in this network namespace (IPv4 and IPv6),
    from the kernel's tables; None when they cannot be read."""
    name = "udp" if kind == socket.SOCK_DGRAM else "tcp"
    found, read = set(), False
    for table in (f"/proc/net/{name}", f"/proc/net/{name}6"):
        try:
            with open(table) as f:
                next(f)
                found.update(int(line.split()[1].rsplit(":", 1)[1], 16) for line in f)
            read = True
        except (OSError, StopIteration, IndexError, ValueError):
            pass
    return found if read else None


def _bindable(ports, kind, host):
    """Whether no socket holds `ports` on any address: read from the kernel's tables, binding on
    `host` only where they cannot be read. A probe socket bound for a moment would be copied into
    a child that another thread forks just then, and hold the port until the child's exec, when
    the program the port was chosen for may be binding it."""
    bound = bound_ports(kind)
    if bound is not None:
        return not bound.intersection(ports)
    socks = []
    try:
        for p in ports:
            s = socket.socket(socket.AF_INET, kind)
            socks.append(s)
            s.bind((host, p))
    except OSError:
        return False
    finally:
        for s in socks:
            s.close()
    return True


def free_port(kind=socket.SOCK_DGRAM, count=1, host="0.0.0.0"):
    """The first of `count` consecutive free ports of socket type `kind` (the first even when
    there are two: an RTP port and its RTCP neighbour). The wildcard `host` sees a port held on
    any local address; 127.0.0.1 would not."""
    low, high = ephemeral_ports()
    ranges = [(r0, r1) for r0, r1 in ((20000, low - count), (high + 1, 65536 - count)) if r1 > r0]
    # Every candidate once, from a random one on: a process that has handed out thousands (they
    # are held for its life) still finds the ones left, where random draws alone may miss them.
    step = 2 if count == 2 else 1
    starts = [p for r0, r1 in ranges for p in range(r0 + (r0 % step), r1, step)]
    drawn = _pick.randrange(*_pick.choice(ranges))
    first = bisect.bisect_left(starts, drawn - drawn % step)
    for port in starts[first:] + starts[:first]:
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
        if not _bindable(ports, kind, host):
            _let_go(held)
            continue
        _handed_out.update(ports)
        return port
    raise RuntimeError(f"no {count} free port(s) outside the automatic range")


def release(port, count=1):
    """Lets go of `count` ports from `port` on that this process's free_port handed out: they may be
    handed out again, here or to another process."""
    ports = [p for p in range(port, port + count) if p in _handed_out]
    _handed_out.difference_update(ports)
    _let_go(ports)
