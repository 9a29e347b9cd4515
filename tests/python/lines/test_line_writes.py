"""A library line written on the caller's own thread behaves as print(): Ctrl-C ends a write that
waits for a slow reader and reaches the program, every exception the write raises reaches the
caller, nothing is written twice; a stream that cannot encode the line gets it escaped; a stream
closed when the program started drops the library's lines. Each case runs a child program."""
import os
import select
import shutil
import signal
import subprocess
import sys
import sysconfig
import textwrap
import time

import pytest

from child_python import DEFAULT_SIGINT, HERE
from line_support import full_pipe
from test_lines_stalled import BUFFERED, read_all

pytestmark = pytest.mark.timeout(120)


def child(code, *args, env=BUFFERED, **kw):
    return subprocess.Popen([sys.executable, "-c", DEFAULT_SIGINT + code, *map(str, args)], cwd=HERE, env=env,
                            stderr=subprocess.PIPE, **kw)


def wait_line(p, want, timeout=10.0):
    """Reads p's stderr up to the line starting with `want`; that line."""
    buf = b""
    end = time.monotonic() + timeout
    while True:
        for line in buf.split(b"\n")[:-1]:
            if line.startswith(want):
                return line
        left = end - time.monotonic()
        if left <= 0 or not select.select([p.stderr], [], [], left)[0]:
            pytest.fail(f"no line {want!r} within {timeout} s: {buf[-2000:]!r}")
        chunk = os.read(p.stderr.fileno(), 65536)
        if not chunk:
            pytest.fail(f"the child ended first: {buf.decode(errors='replace')[-2000:]}")
        buf += chunk


CTRL_C_IN_A_LINE = r"""
import os, threading, time
from tarvik import _testing
ticks = [0]
def ticker():
    while True:
        ticks[0] += 1
        time.sleep(0.005)
threading.Thread(target=ticker, daemon=True).start()
os.write(2, b"ready\n")
try:
    _testing.diag_line("y" * 200000)    # through sys.stdout: waits for the reader
    os.write(2, b"not interrupted\n")
except KeyboardInterrupt:
    os.write(2, b"interrupted %d\n" % ticks[0])
"""


def test_ctrl_c_during_a_line_that_waits_for_a_slow_reader_ends_the_write_as_print_does():
    r, w = full_pipe()
    p = child(CTRL_C_IN_A_LINE, stdout=w)
    os.close(w)
    try:
        wait_line(p, b"ready")
        time.sleep(0.5)  # the line waits for the reader
        ticks_before = None
        p.send_signal(signal.SIGINT)
        sent = time.monotonic()
        line = wait_line(p, b"interrupted")
        took = time.monotonic() - sent
        assert took < 1.0, f"the interrupt reached the program after {took:.2f} s"
        ticks_before = int(line.split()[1])
        assert ticks_before >= 40, f"a pure-Python thread ran {ticks_before} times in 0.5 s: the GIL was held"
        out = read_all(r, b"\x00", timeout=5)  # the rest, until the child ends
        p.wait(timeout=10)
        assert out.count(b"y") <= 200000, f"{out.count(b'y')} bytes of a 200000-byte line: written twice"
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        os.close(r)


SIGNAL_IN_A_WRITE = r"""
import os, signal, sys, time
from tarvik import _testing
import velkiron                  # imported before "ready": the signal lands in the call, never the import
def on_term(*_):
    sys.exit(3)
def on_alarm(*_):
    raise TimeoutError("alarm")
signal.signal(signal.SIGTERM, on_term)
signal.signal(signal.SIGALRM, on_alarm)
class Tee:                       # a Python stream held up: the signal lands inside its write
    def __init__(self, real):
        self.real = real
    def write(self, s):
        time.sleep(5)
        return self.real.write(s)
    def flush(self):
        self.real.flush()
sys.stdout = Tee(sys.stdout)
os.write(2, b"ready\n")
try:
    {call}
    time.sleep(5)
    os.write(2, b"nothing raised\n")
except TimeoutError:
    os.write(2, b"caught TimeoutError\n")
except KeyboardInterrupt:
    os.write(2, b"caught KeyboardInterrupt\n")
"""

CALLS = {
    "diagnostic line": "_testing.diag_line('a library line')",
    "facade's printed line": "velkiron.Velkiron(enable_logging=False, enable_file_logging=False,"
                             " enable_command_logging=False).robust_connect('127.0.0.1', timeout=0.2)",
}
SIGNALS = [  # (signal, what the program shows, its exit status)
    (signal.SIGTERM, None, 3),
    (signal.SIGALRM, b"caught TimeoutError", 0),
    (signal.SIGINT, b"caught KeyboardInterrupt", 0),
]
# robust_connect turns an Exception raised inside it into False, as it would one of print(): its
# case is the exceptions that are no Exception.
SIGNAL_CASES = [(call, *s) for call in CALLS for s in SIGNALS
                if not (call == "facade's printed line" and s[0] == signal.SIGALRM)]


