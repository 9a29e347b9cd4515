"""Programs that end while their own threads still call the library.

    python exit_hook_child.py CASE JSON

hook_*: the application registers its clean-up with atexit before the library is imported (the
import happens inside a function); the hook sets a stop event and joins its worker, which loops a
library call (optionally holding a lock that the hook takes too). The program prints "ready" once
the worker is at work, then ends at the line "go" on its standard input.

library_code: daemon threads inside a library call that runs Python code when the main thread
ends.

mission: the application's clean-up hook (a pause, standing for flushing logs or joining a worker
with a time-out) registered before or after the import; a daemon mission thread flies forward in
a loop and connects again whenever a flight fails (optionally going on after a refused connect).
The program prints "ready" after the first flight and ends at "go".

land_hook: the application's clean-up hook lands the drone and prints what it saw as one JSON
line; registered before or after the import.

motion_mission: the application's clean-up hook (registered before or after the import) lands
the drone and pauses 0.5 s (registered after it, a pause registered before the import follows the
library's exit hook); a daemon mission thread loops one motion command (move, rotate, flip,
move_to) until it is refused, then prints how many of its calls returned and the refusal (a call
begun before the hook's LAND is refused apart, nothing sent, and the mission goes on).

server_at_exit: the control server's moving and other commands in a clean-up hook that runs after
the library's exit hook.

robust_connect / connect_race: robust_connect() in a clean-up hook that runs after the library's
exit hook; connect() with the library's exit hook run on its way (before the control server's own
check, or once the control server had stopped the link in force).

motion_race: the library's exit hook runs while a motion command is on its way, after its checks
and before its frame is sent.

moves: one or two daemon threads loop v.move() against a drone that acknowledges at once; the
main thread ends after 0.5 s (optionally with sys.stdout replaced by a slow Python writer)."""

import atexit
import json
import os
import sys
import threading
import time

sys.path.insert(1, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))  # the shared helpers
from child_python import connected_facade, say, say_on_daemon  # noqa: E402

stop = threading.Event()
held = threading.Lock()
workers = []
settings = {}


def clean_up():
    stop.set()
    if settings.get("lock"):
        with held:
            pass
    for w in workers:
        w.join()
    say("cleaned up")


def facade(opts):
    return connected_facade(opts["network"])


def stick_call(opts):
    v = facade(opts)
    forward = opts.get("forward", 0.0)

    pause = 0.0 if opts.get("unpaced") else 0.002

    def call():
        # 500 frames a second, or as fast as the loop goes (tens of thousands a second: the
        # drone's socket buffer overflows and the kernel drops frames).
        v.send_manual_control(forward)
        if pause:
            time.sleep(pause)
    return call


def store_call(opts):
    from tarvik.logging import SQLiteLogger
    store = SQLiteLogger(opts["db"])
    sid = store.start_session(1)
    return lambda: store.get_session(sid)


def hook(opts, make_call):
    settings.update(opts)
    atexit.register(clean_up)            # before the library is imported
    call = make_call(opts)
    begun = threading.Event()

    def loop():
        while not stop.is_set():
            if settings.get("lock"):
                with held:
                    call()
            else:
                call()
            begun.set()
    w = threading.Thread(target=loop, daemon=True)
    workers.append(w)
    w.start()
    begun.wait(10)
    time.sleep(0.2)
    say("ready")
    sys.stdin.readline()


class SlowOut:
    """A log sink whose write takes 5 ms."""

    def __init__(self, out):
        self.out = out

    def write(self, text):
        time.sleep(0.005)
        return self.out.write(text)

    def flush(self):
        self.out.flush()


