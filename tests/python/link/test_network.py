"""Socket wrappers of the link controllers, against real sockets on 127.0.0.1."""
import _thread
import errno
import socket
import threading
import time

import numpy as np
import pytest
from link_helpers import LOCAL, drain, tcp_server  # noqa: F401

from tarvik.system import network
from tarvik.system.network import ConStatus, Network, Protocol, TCPNetwork, UDPNetwork

pytestmark = pytest.mark.timeout(30)


@pytest.fixture
def server(tcp_server):
    return tcp_server, tcp_server.getsockname()[1]


@pytest.fixture
def tcp(server):
    """A connected TCPNetwork and the server's end of the connection."""
    srv, port = server
    net = TCPNetwork(LOCAL, port)
    net.network_init()
    peer, _ = srv.accept()
    peer.settimeout(5)
    yield net, peer
    net.network_deinit()
    peer.close()


def udp_peer():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((LOCAL, 0))
    s.settimeout(5)
    return s


class TestArguments:
    @pytest.mark.parametrize("ip, port", [
        ("127.0.0.1", 1023), ("127.0.0.1", 65536), ("127.0.0.256", 5000), ("1.2.3", 5000),
        ("1.2.3.4.5", 5000), ("a.b.c.d", 5000), (2130706433, 5000), ("127.0.0.1\n", 5000),
        ("0127.0.0.1", 5000), ("127..0.1", 5000), ("127.0.0.1", "5000"), (" 127.0.0.1", 5000),
    ])
    @pytest.mark.parametrize("cls", [Network, TCPNetwork, UDPNetwork])
    def test_refused_without_message(self, cls, ip, port):
        with pytest.raises(ValueError) as err:
            cls(ip, port)
        assert err.value.args == ()

    @pytest.mark.parametrize("ip, port", [("127.0.0.1", 1024), ("127.0.0.1", 65535), ("010.001.000.099", 8400),
                                          ("255.255.255.255", 8400), ("0.0.0.0", 8400),
                                          ("127.0.0.1", np.int64(8400))])
    def test_accepted(self, ip, port):
        net = TCPNetwork(ip, port)
        net.set_recv_timeout(np.float32(0.5))
        assert net._timeout == 0.5
        assert (net._ip, net._port, net._protocol, net._connect_status) == (ip, port, Protocol.TCP, ConStatus.DISCON)
        assert net._sock is None

    def test_enumerations(self):
        assert [m.value for m in ConStatus] == [1, 2] and [m.value for m in Protocol] == [1, 2]
        assert ConStatus.CON != 2 and network.timeout is TimeoutError
        assert UDPNetwork(LOCAL, 5000)._protocol is Protocol.UDP and Network(LOCAL, 5000)._protocol is None


class TestUnopened:
    def test_nothing_to_touch(self):
        net = TCPNetwork(LOCAL, 5000)
        assert net.recv() is None
        net.network_deinit()
        net.set_recv_timeout(None)
        with pytest.raises(ValueError):
            net.set_recv_timeout("1")
        assert net._timeout is None
        net.set_recv_timeout(2)
        assert net._timeout == 2

    def test_resets_store_only(self):
        net = TCPNetwork(LOCAL, 5000)
        net.reset_ip(LOCAL)
        net.reset_port(5001)
        net.reset_ip("10.0.0.2")
        assert (net._ip, net._port, net._sock) == ("10.0.0.2", 5001, None)
        with pytest.raises(ValueError):
            net.reset_port(80)
        assert net._port == 5001

    def test_base_does_nothing(self):
        net = Network(LOCAL, 5000)
        assert net.network_init() is None and net.send(b"x") is None
        assert net._connect_status is ConStatus.DISCON and net._sock is None

    def test_negative_time_out_is_refused(self):
        net = TCPNetwork(LOCAL, 5000)
        with pytest.raises(ValueError):
            net.set_recv_timeout(-1)
        assert net._timeout is None