@pytest.mark.parametrize("call, sig, shown, status", SIGNAL_CASES, ids=[f"{c[1].name}-{c[0]}" for c in SIGNAL_CASES])
def test_every_exception_a_lines_write_raises_reaches_the_caller(call, sig, shown, status):
    p = child(SIGNAL_IN_A_WRITE.replace("{call}", CALLS[call]), stdout=subprocess.PIPE)
    try:
        wait_line(p, b"ready")
        time.sleep(0.5)  # inside the tee's write (the facade's first line comes at once)
        p.send_signal(sig)
        sent = time.monotonic()
        if shown is not None:
            wait_line(p, shown)
        p.wait(timeout=10)
        took = time.monotonic() - sent
        err = p.stderr.read()
        assert p.returncode == status, (p.returncode, err[-2000:])
        assert took < 2.0, f"{sig.name}: the program went on {took:.1f} s"
        assert b"nothing raised" not in err
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()


OTHER_THREAD = r"""
import sys, threading, time
from tarvik import _testing
class Closed:
    def write(self, s):
        raise ValueError("the stream is closed")
    def flush(self):
        pass
sys.stdout = Closed()
seen = []
def work():
    try:
        _testing.diag_line("a line")
        for _ in range(100):
            time.sleep(0.01)
        seen.append("nothing raised")
    except ValueError:
        seen.append("ValueError")
t = threading.Thread(target=work)
t.start()
t.join()
sys.stderr.write(seen[0] + "\n")
"""


def test_an_exception_of_a_lines_write_on_another_thread_reaches_that_thread():
    p = subprocess.run([sys.executable, "-c", OTHER_THREAD], capture_output=True, text=True, timeout=60)
    assert p.returncode == 0 and p.stderr.strip() == "ValueError", p.stderr


ENCODING = r"""
import sys
from tarvik import _testing
if len(sys.argv) > 1:
    sys.stdout = open(sys.argv[1], "w", encoding="ascii")
_testing.diag_line("caf\u00e9 \u2713 ok")
sys.stdout.flush()
"""


def test_a_stream_that_cannot_encode_a_line_gets_it_escaped(tmp_path):
    p = subprocess.run([sys.executable, "-c", ENCODING], capture_output=True, timeout=60,
                       env=dict(BUFFERED, PYTHONIOENCODING="ascii"))
    assert p.returncode == 0, p.stderr
    assert p.stdout == b"caf\\xe9 \\u2713 ok\n"
    log = tmp_path / "app.log"
    p = subprocess.run([sys.executable, "-c", ENCODING, str(log)], capture_output=True, timeout=60, env=BUFFERED)
    assert p.returncode == 0, p.stderr
    assert p.stdout == b"" and log.read_bytes() == b"caf\\xe9 \\u2713 ok\n"


CLOSED_AT_START = r"""
import sys
from tarvik import _testing
f = open(sys.argv[1], "w")          # takes descriptor 1
assert f.fileno() == 1 and sys.stdout is None
_testing.diag_line("library line of a thread", on_thread=True)
_testing.diag_line("library line of the caller")
f.write("the program's own line\n")
f.close()
"""


def test_lines_of_a_stream_closed_at_start_are_dropped(tmp_path):
    log = tmp_path / "app.log"
    sh = shutil.which("sh")
    p = subprocess.run([sh, "-c", 'exec "$0" "$@" >&-', sys.executable, "-c", CLOSED_AT_START, str(log)],
                       capture_output=False, stderr=subprocess.PIPE, timeout=60, env=BUFFERED)
    assert p.returncode == 0, p.stderr
    assert log.read_text() == "the program's own line\n"


NEVER_READ = """
import sys, threading, time
sys.stdout.write("x" * 8190)
from tarvik import _testing
threading.Thread(target=lambda: _testing.diag_line("connect to 127.0.0.1"), daemon=True).start()
time.sleep(0.3)
"""


def test_the_exit_wait_for_a_daemon_threads_line_ends_soon_when_the_stream_never_moves():
    """The reader never reads: the process ends (aborting at the last flush, as with print())
    within a few seconds, not after the full wait for a stream that moves."""
    r, w = full_pipe()
    start = time.monotonic()
    p = subprocess.Popen([sys.executable, "-c", NEVER_READ], stdout=w, stderr=subprocess.PIPE, env=BUFFERED)
    os.close(w)
    try:
        p.communicate(timeout=30)
        took = time.monotonic() - start
        assert took < 8.0, f"the program took {took:.1f} s to end"
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        os.close(r)