def moves(opts):
    from velkiron import Direction, NotReady
    v = facade(opts)
    if opts.get("switch_interval"):
        sys.setswitchinterval(opts["switch_interval"])   # the GIL changes hands inside any Python code
    if opts.get("slow_stdout"):
        sys.stdout = SlowOut(sys.stdout)

    def loop(first):
        other = Direction.BACK if first == Direction.FORWARD else Direction.FORWARD
        try:
            while True:
                v.move(first, 20)
                v.move(other, 20)
        except NotReady as e:  # the library's exit hook has run: no traceback through sys.stderr
            say_on_daemon(f"refused: {e}")
    for i in range(opts["threads"]):
        threading.Thread(target=loop, args=(Direction.FORWARD if i == 0 else Direction.BACK,), daemon=True).start()
    time.sleep(0.5)


def library_code(opts):
    """Daemon threads inside a library call that runs Python code of its own when the main
    thread ends (the library's calls of that kind are short; this one never returns)."""
    from tarvik._testing import call_as_library

    def spin():
        n = 0
        while True:
            n += 1

    for _ in range(opts["threads"]):
        threading.Thread(target=call_as_library, args=(spin,), daemon=True).start()
    time.sleep(0.2)


def register_hook(opts, when, hook):
    if opts["hook"] == when:
        atexit.register(hook)


def mission(opts):
    pause = lambda: time.sleep(opts["hook_s"])   # noqa: E731
    register_hook(opts, "before", pause)
    v = facade(opts)
    register_hook(opts, "after", pause)
    flown = threading.Event()

    def fly():
        refused = False
        while True:
            if v.manual_fly(0.4, forward=0.4):
                flown.set()
                continue
            try:
                v.connect("127.0.0.1")
            except Exception as e:
                if not refused:
                    say_on_daemon(f"refused: {type(e).__name__}: {e}")  # also as the program ends
                    refused = True
                if not opts.get("persist"):
                    return              # said above: no traceback through sys.stderr
    threading.Thread(target=fly, daemon=True).start()
    flown.wait(10)
    say("ready")
    sys.stdin.readline()


def land_hook(opts):
    seen = {}

    def land():
        import velkiron                          # imported by then
        seen["connected"] = v.is_connected
        seen["land"] = v.land().name
        seen["neutral"] = v.stop_manual_control()
        seen["moving"] = v.send_manual_control(0.5)
        if opts.get("connect"):
            try:
                v.connect("127.0.0.1")
                seen["connect"] = "connected"
            except velkiron.NotReady as e:
                seen["connect"] = str(e)
            seen["connected after"] = v.is_connected
            seen["land again"] = v.land().name
        say(json.dumps(seen))
    register_hook(opts, "before", land)
    v = facade(opts)
    register_hook(opts, "after", land)
    v.send_manual_control(0.3)                   # the drone was moving
    say("ready")
    sys.stdin.readline()


MOTIONS = {
    "move": lambda v, velkiron: v.move(velkiron.Direction.FORWARD, 100),
    "rotate": lambda v, velkiron: v.rotate(90),
    "flip": lambda v, velkiron: v.flip(velkiron.FlipDirection.FORWARD),
    "move_to": lambda v, velkiron: v.move_to(100, 0, 100),
}


def motion_mission(opts):
    refused = threading.Event()

    def land_on_exit():
        say(f"LAND {v.land().name}")
        if opts["hook"] == "before":   # after the library's exit hook: the program joins its mission
            refused.wait(10)
        else:                          # before it: the mission flies on a while
            time.sleep(0.5)
    # Registered after the import, the landing comes before the library's exit hook: a later
    # clean-up (registered before the import) keeps the program going until the mission has
    # heard its refusal, as a program joins its mission's thread.
    atexit.register(refused.wait, 10 if opts["hook"] == "after" else 0)
    register_hook(opts, "before", land_on_exit)
    v = facade(opts)
    register_hook(opts, "after", land_on_exit)
    import velkiron
    command = MOTIONS[opts["command"]]
    begun = threading.Event()

    def mission():
        calls = 0
        while True:
            try:
                command(v, velkiron)
            except Exception as e:
                if isinstance(e, RuntimeError) and "told to land" in str(e):
                    continue   # a call begun before the hook's LAND: refused, nothing sent; the next flies
                say_on_daemon(f"returned {calls}; refused: {type(e).__name__}: {e}")
                refused.set()
                return
            calls += 1
            begun.set()
    threading.Thread(target=mission, daemon=True).start()
    begun.wait(10)
    time.sleep(0.3)


