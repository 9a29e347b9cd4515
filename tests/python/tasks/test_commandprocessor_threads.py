"""Several threads encode commands at once, on both roads, while another rebuilds the shared
encoder (through refresh_runtime_config and apply_runtime_config): every frame is valid, and
within one encoder's life the sequence numbers run 1, 2, 3, ... with none shared or skipped."""

import threading
from collections import defaultdict

import pytest

import tarvik.orvo.commandprocessor as cp
import tarvik.orvo.config as rc
import tarvik.orvo.mavlink as mavlink
import tarvik.system.system as system
from cmdenc_helpers import build_cpp, build_py, fresh  # noqa: F401
from tarvik.config import DroneConfig, ProtocolConfig, get_config, resolve_config
from tarvik.system.command import SysCommand as S

pytestmark = pytest.mark.timeout(60)


def test_threads_encode_with_one_sequence_while_the_encoder_is_rebuilt(fresh):
    frames, errors = [], []
    lock = threading.Lock()
    done = threading.Event()
    start = threading.Barrier(5)

    def encode(n):
        road = build_py if n % 2 else build_cpp
        mine = []
        try:
            start.wait()
            for i in range(150):
                if i % 3 == 0:
                    mine.append(road(S.S_Fly_ColorRecog, {"Mode": i % 2}))
                else:
                    mine.append(road(S.S_Fly_Forward, {"plane_id": 1, "token": n, "distance": i}))
        except Exception as e:   # reported below
            errors.append(e)
        with lock:
            frames.extend(mine)

    def rebuild():
        start.wait()
        system_id = 10
        while not done.is_set() and system_id < 250:
            if system_id % 2:
                system.mavlink_system_id = system_id
                cp.refresh_runtime_config()
            else:
                rc.apply_runtime_config(resolve_config(DroneConfig(protocol=ProtocolConfig(mavlink_system_id=system_id))))
            system_id += 1
            done.wait(0.002)

    workers = [threading.Thread(target=encode, args=(n,)) for n in range(4)]
    refresher = threading.Thread(target=rebuild)
    for t in workers + [refresher]:
        t.start()
    for t in workers:
        t.join()
    done.set()
    refresher.join()
    rc.apply_runtime_config(get_config())

    assert errors == [] and len(frames) == 600
    decoder = mavlink.MAVLink(None)
    by_encoder = defaultdict(list)
    for f in frames:
        m = decoder.decode(bytearray(f))
        assert m.id in (208, 235)
        by_encoder[m.get_src_system()].append(m.get_seq())
    for system_id, seqs in by_encoder.items():
        assert sorted(seqs) == sorted(n % 256 for n in range(1, len(seqs) + 1)), system_id


def test_python_senders_on_the_shared_encoder_do_not_block_the_roads(fresh):
    """A thread that sends through the Python face of the shared encoder holds the codec while
    it needs the interpreter; the C++ road and the Python road must still get through."""
    done = threading.Event()
    sent = []

    def python_sender():
        while not done.is_set():
            mav = cp._mavlink
            mav.send(mav.colorrecog_encode(1, 0, 0, 0, 0))
            sent.append(1)

    def road(build):
        for i in range(200):
            build(S.S_Fly_Forward, {"plane_id": 1, "token": 1, "distance": i})

    sender = threading.Thread(target=python_sender)
    sender.start()
    roads = [threading.Thread(target=road, args=(b,)) for b in (build_cpp, build_py, build_cpp)]
    for t in roads:
        t.start()
    for t in roads:
        t.join()
    done.set()
    sender.join()
    assert cp._mavlink.total_packets_sent == 600 + len(sent)
