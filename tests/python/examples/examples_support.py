"""What the examples' tests share: the folders, and the simulated drones the examples fly by
default (`tools/simdrone/run.py --drones 3`, on 127.0.0.2 to 127.0.0.4 and the library's default
ports, started as a user starts them)."""
import os
import signal
import subprocess
import sys
from pathlib import Path

from wait_support import wait_until

ROOT = Path(__file__).resolve().parents[3]
EXAMPLES = ROOT / "examples"
RUN_SIMDRONE = ROOT / "tools" / "simdrone" / "run.py"
ADDRESSES = ["127.0.0.2", "127.0.0.3", "127.0.0.4"]

DEFAULT_PORTS_LOCK = "/tmp/simdrone-default-ports.lock"
LOCK_WAIT = 240.0     # held one test at a time: another run waits at most its longest test
# The library's defaults: TCP commands and media; UDP commands, status and video (drones 1 to 3, RTP
# and RTCP).
TCP_PORTS = {8888, 12346}
UDP_PORTS = {8085, 8668, *range(9002, 9008)}


def bound_ports(kind):
    """Local ports of this network namespace's sockets from the kernel's tables (no probe socket:
    one bound for a moment could take the port from whoever opens it then): TCP listening only
    (a connection waiting out its close holds nothing a listener needs), UDP all."""
    found = set()
    for table in (f"/proc/net/{kind}", f"/proc/net/{kind}6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if kind == "udp" or fields[3] == "0A":
                        found.add(int(fields[1].rsplit(":", 1)[1], 16))
        except FileNotFoundError:
            pass
    return found


def open_lock_file():
    """The default ports' lock file, shared by the users that run tests here."""
    try:
        return os.open(DEFAULT_PORTS_LOCK, os.O_RDONLY)   # an existing one: a sticky /tmp may refuse O_CREAT
    except FileNotFoundError:
        fd = os.open(DEFAULT_PORTS_LOCK, os.O_RDONLY | os.O_CREAT, 0o666)
    try:
        os.fchmod(fd, 0o666)
    except OSError:
        pass
    return fd


def taken_default_ports():
    return sorted(TCP_PORTS & bound_ports("tcp")) + sorted(UDP_PORTS & bound_ports("udp"))


class SimulatedDrones:
    """`run.py --drones 3` (or `run.py` with `args`, running `count` drones) started in `folder`;
    its output goes to `log`."""

    def __init__(self, folder, args=("--drones", "3"), count=len(ADDRESSES)):
        self.log = folder / "simdrone.log"
        self.count = count
        with open(self.log, "wb") as out:
            self.process = subprocess.Popen([sys.executable, str(RUN_SIMDRONE), *args, "--quiet"],
                                            stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                            cwd=folder)

    def output(self):
        return self.log.read_text(errors="replace")

    def wait_listening(self):
        def listening():
            if self.process.poll() is not None:
                raise AssertionError(f"the simulated drones ended ({self.process.returncode}):\n{self.output()}")
            return self.output().count("simdrone listening") == self.count
        wait_until(listening, timeout=30, what="the simulated drones listening")

    def stop(self):
        """Ctrl-C, as a user stops them; they stop their drones and say so."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
                raise AssertionError(f"the simulated drones did not stop on Ctrl-C:\n{self.output()}")
        assert self.process.returncode == 0, self.output()
        assert "simdrone stopped" in self.output(), self.output()
