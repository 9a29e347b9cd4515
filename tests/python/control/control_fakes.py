"""Stand-ins for the flight controller's tests: a data center holding one flight-data report
and a drone object with the members the controller uses (`_server._taskcontroller._datacenter`,
`send_manual_control`, `takeoff`, `land`, `get_obstacles`)."""

import threading
import time
from types import SimpleNamespace

from tarvik.core.models import Obstacles
from tarvik.core.types import CommandResult


class Report:
    """A flight-data report: x, y, z in cm, yaw in hundredths of a degree."""

    def __init__(self, x, y, z, yaw):
        self.x, self.y, self.z, self.yaw = x, y, z, yaw


class FakeDataCenter:
    """The ("Plane", "flight_data") entry with its receive time on time.monotonic()."""

    def __init__(self):
        self.report = None
        self.received = None
        self.reads = 0

    def store(self, x, y, z, yaw_deg=0.0, age=0.0, received=None):
        self.report = Report(int(round(x)), int(round(y)), int(round(z)), int(round(yaw_deg * 100)))
        self.received = received if received is not None else time.monotonic() - age

    def clear(self):
        self.report = self.received = None

    def _entry(self, device, datatype, id):
        return (device, datatype, id) == ("Plane", "flight_data", 0) and self.report is not None

    def get_data(self, device, datatype, id=0):
        self.reads += 1
        return self.report if self._entry(device, datatype, id) else None

    def get_received_time(self, device, datatype, id=0):
        return self.received if self._entry(device, datatype, id) else None


class FakeDrone:
    """Records every manual-control command; `fail_after` sends make the next ones raise."""

    def __init__(self, datacenter=None):
        self.datacenter = datacenter if datacenter is not None else FakeDataCenter()
        self._server = SimpleNamespace(_taskcontroller=SimpleNamespace(_datacenter=self.datacenter))
        self.sent = []
        self.fail_after = None
        self.error = RuntimeError("link down")
        self.on_send = None
        self.takeoff_result = CommandResult.SUCCESS
        self.land_result = CommandResult.SUCCESS
        self.calls = []
        self.obstacles = Obstacles(forward=True)

    def send_manual_control(self, forward=0.0, right=0.0, up=0.0, rotate=0.0):
        if self.fail_after is not None and len(self.sent) >= self.fail_after:
            self.sent.append(("failed", forward, right, up, rotate))
            raise self.error
        self.sent.append((forward, right, up, rotate))
        if self.on_send:
            self.on_send(forward, right, up, rotate)
        return True

    @property
    def commands(self):
        return [s for s in self.sent if s[0] != "failed"]

    @property
    def last(self):
        return self.commands[-1]

    def takeoff(self, height_cm=100, led=None, blocking=True):
        self.calls.append(("takeoff", height_cm))
        return self.takeoff_result

    def land(self, led=None, blocking=True):
        self.calls.append(("land",))
        return self.land_result

    def get_obstacles(self):
        return self.obstacles


class FlyingDrone(FakeDrone):
    """A drone that moves: full stick is `speed` cm/s (and `turn` degrees/s), the sticks in the
    flight commands' frame (forward +x, right -y, up +z, positive rotate turns the heading down).
    A background thread reports the pose every `period` seconds, as telemetry arrives."""

    def __init__(self, x=0.0, y=0.0, z=100.0, yaw=0.0, speed=1000.0, turn=360.0, period=0.02):
        super().__init__()
        self.pose = [x, y, z, yaw]
        self.sticks = (0.0, 0.0, 0.0, 0.0)
        self.speed, self.turn, self.period = speed, turn, period
        self.frozen = False  # no more reports: telemetry goes stale
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._at = time.monotonic()
        self.datacenter.store(x, y, z, yaw)
        self._thread = threading.Thread(target=self._run, name="fake-telemetry", daemon=True)
        self._thread.start()

    def send_manual_control(self, forward=0.0, right=0.0, up=0.0, rotate=0.0):
        result = super().send_manual_control(forward, right, up, rotate)
        with self._lock:
            self._advance()
            self.sticks = (forward, right, up, rotate)
        return result

    def _advance(self):
        now = time.monotonic()
        dt, self._at = now - self._at, now
        forward, right, up, rotate = self.sticks
        self.pose[0] += forward * self.speed * dt
        self.pose[1] -= right * self.speed * dt
        self.pose[2] += up * self.speed * dt
        self.pose[3] = (self.pose[3] - rotate * self.turn * dt + 180.0) % 360.0 - 180.0

    def _run(self):
        while not self._stop.wait(self.period):
            with self._lock:
                self._advance()
                if not self.frozen:
                    self.datacenter.store(*self.pose)

    def close(self):
        self._stop.set()
        self._thread.join(5)
