"""Several simulated drones on one loopback network, as a classroom or a light show has them:
drone k at 127.0.0.(k + 2) with id k + 1, all on the same TCP and UDP command ports and all
sending their telemetry to one status port of the library, each from its own address. Each has a
camera of its own, streaming its own picture (its id drawn) from its own address to its video
port, rtp_base_port + 2 x its id."""

import socket

from .drone import SimDrone
from .ports import free_port, release

FIRST_HOST = 2  # 127.0.0.2: 127.0.0.1 stays the single drone's address


def fleet_host(index):
    if not 0 <= index < 250:
        raise ValueError(f"a fleet holds at most 250 drones on 127.0.0.2 to 127.0.0.251, not index {index}")
    return f"127.0.0.{FIRST_HOST + index}"


class SimFleet:
    """`count` drones; `options` go to every SimDrone, `per_drone(index)` (optional) returns
    options for one drone on top. Ports given as 0 or left out are chosen free (the same ports
    for every drone: each binds them on its own address). `rtp_base_port` given is every drone's
    (`run.py --drones N`: 9000, the library's default); left out, each drone picks its own, so
    that its video port is a free pair (in `drone_configs()`)."""

    def __init__(self, count, *, tcp_port=0, udp_command_port=0, status_port=None, plane_ids=None,
                 per_drone=None, **options):
        if count < 1:
            raise ValueError("a fleet has at least one drone")
        self.tcp_port = tcp_port or free_port(socket.SOCK_STREAM)
        self.udp_command_port = udp_command_port or free_port(socket.SOCK_DGRAM)
        self.status_port = status_port or free_port(socket.SOCK_DGRAM)
        self._chosen_ports = [p for p, given in ((self.tcp_port, tcp_port), (self.udp_command_port, udp_command_port),
                                                 (self.status_port, status_port)) if not given]
        options.setdefault("spoof_host", "127.0.1.1")  # an address no drone of the fleet has
        self.drones = []
        for i in range(count):
            o = dict(options)
            if per_drone is not None:
                o.update(per_drone(i) or {})
            o.setdefault("plane_id", plane_ids[i] if plane_ids is not None else i + 1)
            self.drones.append(SimDrone(host=fleet_host(i), tcp_port=self.tcp_port,
                                        udp_command_port=self.udp_command_port, status_port=self.status_port, **o))

    def start(self):
        try:
            for d in self.drones:
                d.start()
        except BaseException:
            self.stop()
            raise
        return self

    def stop(self):
        for d in self.drones:
            d.stop()

    def release_ports(self):
        """Once the fleet is stopped and no link of its test binds them: lets go of the free ports
        it and its drones chose (see SimDrone.release_ports)."""
        for d in self.drones:
            d.release_ports()
        for p in self._chosen_ports:
            release(p)
        self._chosen_ports = []

    @property
    def errors(self):
        return [f"drone {d.host}: {e}" for d in self.drones for e in d.errors]

    def __getitem__(self, i):
        return self.drones[i]

    def __iter__(self):
        return iter(self.drones)

    def __len__(self):
        return len(self.drones)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def drone_configs(self, **sections):
        """One DroneConfig per drone (`sections` as SimDrone.drone_config takes them)."""
        return [d.drone_config(**sections) for d in self.drones]
