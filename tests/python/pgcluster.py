"""A throwaway PostgreSQL cluster for tests: initdb into a temporary folder, a server that
listens only on a Unix socket in that folder (no TCP, no password), stopped and removed at
the end. Run as root, the server runs as an unprivileged user (Debian's ``postgres``, or a
system user made for the purpose)."""

import contextlib
import glob
import os
import pwd
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

from wait_support import wait_until  # noqa: F401  (the tests import it from here too)

SUPERUSER = "tarvik"


def server_bin_dir():
    """The newest installed server's bin folder, or None."""
    found = [d for d in glob.glob("/usr/lib/postgresql/*/bin") if os.path.exists(os.path.join(d, "initdb"))]
    if not found:
        return None
    return max(found, key=lambda d: int(d.split("/")[-2]) if d.split("/")[-2].isdigit() else 0)


def _server_user():
    for name in ("postgres", "tarvik-pg"):
        try:
            return pwd.getpwnam(name)
        except KeyError:
            pass
    subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", "tarvik-pg"],
                   check=True, capture_output=True)
    return pwd.getpwnam("tarvik-pg")


class Cluster:
    def __init__(self):
        self.bin = server_bin_dir()
        if self.bin is None:
            raise RuntimeError("no PostgreSQL server installed (Debian package postgresql)")
        # Not under pytest's own temporary folder: that one is private to the test user, and
        # the server's user must reach its socket folder.
        self.dir = tempfile.mkdtemp(prefix="tarvik-pg-")
        self.data = os.path.join(self.dir, "data")
        self.log = os.path.join(self.dir, "server.log")
        self.as_user = []
        if os.geteuid() == 0:
            user = _server_user()
            os.chown(self.dir, user.pw_uid, user.pw_gid)
            self.as_user = ["runuser", "-u", user.pw_name, "--"]
        self.started = False

    def _run(self, *args):
        return subprocess.run(self.as_user + list(args), check=True, capture_output=True, text=True)

    def start(self):
        self._run(os.path.join(self.bin, "initdb"), "-D", self.data, "-A", "trust", "-U", SUPERUSER,
                  "-E", "UTF8", "--no-locale", "--no-sync")
        self.opts = (f"-k {self.dir} -c listen_addresses='' -c fsync=off -c full_page_writes=off "
                     f"-c max_connections=200")
        try:
            self._run(os.path.join(self.bin, "pg_ctl"), "-D", self.data, "-o", self.opts, "-l", self.log, "-w",
                      "-t", "60", "start")
        except subprocess.CalledProcessError:
            with open(self.log) as f:
                raise RuntimeError("PostgreSQL did not start:\n" + f.read())
        self.started = True
        return self

    def dsn(self, dbname="postgres", search_path=None):
        text = f"host={self.dir} dbname={dbname} user={SUPERUSER}"
        if search_path:
            text += f" options=-csearch_path={search_path}"
        return text

    def psql(self, sql, dbname="postgres"):
        """Runs SQL as the superuser; returns the output rows (tab-separated, unaligned)."""
        out = subprocess.run(["psql", "-X", "-q", "-A", "-t", "-F", "\t", "-v", "ON_ERROR_STOP=1",
                              "-h", self.dir, "-U", SUPERUSER, "-d", dbname, "-c", sql],
                             check=True, capture_output=True, text=True)
        return [line.split("\t") for line in out.stdout.splitlines() if line]

    def hold_lock(self, table, seconds):
        """A psql session holding an exclusive lock on `table` for `seconds` from the moment it is
        seen held (a short hold could otherwise come and go between two looks); returned once the
        lock is held. kill() lets it go at once (ended at once if it is never held)."""
        holder = LockHolder(["psql", "-X", "-q", "-h", self.dir, "-U", "tarvik", "-d", "postgres"])
        try:
            holder.send(f"BEGIN; LOCK TABLE {table} IN ACCESS EXCLUSIVE MODE;\n")
            wait_until(lambda: self.psql("SELECT count(*) FROM pg_locks WHERE mode = 'AccessExclusiveLock' "
                                         "AND granted AND relation IS NOT NULL")[0][0] != "0", what="lock taken")
        except BaseException:
            holder.kill()
            holder.wait()
            raise
        holder.release_after(seconds)
        return holder

    def restart(self):
        """A fast restart: every client connection is ended by the server."""
        self._run(os.path.join(self.bin, "pg_ctl"), "-D", self.data, "-o", self.opts, "-l", self.log, "-m", "fast",
                  "-w", "-t", "60", "restart")

    def server_pids(self):
        """The postmaster's pid and those of its children."""
        with open(os.path.join(self.data, "postmaster.pid")) as f:
            main = int(f.readline())
        pids = [main]
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    stat = f.read()
            except OSError:
                continue
            if int(stat.rsplit(")", 1)[1].split()[1]) == main:
                pids.append(int(entry))
        return pids

    @contextlib.contextmanager
    def paused(self):
        """Every server process stopped (SIGSTOP) inside the block, resumed (SIGCONT) after it.
        The postmaster is stopped first, so no child starts after the children are listed; a
        child that ends meanwhile (the backend of a client that has just left) is passed over."""
        pids = []
        try:
            main = self.server_pids()[0]
            os.kill(main, signal.SIGSTOP)
            pids.append(main)
            for pid in self.server_pids()[1:]:
                try:
                    os.kill(pid, signal.SIGSTOP)
                    pids.append(pid)
                except ProcessLookupError:
                    pass
            yield pids
        finally:
            for pid in pids:
                try:
                    os.kill(pid, signal.SIGCONT)
                except ProcessLookupError:
                    pass

    def stop(self):
        try:
            if self.started:
                self._run(os.path.join(self.bin, "pg_ctl"), "-D", self.data, "-m", "immediate", "-w", "stop")
        finally:
            self.started = False
            shutil.rmtree(self.dir, ignore_errors=True)


