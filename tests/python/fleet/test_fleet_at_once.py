"""velkiron.Fleet acting on its members at once against simulated drones: connecting, landing and
disconnecting together, a stop that latches nothing (the next command flies), a clean-up that a
second Ctrl-C does not cut short, a drone listed twice, and the barrier of a formation."""
import _thread
import re
import threading
import time

import pytest

import velkiron
from tarvik.core.types import CommandResult, Direction
from tarvik.orvo.cmd_params import FormationCmd as Cmd

from facade_support import facade_class, fresh, workdir  # noqa: F401
from link_helpers import no_delay_of_connection_to
from taskcontroller_support import link_threads, protocol_values  # noqa: F401

pytestmark = pytest.mark.timeout(60)

FAST = dict(stats_hz=20.0, plane_status_hz=20.0, flight_data_hz=50.0)
QUIET = dict(enable_file_logging=False, enable_command_logging=False)


def test_eight_members_connect_and_land_in_about_one_members_time(make_sim_fleet, fresh, monkeypatch):
    sims = make_sim_fleet(8, **FAST)
    for d in sims:
        d.set_ack(int(Cmd.LAND), 255, delay=1.0)   # each landing takes a second
    began = {}

    def slow_connect(i):   # each connect takes half a second more
        began[i] = time.monotonic()
        time.sleep(0.5)
    facade_class(monkeypatch, connect=slow_connect)
    t0 = time.monotonic()
    fleet = velkiron.Fleet(sims.drone_configs(), **QUIET)
    connected = time.monotonic() - t0
    assert connected < 2.5, connected                       # one after the other: 4 s and more
    assert max(began.values()) - min(began.values()) < 0.4, began
    for d in sims:
        d.clear()
    t0 = time.monotonic()
    with fleet:
        pass
    left = time.monotonic() - t0
    assert left < 2.5, left                                 # one after the other: 8 s and more
    landed = [min(r.time for r in d.received("FORMATION_CMD") if r.cmd == Cmd.LAND) for d in sims]
    assert max(landed) - min(landed) < 0.5, landed
    assert not any(v.is_connected for v in fleet) and link_threads() == []


def test_leaving_the_block_after_an_error_lands_every_member_at_once(make_sim_fleet, fresh):
    sims = make_sim_fleet(4, **FAST)
    for d in sims:
        d.set_ack(int(Cmd.LAND), 255, delay=1.0)
    t0 = time.monotonic()
    with pytest.raises(ZeroDivisionError):
        with velkiron.Fleet(sims.drone_configs(), **QUIET) as fleet:
            for d in sims:
                d.clear()
            t0 = time.monotonic()
            1 / 0
    assert time.monotonic() - t0 < 3.5   # the four lands one after another would take 4 s
    landed = [min(r.time for r in d.received("FORMATION_CMD") if r.cmd == Cmd.LAND) for d in sims]
    assert max(landed) - min(landed) < 0.5, landed
    assert not any(v.is_connected for v in fleet)


@pytest.mark.parametrize("run", ["parallel", "sequential"])
def test_after_a_caught_member_error_every_members_next_command_flies(make_sim_fleet, fresh, run):
    sims = make_sim_fleet(3, **FAST)
    flown = {}

    def fly(index, drone):
        if index == 1:
            if run == "parallel":   # the others' loops are under way
                for d in (sims[0], sims[2]):
                    d.wait_for(lambda: any(r.x == 500 for r in d.received("MANUAL_CONTROL")), timeout=10)
            raise ValueError("no room to fly")
        if run == "sequential":
            flown[index] = drone.manual_fly(0.3, forward=0.5)
            return
        try:
            drone.manual_fly(20.0, forward=0.5)
        except velkiron.NotReady as e:   # stopped with the run: its later calls raise too
            with pytest.raises(velkiron.NotReady):
                drone.rotate(90)
            flown[index] = str(e)
            raise

    with velkiron.Fleet(sims.drone_configs(), **QUIET) as fleet:
        with pytest.raises(ExceptionGroup if run == "parallel" else ValueError):
            getattr(fleet, run)(fly)
        if run == "parallel":
            assert sorted(flown) == [0, 2] and all("drone 1 (127.0.0.3) failed" in why for why in flown.values())
            for d in sims:   # nothing more was sent in the run
                assert d.received("FORMATION_CMD") == [], d
        for d in sims:
            d.clear()
        for v in fleet:
            assert v.takeoff(100) is CommandResult.SUCCESS
            assert v.move(Direction.FORWARD, 50) is CommandResult.SUCCESS
            assert v.send_manual_control(0.3) is True
            assert v.manual_fly(0.2, right=0.2) is True
        for d in sims:
            cmds = [r.cmd for r in d.received("FORMATION_CMD")]
            assert Cmd.ONE_KEY_TAKEOFF in cmds and Cmd.FORWARD_BACK in cmds
            assert any(r.x == 300 for r in d.received("MANUAL_CONTROL"))
        fleet.stop()   # stops what moves, latches nothing either
        assert fleet[0].move(Direction.UP, 20) is CommandResult.SUCCESS


