"""Ctrl-C while a task waits for its acknowledgement or holds its thread for the light effect:
KeyboardInterrupt within half a second, and the link's hub is left clean for the next task.
Each case runs in its own interpreter, which SIGINTs itself."""
import json
import os
import subprocess
import sys

import pytest

from child_python import HERE, python_c

pytestmark = pytest.mark.timeout(60)

SCRIPT = r'''
import json, os, signal, sys, threading, time
from child_python import sigint_after
from tarvik.orvo import taskprocessor as tp
from task_fakes import FakeLink, NEVER, OWN

case = sys.argv[1]
link = FakeLink(default=NEVER)
fired = []

params = {
    "takeoff": (tp.UserTask.S_Fly_Takeoff, {"plane_id": 1, "height": 100, "led": 0}),
    "light": (tp.UserTask.S_Fly_Lamplight, {"plane_id": 1, "r": 1, "g": 1, "b": 1, "mode": 1, "time": 30}),
}[case]
sigint_after(0.3, fired)
try:
    tp.TaskProcessorFactory.get_task_processor(link, *params).work()
    raise AssertionError("no KeyboardInterrupt")
except KeyboardInterrupt:
    latency = time.monotonic() - fired[0]
left = dict(link._event._slot_map)
link.default = ((0, OWN, 255),)
ok = tp.TaskProcessorFactory.get_task_processor(link, tp.UserTask.S_Fly_Touchdown, {"plane_id": 1, "led": 0}).work()
print(json.dumps({"latency": latency, "left": len(left), "next": ok}))
'''


@pytest.mark.parametrize("case", ["takeoff", "light"])
def test_ctrl_c_ends_a_task_wait(case):
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([here, HERE, os.environ.get("PYTHONPATH", "")]))
    out = subprocess.run(python_c(SCRIPT, case), capture_output=True, text=True, timeout=30,
                         env=env, cwd=here)
    assert out.returncode == 0, out.stderr
    report = json.loads(out.stdout.splitlines()[-1])
    assert report["latency"] < 0.5
    assert report["left"] == 0
    assert report["next"] is True
