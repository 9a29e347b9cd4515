"""Kinematics of the simulated drone: position in cm, heading in degrees, no inertia.

Flight commands set a target that the drone approaches at the command's speed; stick frames set
velocities directly. Sticks fly in the frame of the flight commands: the forward stick (the frame's
x field) moves +x as move(FORWARD) does, the right stick (y) moves -y as move(RIGHT) does, up (z)
moves +z, and a positive rotate (r) turns the heading down.
"""

import math
from dataclasses import dataclass, field

# FORMATION_CMD command codes the model acts on.
LAND = 2
ARM = 4
DISARM = 5
AUX_SETUP = 7
ONE_KEY_TAKEOFF = 23
MISSION = 28
UP_DOWN = 29
FORWARD_BACK = 30
LEFT_RIGHT = 31
YAW_ANGLE = 32
STRAIGHT_FLIGHT = 35
CURVE_FLIGHT = 38

DEFAULT_TAKEOFF_CM = 80


def wrap_degrees(angle):
    """Heading folded into (-180, 180]."""
    angle = math.fmod(angle, 360.0)
    if angle > 180.0:
        angle -= 360.0
    elif angle <= -180.0:
        angle += 360.0
    return angle


@dataclass
class Motion:
    speed_cms: float = 100.0        # default speed of a flight command
    yaw_rate_dps: float = 90.0      # turn rate of a yaw command and of full rotate stick
    stick_speed_cms: float = 100.0  # speed at full forward/right/up stick
    stick_timeout: float = 0.5      # sticks fall back to centre after this long without a frame
    speedup: float = 1.0            # flight commands (not sticks) fly and turn this many times faster
    x: float = 0.0
    y: float = 0.0
    z: float = 0.0
    yaw: float = 0.0
    vx: float = 0.0
    vy: float = 0.0
    vz: float = 0.0
    armed: bool = False
    flight_time: float = 0.0        # seconds spent off the ground
    target: list = field(default_factory=lambda: [None, None, None])  # x, y, z in cm, None = hold
    target_yaw: float = None        # unwrapped degrees still to reach, None = hold
    speed: float = 100.0            # speed towards the current target
    sticks: tuple = (0, 0, 0, 0)    # last MANUAL_CONTROL x, y, z, r (-1000..1000)
    sticks_at: float = None         # time of the last stick frame
    # Bumped each time the target of x, y, z or yaw is set or dropped (reached, taken over): a
    # flight command's motion is done once every target it set has been dropped or replaced.
    goal_seq: list = field(default_factory=lambda: [0, 0, 0, 0])

    @property
    def flying(self):
        return self.z > 1.0

    def _base(self, axis):
        t = self.target[axis]
        return t if t is not None else (self.x, self.y, self.z)[axis]

    def command(self, msg):
        """Apply one FORMATION_CMD message. Returns True when the code moves the drone."""
        cmd = msg.cmd
        fast = self.speedup
        speed = msg.param1 if msg.param1 > 0 else self.speed_cms
        if cmd == ONE_KEY_TAKEOFF:
            self.target[2] = float(msg.param1 if msg.param1 > 0 else DEFAULT_TAKEOFF_CM)
            self.speed = self.speed_cms * fast
            self._mark(2)
        elif cmd == LAND:
            self.target[2] = 0.0
            self.speed = self.speed_cms * fast
            self._mark(2)
        elif cmd in (FORWARD_BACK, LEFT_RIGHT, UP_DOWN, STRAIGHT_FLIGHT, CURVE_FLIGHT):
            for axis, d in enumerate((msg.x, msg.y, msg.z)):
                if d:
                    self.target[axis] = self._base(axis) + d
                    self._mark(axis)
            self.speed = (speed if cmd != CURVE_FLIGHT else self.speed_cms) * fast
        elif cmd == MISSION:
            self.target = [float(msg.x), float(msg.y), float(msg.z)]
            self._mark(0, 1, 2)
            self.speed = (abs(msg.param1) if msg.param1 else self.speed_cms) * fast
        elif cmd == YAW_ANGLE:
            self.target_yaw = (self.target_yaw if self.target_yaw is not None else self.yaw) + msg.yaw
            self._mark(3)
        elif cmd == AUX_SETUP:
            self.x, self.y, self.z = float(msg.x), float(msg.y), float(msg.z)
            self.yaw = wrap_degrees(msg.yaw / 100.0)
            self.target = [None, None, None]
            self.target_yaw = None
            self._mark(0, 1, 2, 3)
        elif cmd == ARM:
            self.armed = True
        elif cmd == DISARM:
            self.armed = False
        else:
            return False
        return True

    def stick(self, x, y, z, r, now):
        self.sticks = (x, y, z, r)
        self.sticks_at = now
        if any(self.sticks):
            self.target = [None, None, None]  # the pilot takes over
            self.target_yaw = None
            self._mark(0, 1, 2, 3)

    def step(self, dt, now):
        if dt <= 0:
            return
        # the sticks act from the start of the step until they time out, targets for the rest
        held = 0.0
        if self.sticks_at is not None and any(self.sticks):
            held = min(dt, max(0.0, self.sticks_at + self.stick_timeout - (now - dt)))
        if held > 0.0:
            sx, sy, sz, sr = self.sticks
            k = self.stick_speed_cms / 1000.0
            self.vx, self.vy, self.vz = sx * k, -sy * k, sz * k
            self.x += self.vx * held
            self.y += self.vy * held
            self.z += self.vz * held
            self.yaw = wrap_degrees(self.yaw - sr * self.yaw_rate_dps / 1000.0 * held)
        if held < dt:
            self._to_target(dt - held)
        if self.z < 0.0:
            self.z, self.vz = 0.0, 0.0
        if self.flying:
            self.flight_time += dt

    def _to_target(self, dt):
        pos = [self.x, self.y, self.z]
        goal = [pos[i] if self.target[i] is None else self.target[i] for i in range(3)]
        delta = [g - p for g, p in zip(goal, pos)]
        dist = math.sqrt(sum(d * d for d in delta))
        reach = self.speed * dt
        if dist <= reach or dist == 0.0:
            self.x, self.y, self.z = goal
            self.vx = self.vy = self.vz = 0.0
            if any(t is not None for t in self.target):
                self._mark(0, 1, 2)
            self.target = [None, None, None]
        else:
            f = reach / dist
            self.vx, self.vy, self.vz = (d / dist * self.speed for d in delta)
            self.x, self.y, self.z = (p + d * f for p, d in zip(pos, delta))
        if self.target_yaw is not None:
            left = self.target_yaw - self.yaw
            turn = self.yaw_rate_dps * self.speedup * dt
            if abs(left) <= turn:
                self.yaw = wrap_degrees(self.target_yaw)
                self.target_yaw = None
                self._mark(3)
            else:
                step = math.copysign(turn, left)
                self.yaw += step
                if abs(self.yaw) > 180.0:  # keep the heading folded, the goal moves with it
                    wrapped = wrap_degrees(self.yaw)
                    self.target_yaw += wrapped - self.yaw
                    self.yaw = wrapped

    def _mark(self, *axes):
        for axis in axes:
            self.goal_seq[axis] += 1

    def claim(self, before):
        """The targets a flight command set: {axis: mark} for every axis whose mark moved since
        `before` (goal_seq copied before the command)."""
        return {a: m for a, (b, m) in enumerate(zip(before, self.goal_seq)) if b != m}

    def done(self, claim):
        """True once every target in `claim` has been reached, replaced or dropped."""
        return all(self.goal_seq[a] != m for a, m in claim.items())

    def time_to_target(self):
        """Seconds until the flight command under way has reached its target (0: none under way)."""
        pos = (self.x, self.y, self.z)
        dist = math.sqrt(sum((t - p) ** 2 for t, p in zip(self.target, pos) if t is not None))
        seconds = dist / self.speed if self.speed > 0 else 0.0
        if self.target_yaw is not None:
            seconds = max(seconds, abs(self.target_yaw - self.yaw) / (self.yaw_rate_dps * self.speedup))
        return seconds

    def settled(self):
        return all(t is None for t in self.target) and self.target_yaw is None
