"""The flight controller's records: FlightState, ControllerConfig, ControllerResult."""

import math
import time
from decimal import Decimal
from fractions import Fraction

import numpy as np

import pytest

import tarvik.control as control
from control_fakes import FakeDataCenter, Report
from tarvik.config import DroneConfig, get_config
from tarvik.config import ControllerConfig as ControllerSection
from tarvik.control import ControllerConfig, ControllerResult, FlightState
from tarvik.core.exceptions import InvalidParameter


def test_package_exports_four_names_in_order():
    assert control.__all__ == ["ManualFlightController", "ControllerConfig", "ControllerResult", "FlightState"]
    from tarvik.control import flight_controller, models
    assert control.ManualFlightController is flight_controller.ManualFlightController
    assert control.FlightState is models.FlightState


# FlightState


def test_flight_state_fields_equality_and_clock_default():
    before = time.monotonic()
    s = FlightState(1, 2.5, z=3, yaw=-4)
    assert before <= s.timestamp <= time.monotonic()
    assert (s.x, s.y, s.z, s.yaw) == (1, 2.5, 3, -4)
    assert FlightState(1, 2, 3, 4, 9.0) == FlightState(x=1, y=2, z=3, yaw=4, timestamp=9.0)
    assert FlightState(1, 2, 3, 4, 9.0) != FlightState(1, 2, 3, 4, 9.5)
    s.x = "anything"  # plain record: no validation
    assert s.x == "anything"
    with pytest.raises(TypeError):
        hash(s)
    with pytest.raises(TypeError):
        FlightState(1, 2, 3)


@pytest.mark.parametrize("state, text", [
    (FlightState(12.345, -0.04, 100, 179.96), "FlightState(x=12.3, y=-0.0, z=100.0, yaw=180.0)"),
    (FlightState(0.25, 0.75, -0.05, 0.35), "FlightState(x=0.2, y=0.8, z=-0.1, yaw=0.3)"),
    (FlightState(math.inf, -math.inf, math.nan, 1), "FlightState(x=inf, y=-inf, z=nan, yaw=1.0)"),
])
def test_flight_state_text_never_shows_the_timestamp(state, text):
    assert repr(state) == text and str(state) == text


def test_distance_uses_three_axes_and_is_symmetric():
    a, b = FlightState(0, 0, 0, 10, 1.0), FlightState(3, 4, 12, -170, 99.0)
    assert a.distance_to(b) == b.distance_to(a) == 13.0
    with pytest.raises(AttributeError):
        a.distance_to(object())


@pytest.mark.parametrize("heading, target, error", [
    (170, -170, 20), (-170, 170, -20), (0, 180, 180), (0, -180, -180), (0, 540, 180), (0, -540, -180),
    (0, 190, -170), (10, 200, -170), (0, 720, 0), (0, -720, 0), (45.5, 45.5, 0),
])
def test_yaw_error_wraps_with_the_boundary_rule(heading, target, error):
    assert FlightState(0, 0, 0, heading).yaw_error_to(target) == error


def test_yaw_error_of_huge_values_is_immediate_and_non_finite_refused():
    s = FlightState(0, 0, 0, 0)
    start = time.monotonic()
    assert -180 <= s.yaw_error_to(1e300) <= 180
    assert s.yaw_error_to(360 * 10**12 + 540) == 180
    assert time.monotonic() - start < 1
    for bad in (math.nan, math.inf, -math.inf):
        with pytest.raises(ValueError):
            s.yaw_error_to(bad)
        with pytest.raises(ValueError):
            FlightState(0, 0, 0, bad).yaw_error_to(10)
    with pytest.raises(TypeError):
        s.yaw_error_to("90")


def test_from_telemetry_without_data_is_none():
    dc = FakeDataCenter()
    assert FlightState.from_telemetry(dc) is None


def test_from_telemetry_reads_position_and_heading_stamped_with_the_receive_time():
    dc = FakeDataCenter()
    dc.store(-150, 20, 95, -9.5, received=1234.5)
    s = FlightState.from_telemetry(dc)
    assert type(s) is FlightState
    assert (s.x, s.y, s.z, s.yaw, s.timestamp) == (-150.0, 20.0, 95.0, -9.5, 1234.5)
    assert all(type(v) is float for v in (s.x, s.y, s.z, s.yaw))
    # the same report read twice: the same sample, the same time
    assert FlightState.from_telemetry(dc) == s


