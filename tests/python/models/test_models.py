"""The data models of tarvik.core.models: their tables and worked examples."""

import datetime
import types

import pytest

import tarvik.core.models as models
from tarvik.core.models import (
    AIResult, ColorResult, DroneState, FlightData, LEDColor, LEDConfig, MediaFile, Obstacles, Orientation,
    ValidationError, Vector3,
)
from tarvik.core.types import DroneStatus, LEDMode, MediaType


def le_bytes(word):
    return word.to_bytes(4, "little").hex(" ").upper()


def test_module_order_and_names():
    names = [n for n in vars(models) if not n.startswith("_")]
    order = ["IGNORED_MODEL_TYPES", "SDKModel", "FrozenSDKModel", "Vector3", "Orientation", "LEDConfig", "LEDColor",
             "FlightData", "Obstacles", "DroneState", "AIResult", "ColorResult", "SystemStats", "MediaFile"]
    assert [n for n in names if n in order] == order


# ---- Vector3 -------------------------------------------------------------------------------

def test_vector3_arithmetic():
    a, one = Vector3(x=1, y=2, z=3), Vector3(x=1, y=1, z=1)
    assert (a.x, a.y, a.z) == (1.0, 2.0, 3.0) and all(type(c) is float for c in (a.x, a.y, a.z))
    assert a + one == Vector3(x=2, y=3, z=4)
    assert a - one == Vector3(x=0, y=1, z=2)
    assert a * 2 == Vector3(x=2, y=4, z=6)
    assert a * 0.5 == Vector3(x=0.5, y=1, z=1.5)
    assert Vector3(x=3, y=4, z=0).magnitude() == 5.0
    assert Vector3(x=1, y=2, z=2).magnitude() == 3.0
    # any object with x, y, z serves as the other operand
    assert a + types.SimpleNamespace(x=1, y=1, z=1) == Vector3(x=2, y=3, z=4)


@pytest.mark.parametrize("expr,error", [
    (lambda a: 2 * a, TypeError),
    (lambda a: a / 2, TypeError),
    (lambda a: -a, TypeError),
    (lambda a: a + 1, AttributeError),
    (lambda a: a - object(), AttributeError),
    (lambda a: a * "x", TypeError),
    (lambda a: a * None, TypeError),
])
def test_vector3_refused_operations(expr, error):
    with pytest.raises(error):
        expr(Vector3(x=1, y=2, z=3))


# ---- LEDConfig and LEDColor ----------------------------------------------------------------

COLORS = [
    ("RED", 255, 0, 0), ("GREEN", 0, 255, 0), ("BLUE", 0, 0, 255), ("YELLOW", 255, 255, 0),
    ("CYAN", 0, 255, 255), ("MAGENTA", 255, 0, 255), ("WHITE", 255, 255, 255), ("ORANGE", 255, 128, 0),
    ("PURPLE", 128, 0, 255), ("PINK", 255, 105, 180), ("LIME", 50, 255, 50), ("SKY_BLUE", 135, 206, 235),
    ("WARM_WHITE", 255, 244, 229), ("GOLD", 255, 215, 0), ("CORAL", 255, 127, 80),
    ("TURQUOISE", 64, 224, 208),
]


def test_led_colors():
    names = [n for n in vars(LEDColor) if n.isupper()]
    assert names == [c[0] for c in COLORS] + ["OFF"]
    for name, r, g, b in COLORS:
        c = getattr(LEDColor, name)
        assert type(c) is LEDConfig
        assert (c.r, c.g, c.b, c.mode) == (r, g, b, LEDMode.CONSTANT)
        assert c.model_fields_set == {"r", "g", "b"}
    off = LEDColor.OFF
    assert (off.r, off.g, off.b, off.mode) == (0, 0, 0, LEDMode.OFF)
    assert off.model_fields_set == {"r", "g", "b", "mode"}
    assert LEDColor.__bases__ == (object,) and not issubclass(LEDColor, models.SDKModel)


@pytest.mark.parametrize("led,packed", [
    (LEDColor.RED, "FF 00 00 01"),
    (LEDConfig.off(), "00 00 00 02"),
    (LEDColor.WHITE.with_mode(LEDMode.BLINK), "FF FF FF 20"),
    (LEDConfig(), "00 00 00 01"),
    (LEDConfig.rgb(1, 2, 3, LEDMode.BREATHING), "01 02 03 40"),
    (LEDConfig.rgb(255, 0, 255), "FF 00 FF 01"),
    (LEDColor.PINK.with_mode(4), "FF 69 B4 04"),
])
def test_led_word(led, packed):
    word = led.to_param4()
    assert type(word) is int
    assert le_bytes(word) == packed