@pytest.mark.sim_drone(**FAST)
def test_a_refused_command_raises_saying_why(sim_drone, fresh):
    drone = velkiron.Velkiron(config=sim_drone.drone_config(), **QUIET)
    drone.connect("127.0.0.1")
    try:
        link = drone._server._taskcontroller
        link.stop_motion()   # the link's own stop for good, as its end makes it
        with pytest.raises(RuntimeError, match="left the drone still for good"):
            drone.takeoff(100)
        assert not [r for r in sim_drone.received("FORMATION_CMD") if r.cmd == Cmd.ONE_KEY_TAKEOFF]
        assert drone.land() is CommandResult.SUCCESS   # landing still goes out
    finally:
        drone.disconnect()


def test_a_second_ctrl_c_during_the_fleets_clean_up_leaves_no_link_connected(make_sim_fleet, fresh, monkeypatch,
                                                                            python_sigint):
    sims = make_sim_fleet(6, **FAST)

    def connect(i):
        if i == 4:
            time.sleep(0.3)   # the others are connected by then
            raise velkiron.DroneConnectionError("no answer", ip=sims[4].host)

    def disconnect(i):
        _thread.interrupt_main()   # Ctrl-C while the fleet disconnects what it had connected
        time.sleep(0.05)
    made = facade_class(monkeypatch, connect=connect, disconnect=disconnect)
    with pytest.raises(KeyboardInterrupt):
        velkiron.Fleet(sims.drone_configs(), **QUIET)
    assert len(made) == 6 and not any(v.is_connected for v in made)
    assert link_threads() == []


def test_ctrl_c_while_members_connect_disconnects_every_member(make_sim_fleet, fresh, monkeypatch, python_sigint):
    sims = make_sim_fleet(3, **FAST)

    def connect(i):
        if i == 2:
            _thread.interrupt_main()
            time.sleep(0.3)
    made = facade_class(monkeypatch, connect=connect)
    with pytest.raises(KeyboardInterrupt):
        velkiron.Fleet(sims.drone_configs(), **QUIET)
    assert not any(v.is_connected for v in made) and link_threads() == []


FACES = ["Fleet", "AsyncFleet"]


def refusal(face, configs):
    """The ValueError text a face gives for `configs` (made only: nothing may connect)."""
    with pytest.raises(ValueError) as caught:
        getattr(velkiron, face)(configs, **QUIET)
    return str(caught.value)


@pytest.mark.parametrize("face", FACES)
def test_the_same_drone_twice_is_refused_naming_both_positions(face, make_sim_fleet, fresh):
    sims = make_sim_fleet(2, **FAST)
    a, b = sims.drone_configs()
    assert re.search(r"drones 0 and 2 are the same drone \(127\.0\.0\.2", refusal(face, [a, b, a]))
    assert [d.connections_accepted for d in sims] == [0, 0]


