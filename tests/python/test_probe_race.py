import os, time, threading, socket, pytest
import velkiron
from facade_support import fresh, workdir  # noqa
from taskcontroller_support import protocol_values  # noqa
from link_helpers import os_threads
@pytest.mark.parametrize("r", range(3))
def test_p(r, make_sim_fleet, fresh):
    fleet = make_sim_fleet(1, stats_hz=20.0, plane_status_hz=20.0, flight_data_hz=50.0)
    d = fleet[0]
    v = velkiron.Velkiron(config=d.drone_config(), enable_file_logging=False, enable_command_logging=False)
    t0, f0 = os_threads(), len(os.listdir("/proc/self/fd"))
    errs = []
    def a():
        for _ in range(40):
            try: v.connect(d.host)
            except Exception as e: errs.append(("c", repr(e)))
    def b():
        for _ in range(40):
            try: v.disconnect(); time.sleep(0.005)
            except Exception as e: errs.append(("d", repr(e)))
    ts = [threading.Thread(target=a), threading.Thread(target=b)]
    [t.start() for t in ts]; [t.join(60) for t in ts]
    alive = [t.is_alive() for t in ts]
    srv = v._server
    st = (v.is_connected, getattr(srv, "_connect_status", None), getattr(srv, "_taskcontroller", None))
    v.disconnect()
    time.sleep(0.5)
    print("\nSTATE before last disconnect", st, "after", getattr(srv, "_connect_status", None), getattr(srv, "_taskcontroller", None))
    kinds = sorted(set(e[1][:80] for e in errs))
    print("\nALIVE", alive, "ERRS", len(errs), kinds[:5], "THR", t0, os_threads(), "FD", f0, len(os.listdir("/proc/self/fd")))
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("0.0.0.0", fleet.status_port))