def test_led_config_construction():
    assert LEDConfig(mode=2).mode is LEDMode.OFF
    assert LEDConfig.rgb(1, 2, 3).mode is LEDMode.CONSTANT
    w = LEDColor.WHITE.with_mode(LEDMode.BLINK)
    assert (w.r, w.g, w.b, w.mode) == (255, 255, 255, LEDMode.BLINK)
    assert LEDColor.WHITE.mode is LEDMode.CONSTANT  # the colour itself is unchanged
    for bad in (lambda: LEDConfig(r=256), lambda: LEDConfig(r=-1), lambda: LEDConfig.rgb(0, 300, 0),
                lambda: LEDColor.RED.with_mode(3), lambda: LEDConfig(mode=0)):
        with pytest.raises(ValidationError):
            bad()


@pytest.mark.parametrize("update, shown", [
    ({"g": 256}, "256"), ({"r": -1}, "-1"), ({"r": 2**64}, str(2**64)), ({"b": -2**70}, str(-2**70)),
    ({"mode": 2**63}, str(2**63)), ({"r": 10**5000}, "a number beyond 64 bits"),
])
def test_led_word_refuses_values_that_do_not_fit_a_byte(update, shown):
    # model_copy does not validate; a word with overlapping bytes is refused, not sent
    with pytest.raises(ValueError) as e:
        LEDConfig().model_copy(update=update).to_param4()
    assert str(e.value) == "LED word part out of range 0-255: " + shown


# ---- Obstacles -----------------------------------------------------------------------------

@pytest.mark.parametrize("bits,flags", [
    (0, ()),
    (31, ("forward", "back", "left", "right", "down")),
    (1, ("forward",)),
    (2, ("back",)),
    (4, ("left",)),
    (8, ("right",)),
    (16, ("down",)),
    (32, ()),
    (224, ()),
    (255, ("forward", "back", "left", "right", "down")),
    (2**70 + 5, ("forward", "left")),
    (-1, ("forward", "back", "left", "right", "down")),
    (True, ("forward",)),
])
def test_obstacles_from_bitmask(bits, flags):
    o = Obstacles.from_bitmask(bits)
    for name in ("forward", "back", "left", "right", "down"):
        assert getattr(o, name) is (name in flags)
    assert o.any_obstacle() is bool(flags)


@pytest.mark.parametrize("bits", [1.0, "1", None])
def test_obstacles_from_bitmask_refuses_non_integers(bits):
    with pytest.raises(TypeError):
        Obstacles.from_bitmask(bits)


# ---- FlightData ----------------------------------------------------------------------------

def message(**over):
    fields = dict(x=150, y=-20, z=35, vel_x=1, vel_y=-2, vel_z=3, accx=4, accy=5, accz=-6, yaw=900, pitch=-455,
                  roll=0, distance=87, baro_alt=1.25, battery_volumn=77, barrier=9)
    fields.update(over)
    return types.SimpleNamespace(**fields)


def test_from_mavlink_scaling():
    before = datetime.datetime.now()
    f = FlightData.from_mavlink(message())
    assert f.position == Vector3(x=150.0, y=-20.0, z=35.0)
    assert f.velocity == Vector3(x=1, y=-2, z=3)
    assert f.acceleration == Vector3(x=4, y=5, z=-6)
    assert (f.orientation.yaw, f.orientation.pitch, f.orientation.roll) == (9.0, -4.55, 0.0)
    assert f.altitude_tof == 87.0 and type(f.altitude_tof) is float
    assert f.altitude_baro == 1.25
    assert f.battery_percent == 77 and type(f.battery_percent) is int
    assert f.barrier == 9
    assert before <= f.timestamp <= datetime.datetime.now()
    assert f.model_fields_set == set(FlightData.model_fields) - {"timestamp"}
    # angles divide in floating point: no integer division
    assert FlightData.from_mavlink(message(yaw=1)).orientation.yaw == 0.01
    assert FlightData.from_mavlink(message(battery_volumn=99.9)).battery_percent == 99


@pytest.mark.parametrize("battery,ok", [(100, True), (0, True), (101, False), (255, False)])
def test_from_mavlink_battery_bound(battery, ok):
    if ok:
        assert FlightData.from_mavlink(message(battery_volumn=battery)).battery_percent == battery
    else:
        with pytest.raises(ValidationError) as info:
            FlightData.from_mavlink(message(battery_volumn=battery))
        assert info.value.field == "battery_percent"


