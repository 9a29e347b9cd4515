"""Shared pieces of the TaskController tests: links built against a simulated drone and always stopped,
the device-protocol values put back after each test, and the link's threads as the OS lists them."""

import os
import socket

import pytest

from wait_support import wait_until  # noqa: F401  (the tests import it from here too)

# The OS keeps the first 15 bytes of a thread's name.
LINK_THREAD_NAMES = {"UDP_RECIVE_THRE", "TCP_SERVER_THRE", "UDP_BROADCAST_T", "tcp_msg_anlyzer", "udp_msg_anlyzer",
                     "link-task"}


def os_thread_names():
    names = []
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                names.append(f.read().strip())
        except OSError:
            pass  # the thread ended meanwhile
    return names


def link_threads():
    return sorted(n for n in os_thread_names() if n in LINK_THREAD_NAMES)


_HELD_CLOSED = []


def closed_tcp_port():
    """A loopback TCP port with nobody listening (connects are refused): bound by a socket that
    never listens and is held to the worker's end, so no other program's listener gets the number
    meanwhile."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    _HELD_CLOSED.append(s)
    return s.getsockname()[1]


@pytest.fixture
def protocol_values():
    """tarvik.orvo.config's values, put back after the test."""
    import tarvik.orvo.config as rc
    saved = {name: getattr(rc, name) for name in ("command_protocol", "bind_client", "drone_id")}
    yield rc
    for name, value in saved.items():
        setattr(rc, name, value)


@pytest.fixture
def make_link(protocol_values, tmp_path):
    """make_link(drone_or_config, server_ip="127.0.0.1", **kwargs): a TaskController, stopped after the test."""
    from tarvik.system.taskcontroller import TaskController
    links = []

    def make(target=None, server_ip="127.0.0.1", **kwargs):
        config = target.drone_config() if hasattr(target, "drone_config") else target
        kwargs.setdefault("enable_file_logging", False)
        kwargs.setdefault("log_dir", str(tmp_path / "logs"))
        link = TaskController(server_ip, config, **kwargs)
        links.append(link)
        return link
    yield make
    for link in links:
        link.stop_all_task()


def connect(make_link, target, **kwargs):
    """A link to the drone (or configuration) once its TCP connection is up and, for a simulated
    drone, accepted by it (a hang-up asked for before that would find nothing to close)."""
    accepted = getattr(target, "connections_accepted", None)
    link = make_link(target, **kwargs)
    assert wait_until(lambda: link.server_socket is not None)
    if accepted is not None:
        assert wait_until(lambda: target.connections_accepted > accepted)
    return link


@pytest.fixture
def connected(sim_drone, make_link):
    """A link connected to the simulated drone over TCP."""
    return connect(make_link, sim_drone)
