"""The processes the tests start, found and ended by id.

A test's own: `descendants()` of this process (its children, theirs, through every thread's
children file) that were not there at the test's start and are not under one that was (a server
a fixture of wider scope started may start children of its own while the test runs), nor
started by the set-up of a fixture of wider scope (`keep()`: one asked for in the middle of the
test, `request.getfixturevalue`, lives on after it). The
library's own helper programs for this process (`tarvik-<name> <mode> <this pid>`: the window
host) live as long as the program that started them: they are no test's, and the run's end
checks that they went with their program.

The run's own: the test command (scripts/test.sh) and every pytest process of a run (the run's,
each xdist worker, a test's own pytest) add their pid to the environment variable MARK as they start (`mark_this_process()`, at the top of
conftest.py), so every process started from it afterwards (a child program, its reaper, a
guardian the library starts, a server and its children), however far it was reparented, carries
that pid in its environment as the kernel kept it at its exec: `started_by(pid)` finds them at
the run's end. Zombies are passed over (they run nothing)."""
import os
import signal
import time

MARK = "TARVIK_TEST_OWNERS"


def mark_this_process():
    """Adds this process's pid to MARK (once): what it starts from now on carries it."""
    pids = os.environ.get(MARK, "").split(":")
    if str(os.getpid()) not in pids:
        os.environ[MARK] = ":".join([p for p in pids if p] + [str(os.getpid())])


# Processes a fixture of wider scope than a test started: never a test's own.
_kept = set()


def keep(pids):
    """`pids` (and what runs under them) live across tests."""
    _kept.update(pids)


def _stat(pid):
    """(state, parent pid) of a process, None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return fields[0], int(fields[1])
    except (OSError, ValueError, IndexError):
        return None


def _marked_by(pid, owner):
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            env = f.read()
    except OSError:
        return False
    prefix = MARK.encode() + b"="
    for entry in env.split(b"\0"):
        if entry.startswith(prefix):
            return str(owner).encode() in entry[len(prefix):].split(b":")
    return False


def command_line(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            text = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        text = ""
    return text[:200] or "?"


def started_by(owner=None):
    """{pid: command line} of every running process started from the pytest process `owner`
    (this one by default), itself left out."""
    owner = os.getpid() if owner is None else owner
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) in (owner, os.getpid()):
            continue
        st = _stat(entry)
        if st is None or st[0] in ("Z", "X"):
            continue
        if _marked_by(entry, owner):
            found[int(entry)] = command_line(entry)
    return found


def descendants(pid=None):
    """{pid: parent pid} of every running process under `pid` (this process by default)."""
    top = os.getpid() if pid is None else pid
    found, todo = {}, [top]
    while todo:
        parent = todo.pop()
        try:
            tasks = os.listdir(f"/proc/{parent}/task")
        except OSError:
            continue
        for task in tasks:
            try:
                with open(f"/proc/{parent}/task/{task}/children") as f:
                    kids = [int(k) for k in f.read().split()]
            except OSError:
                continue
            for kid in kids:
                st = _stat(kid)
                if kid not in found and st is not None and st[0] not in ("Z", "X"):
                    found[kid] = parent
                    todo.append(kid)
    return found


def _helper_of_this_process(pid):
    """Whether `pid` is one of the library's helper programs started for this process."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            argv = f.read().split(b"\0")[:-1]
    except OSError:
        return False
    return (len(argv) == 3 and os.path.basename(argv[0]).startswith(b"tarvik-")
            and argv[2] == str(os.getpid()).encode())


def own_new(before):
    """This process's descendants that were not in `before` and are not under one that was, nor
    the library's helpers of this process: {pid: command line}."""
    now = descendants()
    _kept.intersection_update(now)
    old = set(before) | _kept
    new = {}
    for pid, parent in now.items():
        if pid in old or _helper_of_this_process(pid):
            continue
        while parent in now and parent not in old:
            parent = now[parent]
        if parent not in old:
            new[pid] = command_line(pid)
    return new


def end_left(find, grace):
    """Waits up to `grace` s for the processes `find()` names ({pid: command line}) to end by
    themselves, then kills those still running, each by its id (SIGKILL). Returns what had to be
    killed ({pid: command line}, as found before the kill)."""
    end = time.monotonic() + grace
    left = find()
    while left and time.monotonic() < end:
        time.sleep(0.02)
        left = find()
    for pid in left:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    return left


def described(left):
    return "; ".join(f"{pid} ({cmd})" for pid, cmd in sorted(left.items()))


if __name__ == "__main__":
    # `python3 process_support.py OWNER GRACE`: the test command's own check at its end.
    import sys

    left = end_left(lambda: started_by(int(sys.argv[1])), float(sys.argv[2]))
    if left:
        print(f"processes the tests started still ran at the end (killed now): {described(left)}")
        sys.exit(1)