def test_from_mavlink_missing_attribute():
    msg = message()
    del msg.baro_alt
    with pytest.raises(AttributeError):
        FlightData.from_mavlink(msg)


def test_drone_state_defaults():
    s = DroneState(status=DroneStatus.CONNECTED)
    assert s.status is DroneStatus.CONNECTED
    assert s.flight_data is None and s.drone_id is None and s.last_heartbeat is None
    assert s.obstacles == Obstacles() and not s.obstacles.any_obstacle()
    assert s.is_connected is False
    assert DroneState(status=2).status is DroneStatus.READY
    s.is_connected = True
    assert s.is_connected is True


# ---- AIResult ------------------------------------------------------------------------------

@pytest.mark.parametrize("data,success,target,position,angle,qr_id", [
    ({}, False, 0, None, None, None),
    ({"result": 1}, True, 0, (0.0, 0.0, 0.0), None, None),
    ({"result": False, "x": 5, "y": 6, "z": 7}, False, 0, None, None, None),
    ({"result": 2, "x": 5, "y": "6.5", "z": 7}, True, 0, (5.0, 6.5, 7.0), None, None),
    ({"angle": 0}, False, 0, None, None, None),
    ({"angle": 0.0}, False, 0, None, None, None),
    ({"angle": 90}, False, 0, None, 90.0, None),
    ({"angle": None}, False, 0, None, None, None),
    ({"qr_id": 0}, False, 0, None, None, None),
    ({"qr_id": 7}, False, 0, None, None, 7),
    ({"qr_id": 7.9}, False, 0, None, None, 7),
    ({"qr_id": "12"}, False, 0, None, None, 12),
    ({"type": 3.0}, False, 3, None, None, None),
    ({"type": True}, False, 1, None, None, None),
])
def test_ai_result_from_dict(data, success, target, position, angle, qr_id):
    r = AIResult.from_dict(data)
    assert r.success is success
    assert r.target_type == target and type(r.target_type) is int
    assert (None if r.position is None else (r.position.x, r.position.y, r.position.z)) == position
    assert r.angle == angle
    assert r.qr_id == qr_id


@pytest.mark.parametrize("data,error", [
    (None, AttributeError),
    ({"type": None}, TypeError),
    ({"type": "x"}, ValueError),
    ({"result": 1, "x": None}, TypeError),
    ({"angle": "left"}, ValueError),
    ({"qr_id": [1]}, TypeError),
])
def test_ai_result_from_dict_errors(data, error):
    with pytest.raises(error):
        AIResult.from_dict(data)


def test_ai_result_reads_only_through_get():
    class Reply:
        def __init__(self, items):
            self.items, self.keys_read = items, []

        def get(self, key, default=None):
            self.keys_read.append(key)
            return self.items.get(key, default)

    reply = Reply({"result": 1, "x": 1, "y": 2, "z": 3, "qr_id": 5})
    r = AIResult.from_dict(reply)
    assert (r.success, r.position, r.qr_id) == (True, Vector3(x=1, y=2, z=3), 5)
    assert set(reply.keys_read) == {"result", "x", "y", "z", "type", "angle", "qr_id"}


# ---- ColorResult ---------------------------------------------------------------------------

@pytest.mark.parametrize("state,success", [(1, True), (1.0, True), (True, True), (0, False), (2, False), (None, False)])
def test_color_result_from_response(state, success):
    c = ColorResult.from_response(255, 0, 7, state)
    assert c.success is success and (c.r, c.g, c.b) == (255, 0, 7)


def test_color_result_bounds_and_defaults():
    with pytest.raises(ValidationError, match="r"):
        ColorResult.from_response(256, 0, 0, 1)
    c = ColorResult(success=False)
    assert (c.r, c.g, c.b) == (0, 0, 0)
    with pytest.raises(ValidationError):
        c.r = 1


# ---- SystemStats ---------------------------------------------------------------------------

@pytest.mark.parametrize("value,text", [
    (1234, "1.2.3.4"), (1203, "1.2.0.3"), (65535, "65.5.3.5"), (0, "0.0.0.0"), (-1, "-1.9.9.9"),
    (-1234, "-2.7.6.6"), (10**20 + 1, "100000000000000000.0.0.1"), (-(10**20), "-100000000000000000.0.0.0"),
])
def test_parse_version(value, text):
    assert models.SystemStats.parse_version(value) == text


