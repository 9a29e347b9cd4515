"""The link controller base, the network controller and the factory, against loopback peers."""
import _thread
import gc
import socket
import threading
import time

import pytest
from link_helpers import (LOCAL, controllers, drain, eventually, no_delay_of_connection_to,  # noqa: F401
                          os_thread_ids, os_threads, tcp_server)

from tarvik.orvo.mavanalyzer import MavAnalyzer
from tarvik.system.buffer import Buffer
from tarvik.system.communicationcontroller import CommunicationController, ControllerType, RecvState
from tarvik.system.communicationcontrollerfactory import CommunicationControllerFactory, controller_list
from tarvik.system.network import ConStatus, TCPNetwork, UDPNetwork
from tarvik.system.networkcontroller import NetworkController
from tarvik.system.serialcontroller import SerialController, set_port_provider

import telemetry_support as tf

pytestmark = pytest.mark.timeout(30)


def read_buffer(buf, n):
    buf.set_timeout(5)
    return buf.get_data(n)


@pytest.fixture
def server(tcp_server):
    return tcp_server


@pytest.fixture
def controller(controllers):
    return lambda: controllers(NetworkController)


@pytest.fixture
def tcp_link(server, controller):
    """A connected TCP controller (time-out 1 s) and the server's end of its connection."""
    c = controller()
    assert c.connect(LOCAL, server.getsockname()[1], "Tcp", 1)
    peer, _ = server.accept()
    peer.settimeout(5)
    assert eventually(lambda: c._recv_state is RecvState.Start)
    yield c, peer
    peer.close()


class TestBase:
    def test_enumerations(self):
        assert [(m.name, m.value) for m in ControllerType] == [("NetworkController", 1), ("SerialController", 2)]
        assert [m.value for m in RecvState] == [1, 2, 3, 4, 5]
        assert [m.name for m in RecvState] == ["Uninit", "Start", "Stop", "Delete", "DeleteDone"]
        assert all(m != m.value for m in list(ControllerType) + list(RecvState))

    def test_base_does_nothing(self):
        c = CommunicationController()
        assert CommunicationController.controller_type is None
        for call in (lambda: c.connect(), lambda: c.connect(1), lambda: c.connect(1, "a", None), c.disconnect,
                     lambda: c.send_buf(b"x"), c._recv_thread, c.reset_timeout, c.change_controller_type):
            assert call() is None
        assert c._recv_state is RecvState.Uninit and len(c.get_buffer()) == 0

    @pytest.mark.parametrize("make", [NetworkController, SerialController, CommunicationController,
                                      lambda: CommunicationControllerFactory.get_controller(ControllerType.NetworkController)])
    def test_new_controller(self, make):
        c = make()
        assert c._recv_state is RecvState.Uninit
        assert isinstance(c.get_buffer(), Buffer) and c.get_buffer() is c.get_buffer() and len(c._buffer) == 0
        assert not c._write_lock.locked()
        with pytest.raises(AttributeError):
            c._thread

    def test_write_lock_is_a_lock(self):
        lock = NetworkController()._write_lock
        with lock:
            assert lock.locked() and not lock.acquire(False) and not lock.acquire(timeout=0.05)
        assert not lock.locked()
        with pytest.raises(RuntimeError):
            lock.release()


class TestFactory:
    def test_makes_a_new_controller_each_time(self):
        a = CommunicationControllerFactory.get_controller(ControllerType.NetworkController)
        b = CommunicationControllerFactory.get_controller(ControllerType.NetworkController)
        assert type(a) is NetworkController and type(b) is NetworkController and a is not b
        assert a.get_buffer() is not b.get_buffer() and a._write_lock is not b._write_lock
        assert type(CommunicationControllerFactory.get_controller(ControllerType.SerialController)) is SerialController

    @pytest.mark.parametrize("value", [1, 2, "NetworkController", None])
    def test_no_match(self, value):
        assert CommunicationControllerFactory.get_controller(value) is None

    def test_registry(self, monkeypatch):
        import tarvik.system.communicationcontrollerfactory as factory
        assert controller_list == [NetworkController, SerialController]
        assert NetworkController.controller_type is ControllerType.NetworkController
        assert SerialController.controller_type is ControllerType.SerialController
        monkeypatch.setattr(factory, "controller_list", [SerialController])
        assert CommunicationControllerFactory.get_controller(ControllerType.NetworkController) is None