@pytest.mark.parametrize("first, second", [("127.0.0.1", "localhost"), ("localhost", "LOCALHOST")])
def test_the_same_drone_spelled_differently_is_refused(first, second, fresh):
    """Two spellings of one address (the forms the link accepts and resolves alike) are one drone:
    refused before anything connects (nothing listens on these ports), by both faces alike."""
    from tarvik.config import DroneConfig, NetworkConfig

    def cfg(ip):
        return DroneConfig(network=NetworkConfig(drone_ip=ip, tcp_port=9, udp_command_port=9, udp_status_port=9))

    texts = {face: refusal(face, [cfg(first), cfg(second)]) for face in FACES}
    assert "drones 0 and 1 are the same drone" in texts["Fleet"]
    assert texts["AsyncFleet"] == texts["Fleet"]


def test_a_formation_steps_together_with_sync(make_sim_fleet, fresh):
    sims = make_sim_fleet(3, **FAST)
    for k, d in enumerate(sims):
        d.set_ack(None, 255, delay=0.1 * k)   # the members take their steps at their own pace
    began, ended = {}, {}

    def formation(index, drone):
        for step in range(3):
            began[index, step] = time.monotonic()
            assert drone.move(Direction.UP, 20) is CommandResult.SUCCESS
            ended[index, step] = time.monotonic()
            fleet.sync()
        return index

    with velkiron.Fleet(sims.drone_configs(), **QUIET) as fleet:
        assert fleet.parallel(formation) == [0, 1, 2]
        with pytest.raises(TypeError, match="functions Fleet.parallel runs"):
            fleet.sync()   # outside parallel there is nobody to wait for
    for step in range(2):
        last_end = max(ended[i, step] for i in range(3))
        assert all(began[i, step + 1] >= last_end for i in range(3)), (step, began, ended)


@pytest.mark.parametrize("how", ["fails", "finishes"])
def test_a_member_that_leaves_mid_formation_ends_the_others_wait_with_an_error(make_sim_fleet, fresh, how):
    sims = make_sim_fleet(3, **FAST)
    moved = threading.Semaphore(0)

    def formation(index, drone):
        drone.move(Direction.UP, 20)
        fleet.sync()
        if index == 1:
            # the others' second move done (however long a busy machine makes it), and they at sync()
            for _ in range(2):
                assert moved.acquire(timeout=20)
            time.sleep(0.2)
            if how == "fails":
                raise ValueError("motor too hot")
            return "done"
        drone.move(Direction.UP, 20)
        moved.release()
        fleet.sync()   # drone 1 never comes
        return "unreachable"

    with velkiron.Fleet(sims.drone_configs(), **QUIET) as fleet:
        t0 = time.monotonic()
        with pytest.raises(ExceptionGroup) as info:
            fleet.parallel(formation)
        assert time.monotonic() - t0 < 5
    errors = info.value.exceptions
    broken = [e for e in errors if isinstance(e, threading.BrokenBarrierError)]
    assert len(broken) == 2, [(type(e).__name__, str(e)) for e in errors]
    why = "drone 1 (127.0.0.3) failed: ValueError('motor too hot')" if how == "fails" else \
        "drone 1 (127.0.0.3) has finished its function without coming to sync()"
    assert all(why in str(e) for e in broken), [str(e) for e in broken]
    # Only a member that failed on its own counts; the others' barrier errors are its consequence.
    stopped = ": stopped because drone 1 (127.0.0.3) failed" if how == "fails" else ""
    assert sorted(n for e in broken for n in e.__notes__) == [f"in the fleet's drone 0 (127.0.0.2){stopped}",
                                                              f"in the fleet's drone 2 (127.0.0.4){stopped}"]
    assert len(errors) == (3 if how == "fails" else 2)
    if how == "fails":
        assert str(info.value).startswith("Fleet.parallel: 1 of 3 drones failed: drone 1 (127.0.0.3); "
                                          "drone 0 (127.0.0.2), drone 2 (127.0.0.4) stopped because it failed"), \
            str(info.value)
        assert isinstance(errors[0], ValueError)   # the cause first
    else:
        assert str(info.value).startswith("Fleet.parallel: 2 of 3 drones failed: drone 0 (127.0.0.2), "
                                          "drone 2 (127.0.0.4)"), str(info.value)


# (who hangs in the program's code at the second step, the timeouts each member gives there)
LATE = [
    ([2], [1.0, 1.0, 1.0]),            # one late member; all give the same time-out
    ([1, 2], [0.4, 30, 30]),           # two late; the shortest time-out breaks it for all
    ([0], [None, 1.0, None]),          # only some members give one
]


