"""Shared pieces of the command-encoding tests: the two roads a command takes to its frame,
an independent FORMATION_CMD payload layout, and a fixture that gives each test a fresh
shared encoder and unknown runtime ids."""

import struct

import pytest

import tarvik._testing as testing
import tarvik.orvo.commandprocessor as cp
import tarvik.orvo.config as rc
import tarvik.system.system as system
from tarvik.system.command import Command

# FORMATION_CMD payload in wire order: param3, param4, param1, param2, x, y, z, yaw, start_id,
# end_id, token, cmd, ack, type.
FORMATION = struct.Struct("<iihhhhhhHHHBBB")


def fc(cmd, param1=0, param2=0, param3=0, param4=0, x=0, y=0, z=0, yaw=0, plane=1, token=7, ack=0, type_=0):
    return FORMATION.pack(param3, param4, param1, param2, x, y, z, yaw, plane, plane, token, cmd, ack, type_)


def build_py(member, data):
    """The Python road: factory, processor class, get_buf."""
    return cp.CommandProcessorFactory.get_command_processor(Command(member, data)).get_buf()


def build_cpp(member, data):
    """The C++ road (encode_command) on a thread of its own, without the GIL."""
    return testing.encode_command_cpp(member, data)


def payload(frame):
    assert frame[0] == 0xFE and frame[1] == len(frame) - 8
    return bytes(frame[6:-2])


def seq():
    return cp._mavlink.seq


@pytest.fixture
def fresh():
    """A new shared encoder from the default ids, unknown bind_client and drone_id, system clock."""
    saved = {n: getattr(system, n) for n in ("mavlink_system_id", "mavlink_component_id")}
    rc.bind_client, rc.drone_id = 255, None
    cp.refresh_runtime_config()
    yield
    for name, value in saved.items():
        setattr(system, name, value)
    rc.bind_client, rc.drone_id = 255, None
    testing.set_command_clock(None)
    cp.refresh_runtime_config()


@pytest.fixture(params=["python", "cpp"])
def build(request, fresh):
    """Each test that takes it runs once per road."""
    return build_py if request.param == "python" else build_cpp
