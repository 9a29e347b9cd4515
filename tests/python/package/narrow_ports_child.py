"""Run in a private network namespace (unshare -n), as root there: the ephemeral port range is
narrowed to a few ports, some of them held on another local address as another program would,
and simulated drones are started (and the library connected to some) over and over. Each time
the drone's status port must be one the library can bind on the wildcard address.

    python narrow_ports_child.py <starts> <connects> <seconds>

Prints "starts=<n> unbindable=<n> connects=<n> failed=<n>" and exits 0; still running after
<seconds>, writes every thread's stack to standard error and exits 1.
"""

import faulthandler
import socket
import subprocess
import sys

from child_python import say
from simdrone import SimDrone

LOW, HIGH = 40000, 40007


def main():
    starts, connects = int(sys.argv[1]), int(sys.argv[2])
    faulthandler.dump_traceback_later(float(sys.argv[3]), exit=True)  # where a hang is
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    with open("/proc/sys/net/ipv4/ip_local_port_range", "w") as f:
        f.write(f"{LOW} {HIGH}")
    held = []
    for port in (LOW, LOW + 3, LOW + 6):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.3", port))
        held.append(s)

    unbindable = 0
    for _ in range(starts):
        with SimDrone() as drone:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:  # as the library binds it
                try:
                    s.bind(("0.0.0.0", drone.status_port))
                except OSError:
                    unbindable += 1

    failed = 0
    if connects:
        import velkiron
        from tarvik import _testing
        _testing.set_task_time_scale(0.2)
        for i in range(connects):
            # The drone listens outside the narrowed range: a closed listener's port stays bound
            # (TIME_WAIT) and no connect may take it, so five ports would soon leave the library's
            # TCP connection none (EADDRNOTAVAIL), which a real range never does.
            with SimDrone(tcp_port=41000 + i, stats_hz=20.0, flight_data_hz=50.0, plane_status_hz=20.0) as drone:
                v = velkiron.Velkiron(config=drone.drone_config(), enable_file_logging=False)
                try:
                    v.connect("127.0.0.1")
                except velkiron.DroneConnectionError as e:
                    failed += 1
                    print(e, file=sys.stderr)
                else:
                    v.disconnect()
    say(f"starts={starts} unbindable={unbindable} connects={connects} failed={failed}")


if __name__ == "__main__":
    main()