def test_from_telemetry_without_receive_times_stamps_the_read():
    class Plain:
        def get_data(self, device, datatype, id=0):
            return Report(1, 2, 3, 4500)

    before = time.monotonic()
    s = FlightState.from_telemetry(Plain())
    assert (s.x, s.y, s.z, s.yaw) == (1.0, 2.0, 3.0, 45.0)
    assert before <= s.timestamp <= time.monotonic()


def test_from_telemetry_pairs_each_report_with_its_own_receive_time():
    class Racing(FakeDataCenter):
        """A newer report arrives between the first receive-time read and the data read."""
        replaced = False

        def get_data(self, device, datatype, id=0):
            if not self.replaced:
                self.replaced = True
                self.store(2, 2, 2, received=11.0)
            return super().get_data(device, datatype, id)

    racing = Racing()
    racing.store(1, 1, 1, received=10.0)
    s = FlightState.from_telemetry(racing)
    assert (s.x, s.timestamp) == (2.0, 11.0)


def test_from_telemetry_lets_errors_through():
    class Broken:
        def get_data(self, *a):
            return object()

    with pytest.raises(AttributeError):
        FlightState.from_telemetry(Broken())


# ControllerConfig

FIELDS = ["kp_xy", "kd_xy", "kp_z", "kd_z", "kp_yaw", "kd_yaw", "max_horizontal_output", "max_vertical_output",
          "max_yaw_output", "position_tolerance_cm", "yaw_tolerance_deg", "control_rate_hz", "timeout_sec",
          "min_altitude_cm", "max_altitude_cm"]


def test_config_defaults_come_from_the_default_configuration():
    cfg = ControllerConfig()
    assert list(ControllerConfig.__record_fields__) == FIELDS
    assert cfg == ControllerConfig.from_drone_config(get_config())
    d = get_config()
    assert cfg.timeout_sec == d.timeouts.fly_to_timeout_sec == 30.0
    assert cfg.timeout_sec != d.timeouts.command_timeout_sec
    assert (cfg.kp_xy, cfg.kd_xy, cfg.max_horizontal_output, cfg.control_rate_hz) == (2.0, 0.5, 800, 20.0)
    assert (cfg.position_tolerance_cm, cfg.yaw_tolerance_deg, cfg.min_altitude_cm, cfg.max_altitude_cm) == (
        5.0, 3.0, 30.0, 200.0)
    assert ControllerConfig(1.0, kd_xy=7).kp_xy == 1.0 and ControllerConfig(1.0, kd_xy=7).kd_xy == 7


def test_dt_is_derived_and_read_only():
    cfg = ControllerConfig()
    assert cfg.dt == 0.05
    cfg.control_rate_hz = 4
    assert cfg.dt == 0.25
    cfg.control_rate_hz = Decimal(2)
    assert cfg.dt == 0.5 and type(cfg.dt) is float
    with pytest.raises(AttributeError):
        cfg.dt = 0.1
    for refused in (0, -2.0, math.nan, 1e6, "x"):
        cfg.control_rate_hz = refused
        with pytest.raises(InvalidParameter) as e:
            cfg.dt
        assert e.value.param_name == "control_rate_hz" and e.value.value is refused


GAINS = ["kp_xy", "kd_xy", "kp_z", "kd_z", "kp_yaw", "kd_yaw"]
OUTPUTS = ["max_horizontal_output", "max_vertical_output", "max_yaw_output"]
NO_NUMBERS = ["x", None, b"1", 1j, np.array([1.0, 2.0])]

# field, values taken (each kept as given), values refused
RANGES = [
    ("control_rate_hz", [100, 100.0, 1e-9, 0.5, True, Decimal(2), Fraction(1, 3), np.float32(50), np.int64(100),
                         np.float64(20)],
     [0, 0.0, -0.0, -5.0, 100.0001, 101, 1e6, math.inf, -math.inf, math.nan, False, Decimal("NaN"),
      Fraction(1, 10**400), np.float32("nan"), np.int8(0)] + NO_NUMBERS),
    *[(g, [0, 0.0, 1e300, 2, Decimal("0.5"), np.float16(3)], [-1e-9, -2, math.inf, math.nan, np.float64("inf")] + NO_NUMBERS)
      for g in GAINS],
    *[(o, [0, 1000, 999.5, np.int16(800)], [-1, 1000.5, 10**6, math.inf, math.nan] + NO_NUMBERS) for o in OUTPUTS],
    ("position_tolerance_cm", [0, 0.1, 1e9], [-0.1, math.inf, math.nan] + NO_NUMBERS),
    ("yaw_tolerance_deg", [0, 180, 3.5], [-1, 180.5, math.inf, math.nan] + NO_NUMBERS),
    ("timeout_sec", [0, 0.1, math.inf, Decimal("Infinity")], [-0.1, -math.inf, math.nan] + NO_NUMBERS),
    ("min_altitude_cm", [0, 30.0, 1e6], [-1, math.inf, math.nan] + NO_NUMBERS),
    ("max_altitude_cm", [0, 200.0, 1e6], [-1, math.inf, math.nan] + NO_NUMBERS),
]


