"""The process-wide data center: one object, the store, queries, deletions, dump, views."""
import threading
import time
import types

import pytest

import velkiron
from tarvik.core.models import FlightData, Obstacles, Orientation, Vector3
from tarvik.system.datacenter import DataCenter, Device, PlaneType, SysType, UwbType

import telemetry_support as tf
from telemetry_support import dc  # noqa: F401  (fixture)


def test_one_object_from_every_side():
    import tarvik.orvo.commandprocessor as cp
    import tarvik.orvo.stateprocessor as sp

    first = DataCenter()
    assert DataCenter() is first
    assert sp._datacenter is first and cp._data_center is first
    assert DataCenter._DataCenter__instance is first
    assert velkiron._tarvik_datacenter() is first
    assert first._flag == 0


def test_second_construction_keeps_the_data(dc):
    value = object()
    dc.set_data("Plane", "heartbeat", value)
    assert DataCenter().get_data("Plane", "heartbeat") is value


@pytest.mark.parametrize("enum, members", [
    (Device, "Uwb Plane Sys"),
    (PlaneType, "Height Yaw PlaneX PlaneY PlaneZ TimeToken AuxToken Battery RangeSafe TakeoffAllow LocationSensor "
                "DanceX DanceY DanceZ RealDanceMD5 DanceName Time Rgb_status Socket Address"),
    (UwbType, "DemarcateState Station0_X Station0_Y Station0_Z Station1_X Station1_Y Station1_Z Station2_X "
              "Station2_Y Station2_Z Station3_X Station3_Y Station3_Z"),
    (SysType, "Delta_T TimeToken AuxToken DanceMD5 AuxSetupYaw"),
], ids=lambda e: getattr(e, "__name__", ""))
def test_enumerations(enum, members):
    names = members.split()
    assert [m.name for m in enum] == names
    assert [m.value for m in enum] == list(range(1, len(names) + 1))
    assert enum(1) != 1 and enum(1) != names[0]  # a member equals only itself
    assert enum.__module__ == "tarvik.system.datacenter"


def test_set_and_get(dc):
    hb = tf.message("REPORT_STATS", drone_status=2)
    assert dc.get_data("Plane", "flight_data") is None
    dc.set_data("Plane", "heartbeat", hb)
    assert dc.get_data("Plane", "heartbeat") is hb
    assert dc.get_data("Plane", "flight_data") is None
    assert dc.get_data("Plane", "heartbeat", 1) is None
    other = tf.message("REPORT_FLIGHT_DATA")
    dc.set_data("Plane", "flight_data", other)
    newer = tf.message("REPORT_STATS", drone_status=3)
    dc.set_data("Plane", "heartbeat", newer)
    assert dc.get_data("Plane", "heartbeat") is newer
    assert dc.get_data("Plane", "flight_data") is other
    assert hb.drone_status == 2  # a reader's earlier value stays whole


def test_keys_match_by_type_and_value(dc):
    dc.set_data("Plane", "x", 1, 1)
    assert dc.get_data("Plane", "x") is None
    assert dc.get_data("Plane", "x", 1) == 1
    dc.set_data(Device.Plane, PlaneType.Yaw, "enum")
    assert dc.get_data("Plane", PlaneType.Yaw) is None
    assert dc.get_data(Device.Plane, "Yaw") is None
    assert dc.get_data(Device.Plane, PlaneType.Yaw) == "enum"
    dc.set_data(("a", 1), "k", "tuple")
    assert dc.get_data(("a", 1), "k") == "tuple"  # an equal key, not the same object
    dc.set_data("Plane", "x", "by float", 2.0)
    assert dc.get_data("Plane", "x", 2) == "by float"
    with pytest.raises(TypeError):
        dc.set_data([], "k", 1)


def test_stored_none_reads_as_absent(dc):
    dc.set_data("Plane", "heartbeat", None)
    assert dc.get_data("Plane", "heartbeat") is None
    assert dc.datatype_exist("Plane", 0, "heartbeat")


def test_empty_datacenter(dc):
    dc.set_data("Plane", "heartbeat", 1)
    dc.empty_datacenter()
    assert dc.get_data("Plane", "heartbeat") is None
    assert dc.get_device_list() is None
    dc.set_data("Plane", "heartbeat", 2)
    assert dc.get_data("Plane", "heartbeat") == 2


def test_received_time_is_monotonic(dc):
    assert dc.get_received_time("Plane", "heartbeat") is None
    before = time.monotonic()
    dc.set_data("Plane", "heartbeat", 1)
    stamp = dc.get_received_time("Plane", "heartbeat")
    assert before <= stamp <= time.monotonic()
    time.sleep(0.01)
    dc.set_data("Plane", "heartbeat", 2)
    assert dc.get_received_time("Plane", "heartbeat") > stamp
    assert dc.get_received_time("Plane", "heartbeat", 1) is None