def test_system_stats_versions():
    s = models.SystemStats(drone_id=3, system_version=1234, firmware_version=2005)
    assert s.system_version_str == "1.2.3.4" and s.firmware_version_str == "2.0.0.5"
    assert s.full_version_str == "1.2.3.4.2.0.0.5"
    assert models.SystemStats(drone_id=1).full_version_str == "0.0.0.0.0.0.0.0"
    s.firmware_version = 9  # properties are computed on every read
    assert s.firmware_version_str == "0.0.0.9"
    # no bounds on any field
    assert models.SystemStats(drone_id=1, battery_percent=150, firmware_version=10**6).battery_percent == 150
    assert "SystemStats" not in __import__("tarvik.core", fromlist=["*"]).__all__


# ---- MediaFile -----------------------------------------------------------------------------

def media(path, thumb=None):
    return MediaFile(name="f", path=path, thumb_path=thumb, date="", size="")


@pytest.mark.parametrize("path,url", [
    ("/sdcard/picture/20251111_102056_1.jpg", "http://192.168.100.1:12346/picture/20251111_102056_1.jpg"),
    ("/picture/a.jpg", "http://192.168.100.1:12346/picture/a.jpg"),
    ("/sdcard/x/sdcard/y.mp4", "http://192.168.100.1:12346/x/y.mp4"),
    ("/data/sdcard1/b.jpg", "http://192.168.100.1:12346/data1/b.jpg"),
    ("/sdcard/log/a b#c?d=1&e%.txt", "http://192.168.100.1:12346/log/a%20b%23c%3Fd%3D1%26e%25.txt"),
    ("/sdcard/picture/ü.jpg", "http://192.168.100.1:12346/picture/%C3%BC.jpg"),
    ("/p/a\\b:c", "http://192.168.100.1:12346/p/a%5Cb%3Ac"),
])
def test_download_url(path, url):
    assert media(path).get_download_url("192.168.100.1") == url
    assert media(path).get_download_url("192.168.100.1", 12346) == url


def test_download_url_port_and_thumb():
    f = media("/sdcard/video/v.mp4", thumb="/sdcard/video/v_thumb.jpg")
    assert f.get_download_url("10.0.0.2", 8080) == "http://10.0.0.2:8080/video/v.mp4"
    assert f.get_thumb_url("10.0.0.2", 8080) == "http://10.0.0.2:8080/video/v_thumb.jpg"
    assert media("/p.jpg", thumb=None).get_thumb_url("h") is None
    assert media("/p.jpg", thumb="").get_thumb_url("h") is None


@pytest.mark.parametrize("path", [
    "picture/a.jpg",                 # no leading "/"
    "/sdcard",                       # nothing left
    "/sdcardpicture/a.jpg",          # "picture/..." would follow the port
    "/sdcard2/a.jpg",
    "@evil.example/a.jpg",
    "/@evil.example/a.jpg",
    "/picture/../../etc/passwd",
    "/a./sdcard./b",                 # ".." appears once "/sdcard" is gone
    "/picture/a\r\nHost: x",
    "/picture/a\x00.jpg",
    "/picture/a\x7f",
    "/picture/a\u0085b",
])
def test_download_url_refuses_unsafe_paths(path):
    with pytest.raises(ValueError):
        media(path).get_download_url("192.168.100.1")
    with pytest.raises(ValueError):
        media("/ok.jpg", thumb=path).get_thumb_url("192.168.100.1")


def test_from_snap_info():
    f = MediaFile.from_snap_info({}, MediaType.VIDEO)
    assert (f.name, f.path, f.thumb_path, f.date, f.size, f.media_type) == ("", "", None, "", "", MediaType.VIDEO)
    entry = {"name": "a.jpg", "path": "/sdcard/picture/a.jpg", "thumb_path": "/sdcard/picture/t.jpg",
             "date": "2025-11-11 10:20:56", "size": "0.10MB", "extra": 1}
    g = MediaFile.from_snap_info(entry)
    assert g.media_type is MediaType.PHOTO
    assert (g.name, g.date, g.size) == ("a.jpg", "2025-11-11 10:20:56", "0.10MB")
    assert g.get_download_url("h", 1) == "http://h:1/picture/a.jpg"
    with pytest.raises(ValidationError, match="size"):
        MediaFile.from_snap_info({"size": 12})
    with pytest.raises(AttributeError):
        MediaFile.from_snap_info(None)


def test_media_file_is_mutable():
    f = media("/a.jpg")
    f.path = "/sdcard/b.jpg"
    assert f.get_download_url("h") == "http://h:12346/b.jpg"
    f.path = 5  # assignment is not validated; the address needs text
    with pytest.raises(TypeError):
        f.get_download_url("h")