def test_every_field_has_a_range():
    assert sorted(f for f, _, _ in RANGES) == sorted(FIELDS)


@pytest.mark.parametrize("field, taken, refused", RANGES, ids=[r[0] for r in RANGES])
def test_config_takes_only_numbers_in_range(field, taken, refused):
    for value in taken:
        assert getattr(ControllerConfig(**{field: value}), field) is value
    for value in refused:
        with pytest.raises(InvalidParameter) as e:
            ControllerConfig(**{field: value})
        assert e.value.param_name == field and e.value.value is value, value
    # from_drone_config makes a record: checked alike.
    with pytest.raises(InvalidParameter, match=field):
        ControllerConfig.from_drone_config(DroneConfig(**{section_of(field): {key_of(field): refused[0]}}))


def section_of(field):
    return {"position_tolerance_cm": "flight", "yaw_tolerance_deg": "flight", "timeout_sec": "timeouts",
            "min_altitude_cm": "physics", "max_altitude_cm": "physics"}.get(field, "controller")


def key_of(field):
    return "fly_to_timeout_sec" if field == "timeout_sec" else field


def test_from_drone_config_reads_every_field_of_the_given_configuration():
    app = DroneConfig(controller=ControllerSection(kp_xy=1.25))
    assert ControllerConfig.from_drone_config(app).kp_xy == 1.25
    assert ControllerConfig().kp_xy == 2.0
    with pytest.raises(AttributeError):
        ControllerConfig.from_drone_config(object())


def test_config_text_names_every_field():
    text = repr(ControllerConfig())
    assert text.startswith("ControllerConfig(kp_xy=2.0, kd_xy=0.5, ")
    assert text.endswith("min_altitude_cm=30.0, max_altitude_cm=200.0)")
    assert [part.split("=")[0] for part in text[len("ControllerConfig("):-1].split(", ")] == FIELDS


# ControllerResult


@pytest.mark.parametrize("result, text", [
    (ControllerResult(True), "ControllerResult(SUCCESS, pos_err=0.0cm, yaw_err=0.0deg, elapsed=0.00s, reason='')"),
    (ControllerResult(success=False, reason="Timeout"),
     "ControllerResult(FAILED, pos_err=0.0cm, yaw_err=0.0deg, elapsed=0.00s, reason='Timeout')"),
    (ControllerResult(True, None, 2.25, 0.35, 1.005, "it's"),
     "ControllerResult(SUCCESS, pos_err=2.2cm, yaw_err=0.3deg, elapsed=1.00s, reason='it's')"),
])
def test_result_text(result, text):
    assert repr(result) == text


def test_result_fields_and_defaults():
    r = ControllerResult(False)
    assert (r.success, r.final_state, r.error_position_cm, r.error_yaw_deg, r.elapsed_sec, r.reason) == (
        False, None, 0.0, 0.0, 0.0, "")
    state = FlightState(1, 2, 3, 4, 5.0)
    assert ControllerResult(True, state) == ControllerResult(success=True, final_state=FlightState(1, 2, 3, 4, 5.0))
    with pytest.raises(TypeError):
        ControllerResult()


def test_flight_state_holding_itself_reprs_with_dots():
    fs = FlightState(1.0, 2.0, 3.0, 4.0)
    fs.x = fs
    assert repr(fs) == "FlightState(x=..., y=2.0, z=3.0, yaw=4.0)"
    other = FlightState(0.0, 0.0, 0.0, 0.0)
    other.y, fs.y = fs, other
    assert repr(fs) == "FlightState(x=..., y=FlightState(x=0.0, y=..., z=0.0, yaw=0.0), z=3.0, yaw=4.0)"