def test_received_count_counts_every_value_the_entry_held(dc):
    assert dc.get_received_count("Plane", "heartbeat") == 0
    for i in range(5):
        dc.set_data("Plane", "heartbeat", i)
    assert dc.get_received_count("Plane", "heartbeat") == 5
    assert dc.get_received_count("Plane", "heartbeat", 1) == 0
    dc.del_datatype("Plane", 0, "heartbeat")
    assert dc.get_received_count("Plane", "heartbeat") == 0


def test_presence_and_listings(dc):
    assert (dc.device_exist("Plane"), dc.id_exist("Plane", 0), dc.datatype_exist("Plane", 0, "k")) == (False,) * 3
    assert dc.get_id_list("Plane") is None and dc.get_datatype_list("Plane", 0) is None
    for i in (300, 255, 254, 3, 0, -1):
        dc.set_data("Plane", "k", i, i)
    dc.set_data("Uwb", "k", 1)
    dc.set_data("Plane", "b", 1, 3)
    dc.set_data("Plane", "a", 1, 3)
    dc.set_data("Plane", "k", "again", 3)  # replacing keeps the key's place
    assert dc.get_device_list() == ["Plane", "Uwb"]
    assert dc.get_id_list("Plane") == [0, 3, 254]
    assert dc.get_datatype_list("Plane", 3) == ["k", "b", "a"]
    listed = dc.get_datatype_list("Plane", 3)
    listed.append("zzz")
    assert dc.get_datatype_list("Plane", 3) == ["k", "b", "a"]
    assert dc.datatype_exist("Plane", 3, "a") and not dc.datatype_exist("Plane", 3, "c")
    dc.del_datatype("Plane", 3, "k")
    dc.set_data("Plane", "k", 1, 3)  # stored again: newly inserted
    assert dc.get_datatype_list("Plane", 3) == ["b", "a", "k"]


def test_id_list_without_ids_in_range(dc):
    dc.set_data("Plane", "k", 1, 255)
    dc.set_data("Plane", "k", 1, 300)
    assert dc.get_id_list("Plane") is None


def test_deletions_leave_emptied_levels(dc):
    dc.set_data("Plane", "k", 1, 5)
    dc.del_id("Plane", 5)
    assert dc.device_exist("Plane") and dc.get_id_list("Plane") is None
    dc.set_data("Plane", "k", 1, 6)
    dc.del_datatype("Plane", 6, "k")
    assert dc.id_exist("Plane", 6) and not dc.datatype_exist("Plane", 6, "k")
    assert dc.get_datatype_list("Plane", 6) is None
    dc.del_device("Plane")
    assert not dc.device_exist("Plane")
    for call in (lambda: dc.del_device("x"), lambda: dc.del_id("x", 0), lambda: dc.del_datatype("x", 0, "k")):
        call()  # missing keys: nothing happens
    assert dc.get_device_list() is None


def test_show_data(dc, capsys):
    dc.show_data()
    assert capsys.readouterr().out == ""
    hb = tf.message("REPORT_STATS", drone_status=2)
    dc.set_data("Plane", "heartbeat", hb)
    dc.set_data(Device.Plane, PlaneType.Yaw, "1", 1)
    dc.show_data()
    assert capsys.readouterr().out.splitlines() == [
        f"device: Plane  id: 0  datatype: heartbeat  value {hb}",
        "device: Device.Plane  id: 1  datatype: PlaneType.Yaw  value 1",
    ]


def test_views_on_an_empty_store(dc):
    assert dc.get_flight_data() is None
    assert dc.get_battery_percent() is None
    assert dc.get_obstacles() == Obstacles()
    assert dc.get_drone_status() is None
    assert (dc.is_drone_ready(), dc.has_telemetry(), dc.has_heartbeat()) == (False, False, False)