class TestConnect:
    def test_a_tcp_link_sends_each_frame_at_once(self, tcp_link, server):
        # TCP_NODELAY: a frame is never held back behind the peer's acknowledgement of the last
        assert no_delay_of_connection_to((LOCAL, server.getsockname()[1])) is True

    def test_tcp_receives_in_order(self, capfd, tcp_link):
        c, peer = tcp_link
        assert (c._ip, c._port, c._timeout, c._protocol) == (LOCAL, c._port, 1, "Tcp")
        assert isinstance(c._network, TCPNetwork) and c._network._connect_status is ConStatus.CON
        assert c._thread.name == "NetworkRecvThread" and c._thread.daemon and c._thread.is_alive()
        buf = c.get_buffer()
        for i in range(20):
            peer.sendall(bytes([i]) * (100 + i))
        expected = b"".join(bytes([i]) * (100 + i) for i in range(20))
        assert read_buffer(buf, len(expected)) == expected
        assert "protocol222222 Tcp\n" in capfd.readouterr().out

    @pytest.mark.parametrize("ip, port", [(LOCAL, 1023), (LOCAL, 65536), ("127.0.0.256", 8400), (None, 8400)])
    def test_refused_address_or_port(self, controller, capfd, ip, port):
        c = controller()
        assert c.connect(ip, port, "Tcp") is False
        assert capfd.readouterr().out == "network init error: \n"
        assert c._network is None
        with pytest.raises(AttributeError):
            c._thread

    def test_unknown_transport(self, controller, capfd):
        c = controller()
        with pytest.raises(ValueError):
            c.connect(LOCAL, 8400, "tcp")
        assert capfd.readouterr().out == "protocol222222 tcp\n"
        assert c._network is None
        with pytest.raises(AttributeError):
            c._ip

    def test_refused_connection_changes_nothing(self, controller, server):
        port = server.getsockname()[1]
        server.close()
        c = controller()
        with pytest.raises(ConnectionRefusedError):
            c.connect(LOCAL, port, "Tcp")
        assert c._network is None and c._recv_state is RecvState.Uninit

    def test_connected_controller_refuses_a_second_connect(self, tcp_link, server):
        c, _ = tcp_link
        threads = os_threads()
        assert c.connect(LOCAL, server.getsockname()[1], "Tcp") is False
        assert os_threads() == threads

    def test_idle_link_reports_time_outs(self, controller, server, capfd):
        c = controller()
        assert c.connect(LOCAL, server.getsockname()[1], "Tcp", 0.1)
        conn, _ = server.accept()
        seen = []

        def two_reports():
            seen.append(capfd.readouterr().err)
            return "".join(seen).count("Receive data timeout: timed out\nrecv timeout: timed out\n") >= 2

        try:
            assert eventually(two_reports)
            assert c._thread.is_alive()
        finally:
            conn.close()

    def test_peer_closing_ends_receiving(self, tcp_link, capfd, server):
        c, peer = tcp_link
        peer.sendall(b"last")
        peer.close()
        assert eventually(lambda: not c._thread.is_alive())
        assert read_buffer(c.get_buffer(), 4) == b"last"
        assert "connection closed by peer\n" in capfd.readouterr().err
        # The link is gone with the peer: disconnected, and a connect works at once.
        assert c._network is None and c._recv_state is RecvState.DeleteDone
        assert c.connect(LOCAL, server.getsockname()[1], "Tcp")
        server.accept()[0].close()
        c.disconnect()
        c._join_threads()
        assert c._network is None and c._recv_state is RecvState.DeleteDone


class TestSend:
    def test_without_link(self, controller):
        c = controller()
        with c._write_lock:  # held elsewhere: a send that has nothing to send does not wait
            assert c.send_buf(b"abc") == -1
        assert c.send_buf(b"abc") == -1 and not c._write_lock.locked()

    def test_sends_and_counts(self, tcp_link, capfd):
        c, peer = tcp_link
        assert c.send_buf(None) == -1
        assert c.send_buf(b"\x01\x02") == 2
        assert c.send_buf([3, 4, 5]) == 3
        assert "buf88888: [3, 4, 5]\n" in capfd.readouterr().out
        got = b""
        while len(got) < 5:
            got += peer.recv(16)
        assert got == b"\x01\x02\x03\x04\x05"
        assert not c._write_lock.locked()

    def test_ctrl_c_ends_a_wait_for_the_lock(self, tcp_link, python_sigint):
        c, peer = tcp_link
        timer = threading.Timer(0.3, _thread.interrupt_main)
        with c._write_lock:
            timer.start()
            try:
                with pytest.raises(KeyboardInterrupt):
                    c.send_buf(b"waits")
            finally:
                timer.cancel()
        assert not c._write_lock.locked()
        assert c.send_buf(b"sent") == 4 and peer.recv(16) == b"sent"

    def test_failed_send_gives_the_lock_back(self, tcp_link):
        c, _ = tcp_link
        with pytest.raises(ValueError):
            c.send_buf([1, 300])
        assert not c._write_lock.locked()

    def test_concurrent_sends_never_interleave(self, tcp_link):
        c, peer = tcp_link
        block = 200_000
        senders = [threading.Thread(target=lambda k=k: [c.send_buf(bytes([k]) * block) for _ in range(3)])
                   for k in range(4)]
        reader, got = drain(peer, 12 * block)
        for s in senders:
            s.start()
        for s in senders:
            s.join(20)
        reader.join(20)
        assert len(got) == 12 * block
        for i in range(0, len(got), block):
            assert got[i:i + block] == bytes([got[i]]) * block