EMBED = r"""
#include <Python.h>
#include <stdio.h>
static const char* CODE =
    "import sys\n"
    "for name in ('tarvik', 'velkiron'):\n"
    "    try:\n"
    "        __import__(name)\n"
    "        print('cycle', CYCLE, name, 'loaded', flush=True)\n"
    "    except ImportError as e:\n"
    "        print('cycle', CYCLE, name, 'ImportError', e, flush=True)\n";
int main(void) {
  for (int cycle = 1; cycle <= 2; ++cycle) {
    Py_Initialize();
    char set[32];
    snprintf(set, sizeof set, "CYCLE = %d\n", cycle);
    PyRun_SimpleString(set);
    PyRun_SimpleString(CODE);
    if (Py_FinalizeEx() < 0) return 2;
  }
  return 0;
}
"""


def embedding_host(tmp_path):
    cc = shutil.which("cc") or shutil.which("gcc")
    include, libdir = sysconfig.get_paths()["include"], sysconfig.get_config_var("LIBDIR")
    ldlib = sysconfig.get_config_var("LDLIBRARY") or ""
    if not cc or not ldlib.endswith(".so") or not os.path.exists(os.path.join(libdir, ldlib)):
        pytest.skip("no C compiler or no shared libpython to embed")
    src = tmp_path / "host.c"
    src.write_text(EMBED)
    exe = tmp_path / "host"
    version = sysconfig.get_config_var("LDVERSION") or sysconfig.get_python_version()
    subprocess.run([cc, str(src), "-o", str(exe), f"-I{include}", f"-L{libdir}", f"-Wl,-rpath,{libdir}",
                    f"-lpython{version}"], check=True, timeout=120)
    return exe


def test_a_second_load_after_the_interpreter_was_finalized_is_a_clear_import_error(tmp_path):
    exe = embedding_host(tmp_path)
    env = dict(os.environ, PYTHONHOME=sys.base_prefix,
               PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    p = subprocess.run([str(exe)], capture_output=True, text=True, timeout=60, env=env)
    lines = p.stdout.splitlines()
    assert lines[:2] == ["cycle 1 tarvik loaded", "cycle 1 velkiron loaded"], (p.stdout, p.stderr[-2000:])
    assert len(lines) == 4 and all(
        line.startswith(f"cycle 2 {name} ImportError {name} cannot be loaded more than once per process")
        for line, name in zip(lines[2:], ("tarvik", "velkiron"))), (p.stdout, p.stderr[-2000:])
    assert p.returncode == 0, p.stderr[-2000:]


def test_a_module_dropped_from_sys_modules_loads_again_in_the_same_interpreter():
    """The healthy road beside the refusal above: no finalization, no refusal."""
    code = ("import importlib, sys, tarvik, velkiron\n"
            "importlib.reload(tarvik)\n"
            "del sys.modules['velkiron']\n"
            "import velkiron\n"
            "del sys.modules['tarvik']\n"
            "import tarvik\n"
            "print(velkiron.Velkiron.__name__)\n")
    p = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert p.returncode == 0 and p.stdout == "Velkiron\n", p.stderr[-2000:]


DEVICE_LINES = r"""
import atexit, sys

def late():
    # After the library's exit hook: the line thread writes to the descriptor once the
    # interpreter is done.
    for i in range(3):
        _testing.diag_line(f"line {i}", on_thread=True)

atexit.register(late)
from tarvik import _testing
_testing.say_lines_written_at_exit()
"""


def test_a_device_that_is_no_terminal_is_never_opened_again(tmp_path):
    """Standard output on a character device that is not a terminal (a serial port: opening it
    again may change its lines): the library writes through the program's own descriptor."""
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    node = tmp_path / "device"
    os.mknod(node, 0o600 | 0o020000, os.makedev(1, 3))  # a character device, no terminal
    out = open(node, "wb")
    ino = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
    assert ino >= 0
    try:
        assert libc.inotify_add_watch(ino, str(node).encode(), 0x20) >= 0  # IN_OPEN
        p = subprocess.run([sys.executable, "-c", DEVICE_LINES], cwd=HERE, stdout=out, stderr=subprocess.PIPE,
                           timeout=60, env=BUFFERED)
        assert p.returncode == 0 and p.stderr.splitlines()[-1] == b"lines written: 3", p.stderr[-2000:]
        try:
            events = os.read(ino, 4096)
        except BlockingIOError:
            events = b""
        assert len(events) == 0, f"the device was opened again ({len(events) // 16} events)"
    finally:
        os.close(ino)
        out.close()
