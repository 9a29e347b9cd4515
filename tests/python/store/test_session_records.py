"""The session records: FlightSession, TelemetryRecord and CommandRecord on LoggingModel."""

import datetime as dt
import types

import pytest

from sessionstore import snapshot
from tarvik.logging import CommandRecord, FlightSession, TelemetryRecord
from tarvik.logging import models

NOW = dt.datetime(2024, 5, 6, 7, 8, 9, 123456)
TELEMETRY = dict(session_id="s", timestamp=NOW, pos_x=1.0, pos_y=2.0, pos_z=3.0, vel_x=4.0, vel_y=5.0, vel_z=6.0,
                 yaw=7.0, pitch=8.0, roll=9.0, altitude=10.0, battery=80)
COMMAND = dict(session_id="s", timestamp=NOW, command="takeoff", result=255, duration_ms=12.5)


def test_fields_are_the_tables_columns_in_order_with_their_descriptions():
    assert list(FlightSession.model_fields) == ["session_id", "drone_id", "start_time", "end_time", "notes",
                                                "drone_address"]
    assert list(TelemetryRecord.model_fields) == ["id", "session_id", "timestamp", "pos_x", "pos_y", "pos_z", "vel_x",
                                                  "vel_y", "vel_z", "yaw", "pitch", "roll", "altitude", "battery",
                                                  "barrier"]
    assert list(CommandRecord.model_fields) == ["id", "session_id", "timestamp", "command", "params", "result",
                                                "duration_ms"]
    assert FlightSession.model_fields["session_id"].description == "Unique session identifier (UUID)"
    assert TelemetryRecord.model_fields["altitude"].description == "ToF altitude (cm)"
    assert TelemetryRecord.model_fields["barrier"].description == "Obstacle detection bitmask"
    assert CommandRecord.model_fields["duration_ms"].description == "Command duration in milliseconds"
    for cls in (FlightSession, TelemetryRecord, CommandRecord):
        assert issubclass(cls, models.LoggingModel)
    assert not models.LoggingModel.model_fields


def test_ignored_member_kinds():
    kinds = models.IGNORED_MODEL_TYPES
    assert kinds == (types.FunctionType, classmethod, staticmethod, property)
    assert isinstance(TelemetryRecord.__dict__["from_flight_data"], kinds)
    assert "from_flight_data" not in TelemetryRecord.model_fields


def test_defaults():
    s = FlightSession(session_id="s", drone_id=1, start_time=NOW)
    assert (s.end_time, s.notes) == (None, None)
    t = TelemetryRecord(**TELEMETRY)
    assert (t.id, t.barrier) == (None, 0)
    assert TelemetryRecord(**TELEMETRY, id=None).id is None


def test_params_default_is_a_new_dict_for_every_record():
    a, b = CommandRecord(**COMMAND), CommandRecord(**COMMAND)
    assert a.params == {} and a.params is not b.params
    a.params["h"] = 1
    assert b.params == {} and CommandRecord(**COMMAND).params == {}


@pytest.mark.parametrize("missing", ["result", "duration_ms", "command", "session_id", "timestamp"])
def test_required_command_fields(missing):
    kw = {k: v for k, v in COMMAND.items() if k != missing}
    with pytest.raises(ValueError, match=missing):
        CommandRecord(**kw)


@pytest.mark.parametrize(
    "cls, base, field, value",
    [
        (TelemetryRecord, TELEMETRY, "barrier", None),
        (TelemetryRecord, TELEMETRY, "battery", "80"),
        (TelemetryRecord, TELEMETRY, "pos_x", "1.0"),
        (CommandRecord, COMMAND, "params", [1, 2]),
        (CommandRecord, COMMAND, "params", "h=1"),
        (CommandRecord, COMMAND, "params", {1: "not a text key"}),
        (CommandRecord, COMMAND, "command", 5),
        (FlightSession, dict(session_id="s", drone_id=1, start_time=NOW), "drone_id", None),
    ],
)
def test_values_of_another_type_are_refused(cls, base, field, value):
    with pytest.raises(ValueError, match=field):
        cls(**{**base, field: value})


def test_one_error_names_every_failed_field():
    with pytest.raises(ValueError) as err:
        CommandRecord(session_id=1, timestamp=NOW, command="c", params=[], duration_ms="x")
    text = str(err.value)
    for name in ("session_id", "params", "result", "duration_ms"):
        assert name in text


def test_integers_pass_for_floats_and_unknown_names_are_dropped():
    t = TelemetryRecord(**{**TELEMETRY, "pos_x": 3, "speed": 9})
    assert t.pos_x == 3 and not hasattr(t, "speed")


def test_assignments_are_not_validated():
    t = TelemetryRecord(**TELEMETRY)
    t.battery = "full"
    t.id = 7
    assert (t.battery, t.id) == ("full", 7)


def test_from_flight_data():
    snap = snapshot(NOW, x=120.0, yaw=90.5, altitude_tof=55.5, altitude_baro=2.0, barrier=3)
    rec = TelemetryRecord.from_flight_data("sid", snap)
    assert isinstance(rec, TelemetryRecord) and rec.id is None and rec.session_id == "sid"
    assert rec.timestamp == NOW  # the snapshot's, not the time of the call
    assert (rec.pos_x, rec.pos_y, rec.pos_z) == (120.0, -2.5, 30.25)
    assert (rec.vel_x, rec.vel_y, rec.vel_z) == (0.5, 1.5, -4.0)
    assert (rec.yaw, rec.pitch, rec.roll) == (90.5, -1.25, 2.0)
    assert rec.altitude == 55.5  # the time-of-flight altitude, not the barometer's
    assert (rec.battery, rec.barrier) == (80, 3)


def test_from_flight_data_fails_only_with_the_validation_error():
    snap = snapshot(NOW)
    snap.battery_percent = "lots"
    with pytest.raises(ValueError, match="battery"):
        TelemetryRecord.from_flight_data("sid", snap)


class Row:
    def __init__(self, **kw):
        self.__dict__.update(kw)


def test_built_from_the_attributes_of_any_object():
    s = FlightSession.model_validate(Row(session_id="a", drone_id=2, start_time=NOW, unrelated=1))
    assert (s.session_id, s.drone_id, s.end_time, s.notes) == ("a", 2, None, None)
    c = CommandRecord.model_validate(types.SimpleNamespace(**COMMAND))
    assert c.params == {} and c.result == 255
    with pytest.raises(ValueError, match="drone_id"):
        FlightSession.model_validate(Row(session_id="a", start_time=NOW))