class TestResets:
    def test_without_link(self, controller):
        c = controller()
        assert c.reset_port(9000) is False and c.reset_ip(LOCAL) is False and c.reset_timeout(1) is False
        assert c._recv_state is RecvState.Uninit

    def test_refused_port(self, tcp_link, capfd):
        c, _ = tcp_link
        port = c._port
        assert c.reset_port(1000) is False
        assert "reset port error: \n" in capfd.readouterr().out
        assert c._port == port and c._recv_state is RecvState.Start

    def test_refused_ip(self, tcp_link, capfd):
        c, _ = tcp_link
        assert c.reset_ip("1.2.3") is False and c.reset_ip(7) is False
        assert capfd.readouterr().out.count("reset ip error: \n") == 2
        assert c._ip == LOCAL and c._recv_state is RecvState.Start

    def test_new_port_reconnects(self, tcp_link, controller):
        c, peer = tcp_link
        other = socket.socket()
        other.bind((LOCAL, 0))
        other.listen(1)
        other.settimeout(5)
        try:
            assert c.reset_port(other.getsockname()[1]) is True
            assert c._port == other.getsockname()[1] and c._recv_state is RecvState.Start
            assert peer.recv(16) == b""
            new_peer, _ = other.accept()
            new_peer.sendall(b"after reset")
            assert read_buffer(c.get_buffer(), 11) == b"after reset"
            new_peer.close()
        finally:
            other.close()

    def test_new_ip_reconnects(self, tcp_link, server):
        c, peer = tcp_link
        assert c.reset_ip(LOCAL) is True  # the same address: no reconnection
        assert c.reset_ip("127.000.000.001") is True  # another spelling: a new connection
        assert c._ip == "127.000.000.001" and peer.recv(16) == b""
        new_peer, _ = server.accept()
        new_peer.sendall(b"again")
        assert read_buffer(c.get_buffer(), 5) == b"again"
        new_peer.close()

    def test_failed_reconnection_resumes_receiving(self, tcp_link):
        c, _ = tcp_link
        probe = socket.socket()
        probe.bind((LOCAL, 0))
        closed_port = probe.getsockname()[1]
        probe.close()
        with pytest.raises(ConnectionRefusedError):
            c.reset_port(closed_port)
        assert c._recv_state is RecvState.Start and c._thread.is_alive()
        c.disconnect()
        c._join_threads()
        assert not c._thread.is_alive() and c._network is None

    @pytest.mark.parametrize("time_value", [0, -1, "1", None])
    def test_refused_timeout(self, tcp_link, time_value):
        c, _ = tcp_link
        assert c.reset_timeout(time_value) is None
        assert c._timeout == 1 and c._network._timeout == 1

    def test_timeout(self, tcp_link):
        c, _ = tcp_link
        assert c.reset_timeout(0.5) is True
        assert c._recv_state is RecvState.Start and c._network._timeout == 0.5 and c._timeout == 0.5