def robust_connect_at_exit(opts):
    def again():
        say(f"result {v.robust_connect('127.0.0.1')} connected {v.is_connected}")
        say(f"land {v.land().name}")
    atexit.register(again)
    v = facade(opts)


def server_at_exit(opts):
    """The control server's own methods in a clean-up hook that runs after the library's exit hook."""
    def calls():
        srv = v._server
        for name, call in [("forward", lambda: srv.single_fly_forward(50, 0)),
                           ("turn", lambda: srv.single_fly_turnleft(90, 0)),
                           ("hover", lambda: srv.single_fly_hover_flight(1, 0)),
                           ("touchdown", lambda: srv.single_fly_touchdown(0))]:
            try:
                say(f"{name} {call()!r}")
            except RuntimeError as e:
                say(f"{name} RuntimeError: {e}")
    atexit.register(calls)
    v = facade(opts)


def connect_race(opts):
    """The library's exit hook runs while connect() is on its way: before the control server's own
    check (the facade's check has passed), or once the control server has stopped the link in force
    and makes the new one."""
    import velkiron
    import tarvik.orvo.controlserver as controlserver
    from tarvik.system import taskcontroller
    v = facade(opts)
    if opts["when"] == "before the server's check":
        server = v._server

        class Racing:
            def __getattr__(self, name):
                return getattr(server, name)

            def connect(self, *args, **kwargs):
                taskcontroller._stop_all_links()
                return server.connect(*args, **kwargs)
        v._server = Racing()
    else:
        make_link = controlserver.TaskController

        def racing_link(*args, **kwargs):
            taskcontroller._stop_all_links()
            return make_link(*args, **kwargs)
        controlserver.TaskController = racing_link
    seen = {}
    try:
        v.connect("127.0.0.1")
        seen["connect"] = "connected"
    except velkiron.NotReady as e:
        seen["connect"] = f"NotReady: {e}"
    seen["connected"] = v.is_connected
    seen["land"] = v.land().name if v.is_connected else None
    say(json.dumps(seen))


def motion_race(opts):
    """The library's exit hook runs while a motion command is on its way, once every check has
    passed and before its frame is sent (the link stands in front of the connection's own)."""
    import velkiron
    from tarvik.system import taskcontroller
    v = facade(opts)
    server = v._server
    link = server._taskcontroller

    class Racing:
        def __getattr__(self, name):
            if name == "_task_link":          # the task sends through _send_command
                raise AttributeError(name)
            return getattr(link, name)

        def _send_command(self, *args, **kwargs):
            taskcontroller._stop_all_links()
            return link._send_command(*args, **kwargs)
    server._taskcontroller = Racing()
    seen = {}
    try:
        seen["move"] = v.move(velkiron.Direction.FORWARD, 100).name
    except velkiron.NotReady as e:
        seen["move"] = f"NotReady: {e}"
    server._taskcontroller = link
    seen["land"] = v.land().name
    say(json.dumps(seen))


CASES = {
    "hook_sticks": lambda opts: hook(opts, stick_call),
    "hook_store": lambda opts: hook(opts, store_call),
    "moves": moves,
    "library_code": library_code,
    "mission": mission,
    "land_hook": land_hook,
    "motion_mission": motion_mission,
    "robust_connect": robust_connect_at_exit,
    "server_at_exit": server_at_exit,
    "connect_race": connect_race,
    "motion_race": motion_race,
}


def main():
    name, opts = sys.argv[1], json.loads(sys.argv[2])
    if name not in CASES:
        raise SystemExit(f"no case {name}")
    CASES[name](opts)


if __name__ == "__main__":
    main()
