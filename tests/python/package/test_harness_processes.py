"""The test command's run-end check (tests/python/process_support.py): what runs under a process
the tests started is found and ended however its environment was changed and wherever it was
reparented, a frozen one too, and a pid is killed only while it names the process that was found."""

import contextlib
import os
import re
import signal
import subprocess
import sys

import pytest

import pgcluster
import process_support
from wait_support import wait_until

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def _owner():
    # A number no pid can have (past the kernel's largest pid_max), so only this test's marked
    # processes carry it.
    return str(4194304 + os.getpid())


def _marked_env(owner):
    env = dict(os.environ)
    env[process_support.MARK] = ":".join(p for p in (env.get(process_support.MARK, ""), owner) if p)
    return env


def _ended(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except OSError:
        return True


def _pids_from(proc, count):
    return [int(proc.stdout.readline()) for _ in range(count)]


def _cleared(pid):
    """Waits until `pid` runs `sleep` with its empty environment (no longer the shell's marked copy)."""
    wait_until(lambda: process_support.command_line(pid) == "sleep 300", what=f"process {pid} running sleep")


def _cleared_child(owner, started, frozen):
    # a marked shell whose child runs with an empty environment (as a server's children write
    # over theirs)
    sh = subprocess.Popen(["sh", "-c", "env -i sleep 300 & echo $!; wait"], env=_marked_env(owner),
                          stdout=subprocess.PIPE, text=True)
    started.append(sh)
    (child,) = _pids_from(sh, 1)
    started.append(_by_pid(child))
    _cleared(child)
    if frozen:
        os.kill(child, signal.SIGSTOP)
    return [sh.pid, child], [child]


def _orphan_in_session(owner, started, frozen):
    # a marked session leader whose grandchild (empty environment) was reparented when its parent
    # ended: only the session names it
    sh = subprocess.Popen(["setsid", "sh", "-c", "(env -i sleep 300 & echo $!); echo $$; exec sleep 300"],
                          env=_marked_env(owner), stdout=subprocess.PIPE, text=True)
    started.append(sh)
    orphan, leader = _pids_from(sh, 2)  # its parent (the subshell) has ended by now
    started.append(_by_pid(orphan))
    _cleared(orphan)
    if frozen:
        os.kill(orphan, signal.SIGSTOP)
    return [leader, orphan], [orphan]


def _postgres_backend(owner, started, frozen):
    # a marked PostgreSQL server with one client's backend (frozen: SIGSTOP)
    if pgcluster.server_bin_dir() is None:
        pytest.skip("PostgreSQL server not installed")
    cluster = pgcluster.Cluster()
    started.append(cluster)
    saved = os.environ.get(process_support.MARK)
    os.environ[process_support.MARK] = _marked_env(owner)[process_support.MARK]
    try:
        cluster.start()
    finally:
        if saved is None:
            del os.environ[process_support.MARK]
        else:
            os.environ[process_support.MARK] = saved
    client = subprocess.Popen(["psql", "-X", "-q", "-h", cluster.dir, "-U", pgcluster.SUPERUSER, "-d", "postgres",
                               "-c", "select pg_sleep(300)"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    started.append(client)
    query = "select pid from pg_stat_activity where query like 'select pg_sleep(300)%'"
    backend = int(wait_until(lambda: cluster.psql(query), what="the client's backend")[0][0])
    server = cluster.server_pids()  # a worker that ends meanwhile is passed over
    started.extend(_by_pid(pid) for pid in server)
    if frozen:
        os.kill(backend, signal.SIGSTOP)
    return server[:1] + [backend], server


def _by_pid(pid):
    """A process the test started, ended by its id (while it is that process) if still running
    (None: it has ended already)."""
    st = process_support._stat(pid)
    return pid, st and st[4]


def _stop(started):
    for thing in reversed(started):
        if isinstance(thing, tuple):
            process_support._kill_if_same(*thing)
            continue
        if isinstance(thing, pgcluster.Cluster):
            with contextlib.suppress(subprocess.CalledProcessError):
                thing.stop()
            continue
        with contextlib.suppress(ProcessLookupError):
            thing.kill()
        thing.wait(timeout=30)
        if thing.stdout:
            thing.stdout.close()


@pytest.mark.parametrize("make", [_cleared_child, _orphan_in_session, _postgres_backend],
                         ids=["cleared-environment", "orphan-in-session", "postgres-backend"])
@pytest.mark.parametrize("frozen", [False, True], ids=["running", "frozen"])
def test_the_run_end_check_ends_what_runs_under_a_marked_process(make, frozen):
    owner, started = _owner(), []
    try:
        named, gone = make(owner, started, frozen)
        r = subprocess.run([sys.executable, os.path.join(HERE, "process_support.py"), owner, "0.2"],
                           capture_output=True, text=True, timeout=60)
        assert r.returncode == 1, (r.stdout, r.stderr)
        for pid in named:
            assert re.search(rf"[:;] {pid} \(", r.stdout), (pid, r.stdout)
        for pid in set(named) | set(gone):
            wait_until(lambda: _ended(pid), what=f"process {pid} ended")
    finally:
        _stop(started)


def test_a_pid_that_names_another_process_now_is_not_killed():
    # what was found (its start time) is not what runs under that pid now: a pid used again
    owner = _owner()
    sleeper = subprocess.Popen(["sleep", "300"], env=_marked_env(owner))
    try:
        def found_then_reused():
            left = process_support.started_by(int(owner))
            for pid in left:
                process_support._seen[pid] -= 1
            return left

        left = process_support.end_left(found_then_reused, 0)
        assert list(left) == [sleeper.pid]
        assert sleeper.poll() is None and not _ended(sleeper.pid)
        left = process_support.end_left(lambda: process_support.started_by(int(owner)), 0)
        assert list(left) == [sleeper.pid] and sleeper.wait(timeout=30) == -signal.SIGKILL
    finally:
        sleeper.kill()
        sleeper.wait(timeout=30)