def test_views_on_stored_telemetry(dc):
    fd = tf.message("REPORT_FLIGHT_DATA", roll=150, pitch=-250, yaw=9000, accx=1, accy=2, accz=-980, vel_x=10,
                    vel_y=-20, vel_z=3, x=120, y=-45, z=80, distance=79, barrier=5, battery_volumn=87, baro_alt=1.5)
    dc.set_data("Plane", "flight_data", fd)
    dc.set_data("Plane", "heartbeat", tf.message("REPORT_STATS", drone_status=2))
    data = dc.get_flight_data()
    assert isinstance(data, FlightData)
    assert data.position == Vector3(x=120.0, y=-45.0, z=80.0)
    assert data.orientation == Orientation(yaw=90.0, pitch=-2.5, roll=1.5)
    assert (data.altitude_tof, data.altitude_baro, data.battery_percent, data.barrier) == (79.0, 1.5, 87, 5)
    assert dc.get_battery_percent() == 87
    assert dc.get_obstacles() == Obstacles(forward=True, left=True)
    assert (dc.get_drone_status(), dc.is_drone_ready(), dc.has_telemetry(), dc.has_heartbeat()) == (2, True, True, True)
    # Another drone id finds nothing.
    assert dc.get_flight_data(1) is None and dc.get_obstacles(1) == Obstacles()
    assert (dc.has_telemetry(1), dc.has_heartbeat(1), dc.is_drone_ready(1)) == (False, False, False)


class _IntLike:
    """Equal to 0 but hashing otherwise: no dict would take it for 0, nor does the store."""

    def __eq__(self, other):
        return other == 0

    def __hash__(self):
        return 12345

    def __index__(self):
        return 0


def _ids_equal_to_zero():
    import decimal
    import fractions
    import numpy as np
    return {"np.int64": np.int64(0), "np.int32": np.int32(0), "np.uint8": np.uint8(0), "np.bool_": np.bool_(False),
            "Fraction": fractions.Fraction(0), "Decimal": decimal.Decimal(0), "0.0": 0.0, "False": False,
            "np.float32": np.float32(0), "0j": 0j, "np.complex64": np.complex64(0)}


@pytest.mark.parametrize("name", list(_ids_equal_to_zero()))
def test_views_take_an_id_equal_to_an_int_and_hashing_like_it_as_that_int(dc, name):
    drone_id = _ids_equal_to_zero()[name]
    assert hash(drone_id) == hash(0) and drone_id == 0 and {0: "x"}.get(drone_id) == "x"
    dc.set_data("Plane", "flight_data", tf.message("REPORT_FLIGHT_DATA", battery_volumn=64))
    dc.set_data("Plane", "heartbeat", tf.message("REPORT_STATS", drone_status=2))
    assert dc.get_battery_percent(drone_id) == 64
    assert (dc.has_telemetry(drone_id), dc.has_heartbeat(drone_id), dc.is_drone_ready(drone_id)) == (True,) * 3
    assert dc.get_data("Plane", "flight_data", drone_id) is dc.get_data("Plane", "flight_data", 0)
    # Stored under it, found under 0, and listed as 0.
    dc.set_data("Plane", "k", 5, drone_id)
    assert dc.get_data("Plane", "k", 0) == 5


@pytest.mark.parametrize("key", [-2**63, 2**63 - 1024, -2**62, 2**70, -2**70, 9 * 10**18],
                         ids=["int64-min", "near-int64-max", "-2**62", "2**70", "-2**70", "9e18"])
@pytest.mark.parametrize("kind", ["float", "complex", "np.complex128"])
def test_an_integral_float_or_complex_id_at_any_size_is_its_int(dc, key, kind):
    import numpy as np
    if float(key) != key:
        pytest.skip("no float holds it")
    twin = {"float": float, "complex": complex, "np.complex128": np.complex128}[kind](key)
    assert {key: "v"}.get(twin) == "v"
    dc.set_data("Plane", "edge", "v", key)
    assert dc.get_data("Plane", "edge", twin) == "v"
    dc.set_data("Plane", "edge_back", "w", twin)
    assert dc.get_data("Plane", "edge_back", key) == "w"


@pytest.mark.parametrize("drone_id", [_IntLike(), 0.5, "0", b"\x00", (0,), 1j, __import__("decimal").Decimal("NaN")],
                         ids=["eq-but-other-hash", "half", "text", "bytes", "tuple", "imaginary", "decimal-nan"])
def test_views_keep_ids_that_a_dict_keeps_apart_from_zero(dc, drone_id):
    dc.set_data("Plane", "flight_data", tf.message("REPORT_FLIGHT_DATA", battery_volumn=64))
    assert dc.get_battery_percent(drone_id) is None and not dc.has_telemetry(drone_id)


def test_an_id_whose_conversion_raises_propagates_only_foreign_errors(dc):
    class Interrupting:
        def __hash__(self):
            return 0

        def __eq__(self, other):
            return False

        def __int__(self):
            raise KeyboardInterrupt

    class Refusing(Interrupting):
        def __int__(self):
            raise TypeError("no")

    with pytest.raises(KeyboardInterrupt):
        dc.has_telemetry(Interrupting())
    assert dc.has_telemetry(Refusing()) is False