def running_cluster():
    """A started cluster of its own for a fixture to yield from, stopped afterwards; the test is
    skipped when the server package is not installed."""
    import pytest

    if server_bin_dir() is None:
        pytest.skip("PostgreSQL server not installed")
    cluster = Cluster()
    try:
        cluster.start()
        yield cluster
    finally:
        cluster.stop()


def schema_dsn(cluster, name):
    """A connection string whose tables live in a new schema `name`."""
    cluster.psql(f"CREATE SCHEMA {name}")
    return cluster.dsn(search_path=name)


def module_server():
    """A module-scoped fixture giving the test module a cluster of its own, for tests that pause,
    freeze or restart it: ``server = pgcluster.module_server()`` in the module."""
    import pytest

    @pytest.fixture(scope="module")
    def server():
        yield from running_cluster()

    return server


def schema_fixture(prefix):
    """A fixture giving each test a new schema (named `prefix` and a number) on the module's
    `server`: ``schema = pgcluster.schema_fixture("e")`` in the module."""
    import itertools

    import pytest

    numbers = itertools.count(1)

    @pytest.fixture
    def schema(server):
        name = f"{prefix}{next(numbers)}"
        server.psql(f"CREATE SCHEMA {name}")
        return name

    return schema


def count_rows(server, schema, table, where="true"):
    """The rows of `schema`.`table` that `where` selects."""
    return int(server.psql(f"SELECT count(*) FROM {schema}.{table} WHERE {where}")[0][0])


def threads_named(*names):
    """The threads of this process whose name is one of `names` (the stores' pool workers are
    pg-pool, their closers pg-close)."""
    n = 0
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                n += f.read().strip() in names
        except OSError:
            pass
    return n


