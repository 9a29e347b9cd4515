"""Child interpreters that a test starts, and the lines they write for it.

A signal ignored by a process stays ignored in the programs it starts, and a background job of a
non-interactive shell starts with SIGINT ignored; a child interpreter then never turns SIGINT into
KeyboardInterrupt. The child sets Python's own handler first, however the test run was started.

A child writes each line the test reads in one write (`say`, or `say_on_daemon` on a daemon
thread that may still run at exit): with PYTHONUNBUFFERED set, print() writes the text and its end
apart (print(a, b) more pieces), and a line of the library's threads, written whole by the
library's line thread, could fall between them. Children import these from this folder (on their path
through PYTHONPATH, or put there by the child itself)."""
import contextlib
import os
import signal
import subprocess
import sys

from line_support import full_pipe

DEFAULT_SIGINT = "import signal; signal.signal(signal.SIGINT, signal.default_int_handler)\n"
HERE = os.path.dirname(os.path.abspath(__file__))
# The environment of a child whose sys.stdout is block-buffered (a pipe), however the tests run.
BUFFERED = {k: v for k, v in os.environ.items() if k != "PYTHONUNBUFFERED"}
# The same with this folder first on the child's path: a script child elsewhere (in tmp_path)
# imports these helpers too.
BUFFERED_WITH_HELPERS = dict(BUFFERED, PYTHONPATH=HERE + ":" + BUFFERED.get("PYTHONPATH", ""))


def python_c(code, *args):
    """The command line of `python -c code args...` whose SIGINT raises KeyboardInterrupt."""
    return [sys.executable, "-c", DEFAULT_SIGINT + code, *map(str, args)]


def connected_facade(network, **options):
    """A Velkiron connected to the test's simulated drone (`network`: its NetworkConfig settings),
    its file and command journals off unless `options` say otherwise; raises when the drone does
    not answer. The library is imported here, at the first call."""
    import velkiron
    from tarvik.config import DroneConfig, NetworkConfig

    options = {"enable_file_logging": False, "enable_command_logging": False, **options}
    v = velkiron.Velkiron(config=DroneConfig(network=NetworkConfig(**network)), **options)
    v.connect("127.0.0.1")
    return v


def say(line):
    """One line to stdout in one write, through sys.stdout (in order with the library's lines
    written there)."""
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def say_on_daemon(line):
    """One line to stdout in one write, past sys.stdout: the interpreter's end may stop a daemon
    thread anywhere, between the pieces of a write or inside a buffered stream's write with its
    lock taken (the interpreter's last flush then aborts the process)."""
    os.write(1, (line + "\n").encode())


def sigint_after(delay, fired):
    """SIGINT to this process from a daemon thread after `delay` s; the moment it is sent
    (monotonic) is appended to `fired` first."""
    import threading
    import time

    def fire():
        time.sleep(delay)
        fired.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)
    threading.Thread(target=fire, daemon=True).start()


def interrupted_after_ready(p, before_interrupt=None, timeout=20, after_lines=False):
    """Reads child `p`'s "ready" line; then, given `before_interrupt` (a pause, a wait; run first),
    sends it SIGINT. Its output and error text once it ended; it is killed when anything on the
    way fails. `after_lines`: lines before "ready" (a link's own) are passed over."""
    try:
        line = p.stdout.readline()
        while after_lines and line and line.strip() != "ready":
            line = p.stdout.readline()
        assert line.strip() == "ready", p.stderr.read() if p.poll() is not None else line
        if before_interrupt is not None:
            before_interrupt()
            p.send_signal(signal.SIGINT)
        return p.communicate(timeout=timeout)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()


@contextlib.contextmanager
def started_with_stderr(args, nobody_reads, **popen):
    """Child `args` started with its stdout a pipe and its stderr a pipe nobody reads (full before
    it starts) or one the test reads (`proc.stderr`); killed if still running at the end."""
    r = w = None
    if nobody_reads:
        r, w = full_pipe()
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=w if w is not None else subprocess.PIPE, text=True,
                            **popen)
    if w is not None:
        os.close(w)
    try:
        yield proc
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        if r is not None:
            os.close(r)


def in_fresh_interpreter(function, *args, timeout=120):
    """Runs a module-level function of a test module with `args` (literals) in a child
    interpreter and fails as it fails: for loops of full collections (gc.collect), which scan the
    whole heap, small there and large in a long test run."""
    import subprocess

    folder = os.path.dirname(os.path.abspath(sys.modules[function.__module__].__file__))
    code = (f"import sys; sys.path[:0] = [{folder!r}, {HERE!r}]; import {function.__module__} as m; "
            f"m.{function.__name__}(*{args!r})")
    r = subprocess.run(python_c(code), cwd=HERE, capture_output=True, text=True, timeout=timeout)
    assert r.returncode == 0, r.stdout + r.stderr