@pytest.mark.parametrize("status, ready", [(2, True), (3, False), (0, False)])
def test_readiness_follows_the_heartbeat(dc, status, ready):
    dc.set_data("Plane", "heartbeat", types.SimpleNamespace(drone_status=status))
    assert dc.get_drone_status() == status
    assert dc.is_drone_ready() is ready


def test_battery_above_100_is_reported_by_the_view(dc):
    dc.set_data("Plane", "flight_data", tf.message("REPORT_FLIGHT_DATA", battery_volumn=120))
    assert dc.get_battery_percent() == 120
    with pytest.raises(ValueError) as err:
        dc.get_flight_data()
    assert type(err.value).__name__ == "ValidationError"


@pytest.mark.timeout(30)
def test_concurrent_writers_and_readers(dc):
    stop = threading.Event()
    errors = []

    def writer(kind):
        i = 0
        while not stop.is_set():
            dc.set_data("Plane", kind, i)
            dc.del_datatype("Plane", 0, "other")
            i += 1

    def reader():
        while not stop.is_set():
            try:
                dc.get_datatype_list("Plane", 0)
                dc.get_id_list("Plane")
                dc.get_data("Plane", "a")
            except Exception as e:  # pragma: no cover - reported below
                errors.append(e)

    threads = [threading.Thread(target=writer, args=(k,)) for k in ("a", "b")] + [threading.Thread(target=reader)]
    for t in threads:
        t.start()
    time.sleep(0.3)
    stop.set()
    for t in threads:
        t.join()
    assert errors == []
    assert dc.get_datatype_list("Plane", 0) == ["a", "b"]


@pytest.mark.timeout(60)
def test_storing_in_a_fresh_process_before_anything_else_is_imported():
    import subprocess
    import sys
    code = ("from tarvik.system.datacenter import DataCenter\n"
            "DataCenter().set_data('Plane', 'heartbeat', object())\n"
            "print(DataCenter().get_received_time('Plane', 'heartbeat') is not None)")
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert (run.returncode, run.stdout) == (0, "True\n"), run.stderr


class _Key:
    """A hashable key by value, weakly referable."""

    def __init__(self, n):
        self.n = n

    def __hash__(self):
        return hash(("key", self.n))

    def __eq__(self, other):
        return isinstance(other, _Key) and other.n == self.n


def _gone(ref):
    import gc
    gc.collect()
    return ref() is None


def test_lookups_with_object_ids_keep_nothing(dc):
    import tracemalloc
    import weakref
    once = _Key(1)
    ref = weakref.ref(once)
    assert dc.get_data("Plane", "flight_data", once) is None and not dc.id_exist("Plane", once)
    assert dc.get_battery_percent(once) is None
    del once
    assert _gone(ref)
    dc.set_data("Plane", "flight_data", tf.message("REPORT_FLIGHT_DATA", battery_volumn=64))
    tracemalloc.start()
    try:
        for _ in range(3):  # warm-up
            dc.get_battery_percent(float("nan"))
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(50000):
            dc.get_battery_percent(float("nan"))
            dc.get_data("Plane", "flight_data", float("nan"))
        grown = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    assert grown < 256 * 1024, grown


def test_an_object_key_lives_while_a_level_holds_it(dc):
    import weakref
    key = _Key(7)
    ref = weakref.ref(key)
    dc.set_data("Plane", "k", "v", key)
    del key
    assert dc.get_data("Plane", "k", _Key(7)) == "v"  # an equal key finds the stored one
    dc.del_datatype("Plane", _Key(7), "k")  # the id level stays, emptied
    assert not _gone(ref) and dc.id_exist("Plane", _Key(7))
    dc.set_data("Plane", "k", "again", _Key(7))
    assert dc.get_data("Plane", "k", _Key(7)) == "again"
    dc.del_id("Plane", _Key(7))
    assert _gone(ref) and not dc.id_exist("Plane", _Key(7))
    key = _Key(8)
    ref = weakref.ref(key)
    dc.set_data(key, "k", "v")
    del key
    dc.empty_datacenter()
    assert _gone(ref) and dc.get_data(_Key(8), "k") is None


def test_object_keys_stored_and_emptied_from_two_threads(dc):
    errors = []

    def work(base):
        try:
            for i in range(300):
                dc.set_data("Plane", "k", i, _Key(base + i % 7))
                dc.get_data("Plane", "k", _Key(base + i % 7))
                if i % 50 == 0:
                    dc.empty_datacenter()
                if i % 30 == 0:
                    dc.del_id("Plane", _Key(base + i % 7))
        except Exception as e:  # noqa: BLE001
            errors.append(e)
    threads = [threading.Thread(target=work, args=(b,)) for b in (0, 100)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    dc.set_data("Plane", "k", "last", _Key(3))
    assert dc.get_data("Plane", "k", _Key(3)) == "last"