@pytest.mark.parametrize("late, timeouts", LATE)
def test_a_member_late_to_sync_breaks_the_barrier_for_all_naming_it(make_sim_fleet, fresh, late, timeouts):
    sims = make_sim_fleet(3, **FAST)
    released = threading.Event()
    ips = ["127.0.0.2", "127.0.0.3", "127.0.0.4"]
    waited = {}

    def formation(index, drone):
        drone.move(Direction.UP, 20)
        fleet.sync()                               # the step before: all come
        if index in late:
            released.wait(20)                      # a hang of the program's own code
            fleet.sync(timeout=timeouts[index])   # broken meanwhile: it stays so for this run
            return "unreachable"
        t0 = time.monotonic()
        try:
            fleet.sync(timeout=timeouts[index])
        finally:
            waited[index] = time.monotonic() - t0
            if len(waited) == 3 - len(late):
                released.set()
        return "unreachable"

    with velkiron.Fleet(sims.drone_configs(), **QUIET) as fleet:
        with pytest.raises(ExceptionGroup) as info:
            fleet.parallel(formation)
        assert released.is_set()
        # Nothing latched past the run: the next parallel meets at its sync() as ever.
        assert fleet.parallel(lambda i, d: fleet.sync(timeout=5) or i) == [0, 1, 2]
    errors = info.value.exceptions
    assert len(errors) == 3 and all(isinstance(e, threading.BrokenBarrierError) for e in errors)
    names = ", ".join(f"drone {i} ({ips[i]})" for i in late)
    limit = min(t for t in timeouts if t is not None)
    assert all(f"{names} did not come to sync() within {float(limit)} s" in str(e) for e in errors), \
        [str(e) for e in errors]
    assert max(waited.values()) < limit + 3, waited   # not held until the late member comes


def test_ctrl_c_ends_a_sync_wait_with_a_timeout(make_sim_fleet, fresh, python_sigint):
    sims = make_sim_fleet(3, **FAST)
    released = threading.Event()
    seen = {}

    def formation(index, drone):
        if index == 2:
            released.wait(20)                       # late: the others wait for it
            return "late"
        if index == 0:
            threading.Timer(0.3, _thread.interrupt_main).start()
        try:
            fleet.sync(timeout=30)
        except threading.BrokenBarrierError as e:
            seen[index] = str(e)
            raise
        finally:
            if index == 0:
                released.set()
        return "unreachable"

    with velkiron.Fleet(sims.drone_configs(), **QUIET) as fleet:
        t0 = time.monotonic()
        with pytest.raises(KeyboardInterrupt):
            fleet.parallel(formation)
        assert time.monotonic() - t0 < 5
    assert sorted(seen) == [0, 1] and all("the program was interrupted" in t for t in seen.values()), seen


@pytest.mark.parametrize("bad, refusal", [(-1, velkiron.InvalidParameter), (-0.5, velkiron.InvalidParameter),
                                          (float("nan"), velkiron.InvalidParameter), ("1", TypeError),
                                          ([1], TypeError)])
def test_a_sync_timeout_out_of_range_is_refused_naming_it(make_sim_fleet, fresh, bad, refusal):
    sims = make_sim_fleet(2, **FAST)

    def step(index, drone):
        if index == 0:
            fleet.sync(timeout=bad)
        return index

    with velkiron.Fleet(sims.drone_configs(), **QUIET) as fleet:
        with pytest.raises(ExceptionGroup) as info:
            fleet.parallel(step)
    (error,) = info.value.exceptions
    assert type(error) is refusal, repr(error)
    assert "timeout" in str(error) and "None or a number of seconds" in str(error), str(error)


def test_every_members_command_socket_sends_each_frame_at_once(make_sim_fleet, fresh):
    # TCP_NODELAY: with several threads commanding one drone, a command never waits for the
    # drone's TCP acknowledgement of the one before
    sims = make_sim_fleet(2, **FAST)
    with velkiron.Fleet(sims.drone_configs(), **QUIET):
        assert [no_delay_of_connection_to((d.host, d.tcp_port)) for d in sims] == [True, True]
