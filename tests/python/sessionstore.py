"""Helpers shared by the session store tests."""

import asyncio
import datetime as dt

from tarvik.core.models import FlightData, Orientation, Vector3


def snapshot(t=None, x=1.0, battery=80, barrier=0, yaw=90.5, altitude_tof=12.5, altitude_baro=3.0):
    """A telemetry snapshot; values exactly representable in single precision unless given."""
    kw = {}
    if t is not None:
        kw["timestamp"] = t
    return FlightData(position=Vector3(x=x, y=-2.5, z=30.25), velocity=Vector3(x=0.5, y=1.5, z=-4.0),
                      acceleration=Vector3(x=7.0, y=8.0, z=9.0), orientation=Orientation(yaw=yaw, pitch=-1.25, roll=2.0),
                      altitude_tof=altitude_tof, altitude_baro=altitude_baro, battery_percent=battery,
                      barrier=barrier, **kw)


BASE = dt.datetime(2024, 5, 6, 7, 8, 9, 123456)


def at(seconds):
    """A naive local time `seconds` after BASE."""
    return BASE + dt.timedelta(seconds=seconds)


def local(t):
    """A naive local time as the instant a store compares: itself for SQLite, aware for PostgreSQL."""
    return t.astimezone() if t.tzinfo is None else t


def same_instant(stored, written):
    """A read-back time against the naive local time that was written."""
    if stored.tzinfo is None:
        return stored == written
    return stored == written.astimezone()


def connect(store):
    asyncio.run(store.connect())
    return store