class TestDisconnect:
    def test_closes_after_receiving_ends(self, tcp_link, capfd):
        c, peer = tcp_link
        peer.sendall(b"unread")
        assert eventually(lambda: len(c.get_buffer()) == 6)
        c.disconnect()
        assert c._thread.name == "NetworkDisconnectThread"
        c._join_threads()
        assert c._network is None and len(c.get_buffer()) == 0
        assert c._recv_state is RecvState.DeleteDone
        assert peer.recv(16) == b""
        assert capfd.readouterr().err.count("communication disconnect\n") == 1
        assert c.send_buf(b"x") == -1 and c.reset_port(9000) is False and c.reset_timeout(1) is False

    def test_leaves_no_thread(self, controller, server):
        before = os_threads()
        c = controller()
        assert c.connect(LOCAL, server.getsockname()[1], "Tcp", None)
        peer, _ = server.accept()
        assert eventually(lambda: os_threads() == before + 1)  # the receive thread
        c.disconnect()
        c._join_threads()
        assert os_threads() == before
        peer.close()

    def test_is_prompt_with_a_long_time_out(self, controller, server):
        c = controller()
        assert c.connect(LOCAL, server.getsockname()[1], "Tcp", None)
        peer, _ = server.accept()  # kept open: a peer that hangs up ends the link by itself
        assert eventually(lambda: c._recv_state is RecvState.Start)
        start = time.monotonic()
        c.disconnect()
        c._join_threads()
        assert time.monotonic() - start < 5
        assert c._network is None
        peer.close()

    def test_without_receive_thread(self, controller, capfd):
        c = controller()
        c.disconnect()
        c.disconnect()
        c._join_threads()
        assert c._recv_state is RecvState.DeleteDone and not c._thread.is_alive()
        assert "communication disconnect\n" in capfd.readouterr().err

    def test_delete_is_not_lost(self, controller, server):
        c = controller()
        assert c.connect(LOCAL, server.getsockname()[1], "Tcp")
        c.disconnect()  # possibly before the receive thread's first step
        c.reset_timeout(0.5)  # a reset during the disconnect does not revive receiving
        c._join_threads()
        assert c._recv_state is RecvState.DeleteDone and c._network is None

    def test_connect_again(self, tcp_link, server):
        c, _ = tcp_link
        c.disconnect()
        assert c.connect(LOCAL, server.getsockname()[1], "Tcp")
        peer, _ = server.accept()
        peer.sendall(b"second")
        assert read_buffer(c.get_buffer(), 6) == b"second"
        peer.close()

    @pytest.mark.parametrize("partial", [30, 60])
    def test_a_reader_forgets_the_frame_cut_by_a_disconnect(self, tcp_link, server, partial):
        # The peer vanishes mid-frame; after the reconnect one whole frame comes out at once.
        c, peer = tcp_link
        big = tf.frame("STATUSTEXT", seq=2, severity=1, text=b"y" * 50)
        ack = tf.frame("FORMATION_CMD_ACK", seq=3, id=3, token=17)
        buf = c.get_buffer()
        reader = MavAnalyzer(buf)
        try:
            pending = tf.Blocked(reader)
            peer.sendall(big[:partial])
            assert eventually(lambda: len(buf) == partial)
            assert not pending.done.wait(0.05)
            c.disconnect()
            assert c.connect(LOCAL, server.getsockname()[1], "Tcp", 1)
            again, _ = server.accept()
            again.sendall(ack)
            assert bytes(pending.join(limit=2).get_msgbuf()) == ack
            again.close()
        finally:
            reader.stop_get_msg()

    def test_disposal_leaves_no_thread(self, server):
        before = os_thread_ids()
        c = NetworkController()
        assert c.connect(LOCAL, server.getsockname()[1], "Tcp")
        peer, _ = server.accept()
        peer.settimeout(5)
        assert eventually(lambda: c._recv_state is RecvState.Start)
        del c
        gc.collect()
        assert peer.recv(16) == b""
        assert eventually(lambda: os_thread_ids() <= before)
        peer.close()


class TestUdp:
    def test_peer_only_and_whole_datagrams(self, controller, capfd):
        peer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        peer.bind((LOCAL, 0))
        peer.settimeout(5)
        stranger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        stranger.bind((LOCAL, 0))
        try:
            c = controller()
            assert c.connect(LOCAL, peer.getsockname()[1], "Udp", 1, local_ip=LOCAL, local_port=0)
            assert isinstance(c._network, UDPNetwork)
            local = c._network._sock.getsockname()
            assert c.send_buf([9, 8]) == 2
            assert peer.recvfrom(16) == (b"\x09\x08", local)
            assert "buf99999: [9, 8]\n" in capfd.readouterr().out
            stranger.sendto(b"foreign", local)
            peer.sendto(b"z" * 60000, local)
            peer.sendto(b"tail", local)
            assert read_buffer(c.get_buffer(), 60004) == b"z" * 60000 + b"tail"
        finally:
            peer.close()
            stranger.close()

    def test_default_transport_is_udp(self, controller):
        c = controller()
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        probe.bind((LOCAL, 0))
        port = probe.getsockname()[1]
        probe.close()
        assert c.connect(LOCAL, port)
        assert c._protocol == "Udp" and c._timeout == 1


class TestPortList:
    def test_lists_serial_ports(self):
        set_port_provider(lambda: ["/dev/ttyUSB3", ("/dev/ttyACM0", "maker")])
        try:
            assert NetworkController.get_list() == ["COM1", "COM2"]
        finally:
            set_port_provider(None)
        set_port_provider(lambda: [])
        try:
            assert NetworkController.get_list() == []
        finally:
            set_port_provider(None)
