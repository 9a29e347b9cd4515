"""Ctrl-C inside the control server's waits: connect, a vision query and manual flight end with
KeyboardInterrupt within half a second, and leave nothing behind (the link stopped after connect,
the zero frame sent and the mode restored after manual flight). Each case runs in its own
interpreter against its own simulated drone, and SIGINTs itself."""

import json
import os
import subprocess
import sys

import pytest

from child_python import python_c

pytestmark = pytest.mark.timeout(60)

SCRIPT = r'''
import json, os, signal, sys, threading, time
sys.path.insert(0, sys.argv[2])
from simdrone.drone import SimDrone
from tarvik.orvo.controlserver import Controlserver

case = sys.argv[1]
drone = SimDrone(stats_hz=20, plane_status_hz=20).start()
server = Controlserver(drone.drone_config())
report = {}
if case == "connect":
    drone.misbehave(silent=True)
else:
    assert server.connect(None, False)
    drone.set_vision_reply("CAMERA", enabled=False)
fired = []

def fire():
    time.sleep(0.4)
    fired.append(time.monotonic())
    os.kill(os.getpid(), signal.SIGINT)
threading.Thread(target=fire, daemon=True).start()
try:
    if case == "connect":
        server.connect(None, False)
    elif case == "vision":
        server.single_fly_AiIdentifies(3)
    else:
        server.manual_fly(30.0, forward=0.4)
    raise AssertionError("no KeyboardInterrupt")
except KeyboardInterrupt:
    report["latency"] = time.monotonic() - fired[0]
link = server._taskcontroller
if case == "connect":
    report["stopped"] = link._controller_status == 0 and server._connect_status == 0
    names = [open(f"/proc/self/task/{t}/comm").read().strip() for t in os.listdir("/proc/self/task")]
    # The line writer ("tarvik-lines") and its pipe calls are the process's, not the link's.
    report["link_threads"] = [n for n in names if n not in ("simdrone", "python3", "python", "tarvik-lines",
                                                            "tarvik-pipes")]
elif case == "manual":
    last = drone.wait_received("MANUAL_CONTROL", where=lambda r: r.msg.x == 0)[-1].msg
    report["zero_frame"] = (last.x, last.y, last.z, last.r)
    report["mode"] = server.get_app_mode()
else:
    report["next"] = server.set_yawrate(3)       # the link still works after the interrupted wait
server.disconnect()
drone.stop()
print(json.dumps(report))
'''


@pytest.mark.parametrize("case", ["connect", "vision", "manual"])
def test_ctrl_c_ends_a_wait_of_the_control_server(case):
    here = os.path.dirname(os.path.abspath(__file__))
    tools = os.path.join(here, "..", "..", "..", "tools")
    out = subprocess.run(python_c(SCRIPT, case, tools), capture_output=True, text=True, timeout=40,
                         cwd=here)
    assert out.returncode == 0, out.stderr
    report = json.loads(out.stdout.splitlines()[-1])
    assert report["latency"] < 0.5
    if case == "connect":
        assert report["stopped"] is True
        assert all(n.startswith(("pytest", "python")) or n == os.path.basename(sys.executable)[:15]
                   for n in report["link_threads"]), report["link_threads"]
    elif case == "manual":
        assert report["zero_frame"] == [0, 0, 0, 0] and report["mode"] == 2
    else:
        assert report["next"] is True
