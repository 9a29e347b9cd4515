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
the run's end, with what runs under them (a program may start its children with another
environment, and a server's children, PostgreSQL's, write over that area: found by their parent
chain, and by the process group or session a marked process leads, however reparented since).
Zombies are passed over (they run nothing).

Killing: each process is signalled only while it is the one that was found (its start time, read
when it was found, still matches; through a pidfd where the kernel has them, so a pid used again
in between is never hit), and a stopped one is sent SIGCONT after SIGKILL."""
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


# The start time (clock ticks since boot) of each process as it was found: a pid is signalled only
# while it still names that process.
_seen = {}


def _stat(pid):
    """(state, parent pid, process group, session, start time) of a process, None when it is
    gone. Its start time is kept (`_seen`)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        st = fields[0], int(fields[1]), int(fields[2]), int(fields[3]), int(fields[19])
    except (OSError, ValueError, IndexError):
        return None
    _seen[int(pid)] = st[4]
    return st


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
    (this one by default): those marked with it, and every one under a marked one (by parent, or
    in the process group or session it leads); `owner`, this process and its parents left out."""
    owner = os.getpid() if owner is None else owner
    procs = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            st = _stat(entry)
            if st is not None and st[0] not in ("Z", "X"):
                procs[int(entry)] = st
    spared = {owner}
    pid = os.getpid()
    while pid in procs and pid not in spared:  # this process and its parents
        spared.add(pid)
        pid = procs[pid][1]
    marked = {pid for pid in procs if pid not in spared and _marked_by(pid, owner)}
    found = {}
    for pid, (_, parent, group, session, _) in procs.items():
        if pid in spared:
            continue
        if not (pid in marked or group in marked or session in marked):
            seen = set()
            while parent in procs and parent not in marked and parent not in seen:
                seen.add(parent)
                parent = procs[parent][1]
            if parent not in marked:
                continue
        found[pid] = command_line(pid)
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
        _kill_if_same(pid, _seen.get(pid))
    return left


def _kill_if_same(pid, start):
    """SIGKILL, then SIGCONT (a stopped process ends at once), to `pid` while it is the process
    that started at `start` (as found); never to another that got its pid since."""
    if start is None:
        return
    try:
        fd = os.pidfd_open(pid)
    except ProcessLookupError:
        return
    except OSError:  # no pidfds here: checked just before the kill
        fd = None
    try:
        st = _stat(pid)
        if st is None or st[4] != start:
            return
        for sig in (signal.SIGKILL, signal.SIGCONT):
            if fd is not None:
                signal.pidfd_send_signal(fd, sig)
            else:
                os.kill(pid, sig)
    except ProcessLookupError:
        pass
    finally:
        if fd is not None:
            os.close(fd)


def described(left):
    return "; ".join(f"{pid} ({cmd})" for pid, cmd in sorted(left.items()))


if __name__ == "__main__":
    # `python3 process_support.py OWNER GRACE`: the test command's own check at its end.
    import sys

    left = end_left(lambda: started_by(int(sys.argv[1])), float(sys.argv[2]))
    if left:
        print(f"processes the tests started still ran at the end (killed now): {described(left)}")
        sys.exit(1)
