"""A program that forks with the facade connected.

    python fork_child.py CASE JSON

The forked child does CASE ("exit": nothing; "disconnect"; "connect": a connect of its own;
"commands": looks at the facade and tries commands), writes what it saw as one JSON line to the
pipe and leaves with sys.exit(0) (the ordinary exit: atexit hooks, interpreter teardown). The parent
waits for it, then checks that its own link still works, and prints one JSON line:
{"child_status": ..., "child": {...}, "parent": {...}}."""

import json
import os
import sys
import time

sys.path.insert(1, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))  # the shared helpers
from child_python import connected_facade, say  # noqa: E402


def heartbeat_time():
    import velkiron
    return velkiron._tarvik_datacenter().get_received_time("Plane", "heartbeat")


def outcome(fn):
    try:
        return {"value": repr(fn())}
    except Exception as e:    # noqa: BLE001 - the test reads what happened
        return {"error": type(e).__name__, "text": str(e)}


def in_child(name, v, extra):
    seen = {}
    if name == "disconnect":
        seen["disconnect"] = outcome(v.disconnect)
    elif name == "connect":
        seen["connect"] = outcome(lambda: v.connect("127.0.0.1"))
        seen["connected"] = v.is_connected
    elif name == "commands":
        from velkiron import Direction
        seen["connected"] = v.is_connected
        seen["state_connected"] = v.get_state().is_connected
        seen["move"] = outcome(lambda: v.move(Direction.FORWARD, 20))
        seen["sticks"] = outcome(lambda: v.send_manual_control(0.3))
        seen["link_forked"] = v._server._taskcontroller.forked
    for thing in extra:
        seen[thing] = outcome(EXTRAS[thing])
    return seen


# Other objects with threads, made in the parent before the fork and ended by the child's exit.
EXTRAS = {}
KEEP = []


def make_extras(opts):
    for thing in opts.get("extras", []):
        if thing == "store":
            from tarvik.logging import SQLiteLogger
            store = SQLiteLogger(opts["db"])
            sid = store.start_session(1)
            KEEP.append(store)
            EXTRAS["store"] = lambda store=store, sid=sid: store.get_session(sid) is not None
        elif thing == "video":
            from tarvik.config import DroneConfig, NetworkConfig
            from tarvik.video import VideoStream
            config = DroneConfig(network=NetworkConfig(drone_ip="127.0.0.1", rtp_base_port=opts["rtp_port"] - 2))
            s = VideoStream(config=config, drone_ip="127.0.0.1", timeout=30)
            s.start(blocking=False)
            KEEP.append(s)
            EXTRAS["video"] = lambda s=s: str(s.state)
        elif thing == "postgres":
            import asyncio
            from tarvik.logging import PostgresLogger
            pg = PostgresLogger(opts["dsn"])
            asyncio.run(pg.connect())
            pg_sid = pg.start_session(1)
            KEEP.append(pg)
            EXTRAS["postgres"] = lambda pg=pg, sid=pg_sid: pg.get_session(sid) is not None
        elif thing == "web":
            import http.client
            from tarvik.video.web import WebStreamServer
            server = WebStreamServer(port=0)
            server.start()
            KEEP.append(server)

            def index(server=server):
                c = http.client.HTTPConnection("127.0.0.1", server.port, timeout=5)
                c.request("GET", "/")
                status = c.getresponse().status
                c.close()
                return status
            EXTRAS["web"] = lambda server=server: server.is_running
            EXTRAS["web_index"] = index


def main():
    name, opts = sys.argv[1], json.loads(sys.argv[2])
    v = connected_facade(opts["network"])
    make_extras(opts)
    time.sleep(0.3)
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        try:
            seen = in_child(name, v, [t for t in EXTRAS if t != "web_index"])
        except BaseException as e:   # noqa: BLE001
            seen = {"failed": f"{type(e).__name__}: {e}"}
        os.write(w, (json.dumps(seen) + "\n").encode())
        os.close(w)
        sys.exit(0)
    os.close(w)
    with os.fdopen(r) as pipe:
        child = json.loads(pipe.readline() or "{}")
    _, status = os.waitpid(pid, 0)
    # The parent's link after the child's end.
    from velkiron import Direction
    before = heartbeat_time()
    time.sleep(0.5)
    parent = {
        "connected": v.is_connected,
        "heartbeat_advanced": heartbeat_time() > before,
        "move": repr(v.move(Direction.FORWARD, 20)),
        "sticks": v.send_manual_control(0.0),
    }
    for thing in EXTRAS:
        parent[thing] = outcome(EXTRAS[thing])
    say(json.dumps({"child_status": os.waitstatus_to_exitcode(status), "child": child, "parent": parent}))
    v.disconnect()


if __name__ == "__main__":
    main()
