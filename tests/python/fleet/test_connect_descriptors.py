"""Connecting in a process short of file descriptors (RLIMIT_NOFILE lowered in a child program):
every connect is all or none. A drone whose link cannot be made is a failed connect saying why
(a fleet names it and disconnects the others), never a connected drone whose commands give a
result code for frames not sent; no descriptor is left behind by a failed connect."""
import json
import subprocess
import sys

import pytest

from child_python import BUFFERED_WITH_HELPERS, python_c

pytestmark = pytest.mark.timeout(240)

FAST = dict(stats_hz=20.0, plane_status_hz=20.0, flight_data_hz=50.0)

# The child: for each number of free descriptors in turn, one connect (a Velkiron, or a Fleet of
# every drone), then one take-off per connected drone; a line per try says what came of it.
CHILD = r"""
import json, os, resource, sys
import velkiron
from tarvik.config import DroneConfig, NetworkConfig
from child_python import say

networks, rooms = json.loads(sys.argv[1]), json.loads(sys.argv[2])
configs = [DroneConfig(network=NetworkConfig(**n)) for n in networks]
quiet = dict(enable_file_logging=False, enable_command_logging=False)
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
for room in rooms:
    before = len(os.listdir("/proc/self/fd"))
    resource.setrlimit(resource.RLIMIT_NOFILE, (before + room, hard))
    drones = []
    try:
        if len(configs) == 1:
            drones = [velkiron.Velkiron(config=configs[0], **quiet)]
            drones[0].connect()
        else:
            drones = list(velkiron.Fleet(configs, **quiet))
        outcome = {"room": room, "flew": [d.takeoff(100).name for d in drones]}
        for d in drones:
            d.land()
    except velkiron.DroneConnectionError as e:
        outcome = {"room": room, "refused": str(e), "connected": [d.is_connected for d in drones]}
    except Exception as e:
        outcome = {"room": room, "other": repr(e)}
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        for d in drones:
            d.disconnect()
    outcome["left"] = len(os.listdir("/proc/self/fd")) - before
    say("OUTCOME " + json.dumps(outcome))
"""


@pytest.mark.parametrize("n, rooms", [(1, range(0, 16)), (4, range(0, 44, 3))])
def test_a_connect_short_of_descriptors_is_all_or_none(make_sim_fleet, n, rooms):
    sims = make_sim_fleet(n, **FAST)
    networks = [d.network_overrides() for d in sims.drones]
    p = subprocess.run(python_c(CHILD, json.dumps(networks), json.dumps(list(rooms))), env=BUFFERED_WITH_HELPERS,
                       capture_output=True, text=True, timeout=200)
    outcomes = [json.loads(line.split(" ", 1)[1]) for line in p.stdout.splitlines() if line.startswith("OUTCOME ")]
    assert p.returncode == 0 and len(outcomes) == len(rooms), (p.returncode, p.stdout[-3000:], p.stderr[-3000:])
    refused = [o for o in outcomes if "refused" in o]
    for o in outcomes:
        assert "other" not in o, o
        assert o.get("flew", ["SUCCESS"] * n) == ["SUCCESS"] * n, o        # a connected drone flies
        assert not any(o.get("connected", [])), o                           # none left connected
        assert o["left"] <= 0, o                                            # nothing held after it
    assert refused and refused[-1]["room"] < outcomes[-1]["room"], outcomes  # both ends were met
    assert all("Too many open files" in o["refused"] for o in refused), refused
    if n > 1:
        assert all(o["refused"].startswith("Fleet: drone ") for o in refused), refused