class TestTcp:
    def test_receive_in_order(self, tcp):
        net, peer = tcp
        assert net._connect_status is ConStatus.CON
        assert net._sock.getpeername() == peer.getsockname()
        peer.sendall(b"abc")
        assert net.recv(1024) == b"abc"
        peer.sendall(b"0123456789")
        assert net.recv(4) == b"0123"

    def test_time_out_prints_and_raises(self, tcp, capfd):
        net, peer = tcp
        net.set_recv_timeout(0.2)
        with pytest.raises(network.timeout):
            net.recv()
        assert capfd.readouterr().out == "Receive data timeout: timed out\n"
        assert net._connect_status is ConStatus.CON
        peer.sendall(b"late")
        assert net.recv() == b"late"

    def test_non_blocking(self, tcp, capfd):
        net, _ = tcp
        net.set_recv_timeout(0)
        with pytest.raises(BlockingIOError):
            net.recv()
        assert capfd.readouterr().out.startswith("Error receiving data: [Errno 11]")

    def test_send_list_and_bytes(self, tcp, capfd):
        net, peer = tcp
        assert net.send([1, 2, 255]) == 3
        assert capfd.readouterr().out == "buf88888: [1, 2, 255]\n"
        assert net.send(b"\x04\x05") == 2
        assert peer.recv(16) == b"\x01\x02\xff\x04\x05"
        with pytest.raises(ValueError):
            net.send([1, 256])
        assert capfd.readouterr().out == "buf88888: [1, 256]\n"

    def test_send_writes_every_byte(self, tcp):
        net, peer = tcp
        data = bytes(range(256)) * 40000  # far more than the socket buffers hold
        reader, got = drain(peer, len(data))
        assert net.send(data) == len(data)
        reader.join(20)
        assert bytes(got) == data

    def test_peer_close_reads_empty(self, tcp):
        net, peer = tcp
        peer.close()
        assert net.recv() == b""

    def test_deinit(self, tcp):
        net, peer = tcp
        net.network_deinit()
        assert net._connect_status is ConStatus.DISCON and net.recv() is None
        assert peer.recv(16) == b""  # the peer sees the close at once
        with pytest.raises(OSError) as err:
            net.send(b"x")
        assert err.value.errno == errno.EBADF
        net.network_deinit()

    def test_refused_connection(self, server):
        srv, port = server
        srv.close()
        net = TCPNetwork(LOCAL, port)
        with pytest.raises(ConnectionRefusedError):
            net.network_init()
        assert net._connect_status is ConStatus.DISCON

    def test_reset_port_reconnects(self, tcp, server):
        net, peer = tcp
        other = socket.socket()
        other.bind((LOCAL, 0))
        other.listen(1)
        other.settimeout(5)
        try:
            net.set_recv_timeout(0.5)
            net.reset_port(net._port)  # the same port: nothing happens
            net.reset_port(other.getsockname()[1])
            assert peer.recv(16) == b""
            new_peer, _ = other.accept()
            new_peer.sendall(b"new")
            assert net._connect_status is ConStatus.CON and net.recv() == b"new"
            assert net._timeout == 0.5
            # the new socket keeps the stored time-out
            with pytest.raises(network.timeout):
                net.recv()
            new_peer.close()
        finally:
            other.close()

    def test_deinit_wakes_a_blocked_receive(self, tcp):
        net, _ = tcp
        result = []

        def receive():
            try:
                net.recv()
            except OSError as e:
                result.append(e.errno)

        t = threading.Thread(target=receive)
        t.start()
        time.sleep(0.2)
        net.network_deinit()
        t.join(5)
        assert not t.is_alive() and result == [errno.EBADF]

    def test_ctrl_c_interrupts_a_receive(self, tcp, python_sigint):
        net, _ = tcp
        timer = threading.Timer(0.3, _thread.interrupt_main)
        timer.start()
        try:
            with pytest.raises(KeyboardInterrupt):
                net.recv()
        finally:
            timer.cancel()


class TestUdp:
    def test_talks_to_its_peer_only(self, capfd):
        peer, stranger = udp_peer(), udp_peer()
        net = UDPNetwork(LOCAL, peer.getsockname()[1], local_ip=LOCAL, local_port=0)
        try:
            net.network_init()
            assert capfd.readouterr().out == f"init\n{LOCAL} {peer.getsockname()[1]}\n"
            net.set_recv_timeout(0.5)
            local = net._sock.getsockname()
            assert net.send([7, 8]) == 2
            assert peer.recvfrom(16) == (b"\x07\x08", local)
            assert capfd.readouterr().out == "buf99999: [7, 8]\n"
            stranger.sendto(b"foreign", local)
            peer.sendto(b"x" * 60000, local)
            assert net.recv(65535) == b"x" * 60000
            with pytest.raises(network.timeout):
                net.recv()
        finally:
            net.network_deinit()
            peer.close()
            stranger.close()

    def test_binding_a_foreign_address_fails(self, capfd):
        net = UDPNetwork(LOCAL, 40000, local_ip="192.0.2.1", local_port=0)
        with pytest.raises(OSError) as err:
            net.network_init()
        assert err.value.errno == errno.EADDRNOTAVAIL
        assert capfd.readouterr().out == f"init\n{LOCAL} 40000\n"
        assert net._connect_status is ConStatus.DISCON

    def test_local_port_defaults_to_the_peer_port(self):
        probe = udp_peer()
        port = probe.getsockname()[1]
        probe.close()
        net = UDPNetwork(LOCAL, port)
        assert net._local_ip == "0.0.0.0" and net._local_port is None
        net.network_init()
        try:
            assert net._sock.getsockname()[1] == port
        finally:
            net.network_deinit()