class Relay:
    """A TCP front on loopback for a cluster's Unix socket. `delay`: each new connection is linked
    after that many seconds (a slow TLS, authentication or name lookup); `accepted` counts the
    handshakes started. slow(seconds, count) links the next `count` connections (every one when
    None) that late from then on (a loaded machine's server). dead() makes it a dead host: its
    connections go silent and new ones are never answered (SYNs dropped at a full accept queue)."""

    def __init__(self, unix_path, delay=0.0):
        self.unix_path, self.delay, self.accepted = unix_path, delay, 0
        self.slowed = None  # [seconds, connections left or None]
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        self.is_dead = threading.Event()
        self.stopped = threading.Event()
        self.sockets = []
        self.threads = []
        self._start(self._accept)

    def _start(self, target, *args):
        t = threading.Thread(target=target, args=args, daemon=True)
        self.threads.append(t)
        t.start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            self.accepted += 1
            self.sockets.append(client)
            delay = self.delay
            if self.slowed and self.slowed[1] != 0:
                delay = self.slowed[0]
                if self.slowed[1] is not None:
                    self.slowed[1] -= 1
            self._start(self._link, client, delay)

    def slow(self, seconds, count=None):
        self.slowed = [seconds, count]

    def _link(self, client, delay):
        if self.stopped.wait(delay):
            return
        upstream = socket.socket(socket.AF_UNIX)
        upstream.connect(self.unix_path)
        self.sockets.append(upstream)
        for a, b in ((client, upstream), (upstream, client)):
            self._start(self._pump, a, b)

    def _pump(self, a, b):
        while not self.stopped.is_set():
            if not select.select([a], [], [], 0.05)[0] or self.is_dead.is_set():
                continue
            try:
                data = a.recv(65536)
                if not data:
                    b.shutdown(socket.SHUT_WR)
                    return
                b.sendall(data)
            except OSError:
                return

    def dead(self):
        self.is_dead.set()
        self.listener.shutdown(socket.SHUT_RDWR)  # wakes the accept
        self.listener.close()
        self.threads[0].join(5)
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", self.port))
        self.listener.listen(0)
        for _ in range(3):  # fill the accept queue
            s = socket.socket()
            s.setblocking(False)
            try:
                s.connect(("127.0.0.1", self.port))
            except BlockingIOError:
                pass
            self.sockets.append(s)
        time.sleep(0.1)

    def close(self):
        self.stopped.set()
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()
        for t in list(self.threads):
            t.join(5)
        for s in self.sockets:
            s.close()


def older_store_held(server, schema):
    """A sessions table made before the drone_address column, which a dashboard's transaction
    left open holds (read, not written): the column step waits for it. Returns the end of it."""
    server.psql(f"CREATE TABLE {schema}.sessions (session_id TEXT PRIMARY KEY, drone_id INTEGER NOT NULL, "
                f"start_time TIMESTAMPTZ NOT NULL, end_time TIMESTAMPTZ, notes TEXT)")
    app = f"dash_{schema}"
    dashboard = subprocess.Popen(["psql", "-X", "-q", "-h", server.dir, "-U", "tarvik", "-d", "postgres", "-c",
                                  f"BEGIN; SELECT count(*) FROM {schema}.sessions; SELECT pg_sleep(30); COMMIT;"],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                 env=dict(os.environ, PGAPPNAME=app))

    def end():
        server.psql(f"SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = '{app}'")
        dashboard.kill()
        dashboard.wait()
    try:
        wait_until(lambda: server.psql(f"SELECT count(*) FROM pg_locks WHERE relation = '{schema}.sessions'::regclass "
                                       f"AND granted")[0][0] != "0", what="the dashboard's lock")
    except BaseException:
        end()
        raise
    return end


def column_count(server, schema):
    return int(server.psql(f"SELECT count(*) FROM pg_attribute WHERE attrelid = '{schema}.sessions'::regclass "
                           f"AND attname = 'drone_address'")[0][0])


class LockHolder:
    """A psql session fed on its standard input; its transaction ends with COMMIT after a timer,
    or with the session when killed (an idle session's server process sees the end at once)."""

    def __init__(self, argv):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, text=True)
        self.timer = None

    def send(self, text):
        self.proc.stdin.write(text)
        self.proc.stdin.flush()

    def _commit(self):
        with contextlib.suppress(OSError, ValueError):
            self.send("COMMIT;\n")
            self.proc.stdin.close()

    def release_after(self, seconds):
        self.timer = threading.Timer(seconds, self._commit)
        self.timer.daemon = True
        self.timer.start()

    def kill(self):
        if self.timer:
            self.timer.cancel()
        self.proc.kill()

    def wait(self, timeout=None):
        if self.timer:
            self.timer.join(timeout)
        return self.proc.wait(timeout)
