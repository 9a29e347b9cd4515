"""A multiprocessing job that ends with a flight under way: the child leaves through os._exit after
multiprocessing's finalizers ('fork', 'forkserver'), or through the interpreter's end ('spawn');
the library's ending runs in each, and the drone's last stick frame is neutral."""
import json
import subprocess
import sys

import pytest

from child_python import HERE
from test_lines_stalled import BUFFERED

pytestmark = pytest.mark.timeout(120)

PROGRAM = r"""
import json, multiprocessing, sys, threading, time

def job(network):
    import velkiron
    from tarvik.config import DroneConfig, NetworkConfig
    v = velkiron.Velkiron(config=DroneConfig(network=NetworkConfig(**network)), enable_file_logging=False,
                          enable_command_logging=False)
    v.connect("127.0.0.1")
    threading.Thread(target=lambda: v.manual_fly(30, forward=0.5), daemon=True).start()
    time.sleep(0.4)

if __name__ == "__main__":
    ctx = multiprocessing.get_context(sys.argv[1])
    p = ctx.Process(target=job, args=(json.loads(sys.argv[2]),))
    p.start()
    p.join(30)
    print("exitcode", p.exitcode, flush=True)
"""


@pytest.mark.parametrize("method", ["fork", "forkserver", "spawn"])
def test_a_job_that_ends_in_flight_leaves_the_drone_still(method, sim_drone, tmp_path):
    script = tmp_path / "jobs.py"
    script.write_text(PROGRAM)
    p = subprocess.run([sys.executable, str(script), method, json.dumps(sim_drone.network_overrides())],
                       cwd=HERE, capture_output=True, text=True, timeout=60,
                       env=dict(BUFFERED, PYTHONPATH=HERE + ":" + BUFFERED.get("PYTHONPATH", "")))
    assert p.returncode == 0 and "exitcode 0" in p.stdout, (p.stdout, p.stderr[-3000:])
    frames = [(f.msg.x, f.msg.y, f.msg.z, f.msg.r) for f in sim_drone.received("MANUAL_CONTROL")]
    assert any(f != (0, 0, 0, 0) for f in frames), "the job sent no moving frame"
    assert frames[-1] == (0, 0, 0, 0), frames[-5:]


ARMED = r"""
import json, multiprocessing, sys
from multiprocessing import util

def armed_around_connect(network):
    import velkiron
    from tarvik.config import DroneConfig, NetworkConfig
    v = velkiron.Velkiron(config=DroneConfig(network=NetworkConfig(**network)), enable_file_logging=False,
                          enable_command_logging=False)
    before = len(util._finalizer_registry)
    v.connect("127.0.0.1")
    after = len(util._finalizer_registry)
    v.disconnect()
    return after - before

def job(network, q):
    q.put(armed_around_connect(network))

if __name__ == "__main__":
    network = json.loads(sys.argv[1])
    ctx = multiprocessing.get_context("fork")
    q = ctx.Queue()
    p = ctx.Process(target=job, args=(network, q))
    p.start()
    in_child = q.get(timeout=30)
    p.join(30)
    print(json.dumps({"main": armed_around_connect(network), "child": in_child}))
"""


def test_the_ending_is_armed_in_a_child_only(sim_drone, tmp_path):
    """In the main process the atexit hook and the final stop end the links, after the program's
    own clean-up hooks: no finalizer of multiprocessing's is added there."""
    script = tmp_path / "armed.py"
    script.write_text(ARMED)
    p = subprocess.run([sys.executable, str(script), json.dumps(sim_drone.network_overrides())], cwd=HERE,
                       capture_output=True, text=True, timeout=60, env=BUFFERED)
    assert p.returncode == 0, p.stderr[-3000:]
    assert json.loads(p.stdout.splitlines()[-1]) == {"main": 0, "child": 1}
