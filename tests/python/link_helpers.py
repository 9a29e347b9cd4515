"""Shared pieces of the link tests: a loopback TCP listener, controllers that are disconnected
and joined after each test, and small waits."""
import os
import socket
import threading
import time

import pytest

LOCAL = "127.0.0.1"


def eventually(pred, seconds=5.0):
    """Polls pred until it holds (True) or the time is up (False)."""
    end = time.monotonic() + seconds
    while not pred():
        if time.monotonic() > end:
            return False
        time.sleep(0.01)
    return True


def drain(peer, size):
    """Reads `peer` on a thread of its own until `size` bytes came or it closed; returns the
    started thread and the bytearray it fills."""
    got = bytearray()

    def read():
        while len(got) < size:
            chunk = peer.recv(1 << 16)
            if not chunk:
                return
            got.extend(chunk)
    reader = threading.Thread(target=read)
    reader.start()
    return reader, got


# Threads of the whole process, started once by whichever earlier test needed them (the line
# writer and its pipe calls, the stores' hand-back lanes): never a link's.
PROCESS_THREADS = ("tarvik-lines", "tarvik-pipes", "py-wake", "py-report")


def os_thread_ids():
    """The ids of this process's threads as the system lists them (C++ threads included), less
    the process-wide ones: a thread of an earlier test that ends meanwhile leaves it, so compare
    with `<=` (nothing new left), not by count."""
    ids = set()
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                name = f.read().strip()
        except OSError:
            continue   # ended meanwhile
        if name not in PROCESS_THREADS:
            ids.add(int(tid))
    return ids


def os_threads():
    """The threads of this process as the system counts them (C++ threads included), less the
    process-wide ones a test run may or may not have started before."""
    return len(os_thread_ids())


@pytest.fixture
def tcp_server():
    """A listening TCP socket on loopback (accept times out after 5 s)."""
    srv = socket.socket()
    srv.bind((LOCAL, 0))
    srv.listen(4)
    srv.settimeout(5)
    yield srv
    srv.close()


@pytest.fixture
def controllers():
    """make(cls) builds a controller; every one made is disconnected and joined afterwards."""
    made = []

    def make(cls):
        c = cls()
        made.append(c)
        return c

    yield make
    for c in made:
        c.disconnect()
        c._join_threads()


def no_delay_of_connection_to(peer):
    """TCP_NODELAY of this process's TCP socket connected to `peer` (host, port), read through a
    copy of its descriptor; None when no such socket is open."""
    for name in os.listdir("/proc/self/fd"):
        try:
            s = socket.socket(fileno=os.dup(int(name)))
        except OSError:
            continue
        with s:
            try:
                if s.type != socket.SOCK_STREAM or s.getpeername()[:2] != tuple(peer):
                    continue
            except OSError:
                continue
            return bool(s.getsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY))
    return None

