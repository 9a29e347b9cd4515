"""The serial controller over pseudo-terminal pairs, listed through an injected port provider."""
import os
import threading
import time

import pytest
from link_helpers import controllers, eventually  # noqa: F401

from tarvik.system.communicationcontroller import RecvState
from tarvik.system.serialcontroller import SerialController, list_ports, set_port_provider

pytestmark = pytest.mark.timeout(30)


def read_master(fd, n, seconds=5.0):
    """n bytes from a pseudo-terminal's master side."""
    os.set_blocking(fd, False)
    got = bytearray()
    end = time.monotonic() + seconds
    while len(got) < n and time.monotonic() < end:
        try:
            got.extend(os.read(fd, n - len(got)))
        except BlockingIOError:
            time.sleep(0.005)
    return bytes(got)


class Ptys:
    """Pseudo-terminal pairs: the controller opens the terminal side by its path, the test talks
    through the master side."""

    def __init__(self, folder):
        self.folder = folder
        self.pairs = []
        self.listed = []
        self.calls = 0

    def add(self, manufacturer=None):
        master, slave = os.openpty()
        # Listed under a name of the test's own, in the order made: the system's numbers are
        # reused as other processes close theirs, so a later terminal may sort first.
        path = os.path.join(self.folder, f"tty{len(self.pairs):03d}")
        os.symlink(os.ttyname(slave), path)
        os.close(slave)
        self.pairs.append((master, path))
        self.listed.append((path, manufacturer))
        return master, path

    def provider(self):
        self.calls += 1
        return list(self.listed)

    def close(self):
        for master, _ in self.pairs:
            try:
                os.close(master)
            except OSError:
                pass


@pytest.fixture
def ptys(tmp_path):
    p = Ptys(str(tmp_path))
    set_port_provider(p.provider)
    yield p
    set_port_provider(None)
    p.close()


@pytest.fixture
def controller(controllers):
    return lambda: controllers(SerialController)


@pytest.fixture
def link(ptys, controller):
    """A connected controller on COM1 and the master side of its pseudo-terminal."""
    master, _ = ptys.add("Silicon Labs")
    c = controller()
    assert c.connect(1)
    assert eventually(lambda: c._recv_state is RecvState.Start)
    return c, master


class TestListing:
    def test_names_and_paths(self, ptys):
        ptys.listed = [("/dev/ttyUSB1", "Silicon Labs"), ("/dev/ttyACM0", None), ("/dev/pts/9", None)]
        assert list_ports() == [("COM1", "/dev/ttyACM0", None), ("COM2", "/dev/ttyUSB1", "Silicon Labs"),
                                ("COM3", "/dev/pts/9", None)]
        assert SerialController.get_list() == ["COM1", "COM2", "COM3"]

    def test_empty(self, ptys):
        assert SerialController.get_list() == []

    def test_system_list_is_a_list_of_com_names(self):
        names = SerialController.get_list()
        assert all(n.startswith("COM") for n in names)


class TestConnect:
    def test_by_number(self, link):
        c, _ = link
        assert (c._port, c._baudrate, c._timeout) == (1, 921600, 2)
        assert c._serial.port == "COM1" and c._serial.is_open and c._serial.baudrate == 921600
        assert c._thread.name == "SerialRecvThread" and c._thread.daemon and c._thread.is_alive()

    @pytest.mark.parametrize("port", [3, "COM1", 1.0, None])
    def test_not_listed(self, ptys, controller, port):
        ptys.add()
        c = controller()
        assert c.connect(port) is False
        assert c._serial is None
        with pytest.raises(AttributeError):
            c._port

    @pytest.mark.parametrize("baudrate, timeout, ok", [
        (1500000, 2, False), (1499999, 2, True), (0, 2, False), (-9600, 2, False), (921600.0, 2, False),
        (9600, 0, False), (9600, 0.5, True), (9600, "2", False), (9600, -1, False),
    ])
    def test_argument_tests(self, ptys, controller, baudrate, timeout, ok):
        ptys.add()
        c = controller()
        assert c.connect(1, baudrate, timeout) is ok
        assert (c._serial is not None) is ok

    def test_refuses_a_second_connect(self, link, ptys):
        c, _ = link
        ptys.add()
        assert c.connect(2) is False
        assert c._serial.port == "COM1"

    def test_by_manufacturer(self, ptys, controller):
        for i in range(11):
            ptys.listed.append((f"/dev/fake/a{i:02d}", "Someone Else"))
        master, path = ptys.add("Silicon Labs")
        c = controller()
        assert c.connect_by_port_name()
        assert c._port == 12 and c._serial.path == path
        os.write(master, b"hi")
        assert eventually(lambda: len(c.get_buffer()) == 2)

    def test_first_listed_match_wins(self, ptys, controller):
        _, first = ptys.add("Silicon Laboratories")
        ptys.add("Silicon Labs")
        c = controller()
        assert c.connect_by_port_name()
        assert c._serial.path == first and c._port == 1

    @pytest.mark.parametrize("maker", ["Silicon Labs Inc.", "silicon labs", None])
    def test_exact_match_only(self, ptys, controller, maker):
        ptys.add(maker)
        assert controller().connect_by_port_name() is False

    def test_names_given(self, ptys, controller):
        ptys.add("FTDI")
        c = controller()
        assert c.connect_by_port_name(["Prolific", "FTDI"], 115200, 0.5)
        assert (c._baudrate, c._timeout) == (115200, 0.5)

    def test_bad_rate_lists_nothing(self, ptys, controller):
        ptys.add("Silicon Labs")
        assert controller().connect_by_port_name(baudrate=1500000) is False
        assert ptys.calls == 0

    def test_device_that_cannot_be_opened(self, ptys, controller):
        ptys.listed.append(("/nonexistent/ttyUSB0", "Silicon Labs"))
        c = controller()
        with pytest.raises(FileNotFoundError):
            c.connect(1)
        assert c._serial is None
        with pytest.raises(AttributeError):
            c._port


