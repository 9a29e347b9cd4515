"""Child interpreters that a test interrupts with SIGINT.

A signal ignored by a process stays ignored in the programs it starts, and a background job of a
non-interactive shell starts with SIGINT ignored; a child interpreter then never turns SIGINT into
KeyboardInterrupt. The child sets Python's own handler first, however the test run was started."""
import sys

DEFAULT_SIGINT = "import signal; signal.signal(signal.SIGINT, signal.default_int_handler)\n"


def python_c(code, *args):
    """The command line of `python -c code args...` whose SIGINT raises KeyboardInterrupt."""
    return [sys.executable, "-c", DEFAULT_SIGINT + code, *map(str, args)]