class TestTraffic:
    def test_bytes_both_ways(self, link):
        c, master = link
        os.write(master, bytes(range(256)))
        c.get_buffer().set_timeout(5)
        assert c.get_buffer().get_data(256) == bytes(range(256))
        assert c.send_buf(b"\x00\x01\xfe\xff") == 4
        assert c.send_buf([7, 8]) == 2
        assert read_master(master, 6) == b"\x00\x01\xfe\xff\x07\x08"

    def test_send_without_port(self, controller):
        c = controller()
        with c._write_lock:
            assert c.send_buf(b"x") == -1
        assert not c._write_lock.locked()

    def test_concurrent_sends_never_interleave(self, link):
        c, master = link
        block = 20000
        senders = [threading.Thread(target=lambda k=k: [c.send_buf(bytes([65 + k]) * block) for _ in range(3)])
                   for k in range(3)]
        for s in senders:
            s.start()
        got = read_master(master, 9 * block, seconds=20)
        for s in senders:
            s.join(10)
        assert len(got) == 9 * block
        for i in range(0, len(got), block):
            assert got[i:i + block] == bytes([got[i]]) * block


class TestResets:
    def test_without_port(self, controller):
        c = controller()
        assert c.reset_port(1) is False and c.reset_baudrate(9600) is False and c.reset_timeout(1) is False
        assert c._recv_state is RecvState.Uninit

    @pytest.mark.parametrize("baudrate, applied", [(1500000, False), (1499999, True), (0, False), (-1, False),
                                                   (9600.0, False)])
    def test_baudrate(self, link, baudrate, applied):
        c, _ = link
        assert c.reset_baudrate(baudrate) is applied
        expected = baudrate if applied else 921600
        assert c._baudrate == expected and c._serial.baudrate == expected
        assert c._recv_state is RecvState.Start

    @pytest.mark.parametrize("time_value, applied", [(0.5, True), (7, True), (0, False), (-1, False), ("1", False)])
    def test_timeout(self, link, time_value, applied):
        c, _ = link
        assert c.reset_timeout(time_value) is applied
        assert c._timeout == (time_value if applied else 2) and c._serial.timeout == c._timeout

    def test_port(self, link, ptys):
        c, _ = link
        master2, path2 = ptys.add()
        calls = ptys.calls
        assert c.reset_port("2") is False and ptys.calls == calls + 1  # the list is asked all the same
        assert c.reset_port(5) is False
        assert c.reset_port(2) is True
        assert c._port == 2 and c._serial.port == "COM2" and c._serial.path == path2
        assert c._recv_state is RecvState.Start
        os.write(master2, b"second")
        c.get_buffer().set_timeout(5)
        assert c.get_buffer().get_data(6) == b"second"
        assert c.send_buf(b"out") == 3 and read_master(master2, 3) == b"out"

    def test_failed_reset_restores_receiving(self, link, ptys):
        c, master = link
        ptys.listed.append((os.path.join(ptys.folder, "tty999"), None))  # listed after the open one, not there
        with pytest.raises(FileNotFoundError):
            c.reset_port(2)
        assert c._port == 1 and c._serial.port == "COM1" and c._recv_state is RecvState.Start
        os.write(master, b"still")
        c.get_buffer().set_timeout(5)
        assert c.get_buffer().get_data(5) == b"still"


class TestDisconnect:
    def test_closes_after_receiving_ends(self, link, capfd):
        c, master = link
        os.write(master, b"unread")
        assert eventually(lambda: len(c.get_buffer()) == 6)
        port = c._serial
        c.disconnect()
        assert c._thread.name == "SerialDisconnectThread"
        c._join_threads()
        assert c._serial is None and not port.is_open and len(c.get_buffer()) == 0
        assert c._recv_state is RecvState.DeleteDone
        assert capfd.readouterr().err.count("communication disconnect\n") == 1
        assert c.send_buf(b"x") == -1 and c.reset_baudrate(9600) is False

    def test_hang_up_then_disconnect(self, link):
        c, master = link
        os.close(master)
        time.sleep(0.3)
        c.disconnect()
        c._join_threads()
        assert c._serial is None and c._recv_state is RecvState.DeleteDone

    def test_connect_again(self, link):
        c, _ = link
        c.disconnect()
        assert c.connect(1)
        assert c._thread.name == "SerialRecvThread" and c._thread.is_alive()
