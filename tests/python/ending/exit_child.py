"""A program that ends while a daemon thread is inside a blocking call of the library.

    python exit_child.py CASE JSON

CASE names one of the functions below, JSON its settings from the test. The program sets the call
up, starts it on a daemon thread, waits until it is under way, prints "ready" and then, at the
line "go" on its standard input, simply ends (the main thread returns). Its module teardown
takes 0.4 s, so the call's thread comes back while the interpreter ends."""

import atexit
import json
import os
import sys
import threading
import time

sys.path.insert(1, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))  # the shared helpers
from child_python import connected_facade, say  # noqa: E402

CASES = {}


def case(fn):
    CASES[fn.__name__] = fn
    return fn


def facade(opts, **options):
    return connected_facade(opts["network"], **options)


def wait_for(predicate, timeout=10.0):
    end = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > end:
            raise SystemExit("the call never got under way")
        time.sleep(0.01)


# Each case returns the blocking call (a callable) and, optionally, a predicate that tells it is under way.

@case
def buffer_get_data(opts):
    from tarvik.system.buffer import Buffer
    buf = Buffer()
    buf.set_blocking(1)
    return lambda: buf.get_data(16), None


@case
def msganalyzer_get_msg_loop(opts):
    from tarvik.orvo.msganalyzer import MsgAnalyzer
    from tarvik.system.buffer import Buffer
    buf = Buffer()
    reader = MsgAnalyzer(buf)

    def loop():
        while True:
            reader.get_msg()
    return loop, None


def send_forever(controller):
    chunk = b"\x55" * 65536

    def loop():
        while True:
            controller.send_buf(chunk)
    return loop


@case
def network_send_buf(opts):
    from tarvik.system.networkcontroller import NetworkController
    c = NetworkController()
    assert c.connect("127.0.0.1", opts["port"], "Tcp", 1)
    return send_forever(c), None


@case
def serial_send_buf(opts):
    from tarvik.system.serialcontroller import SerialController, set_port_provider
    master, slave = os.openpty()      # the master side is never read
    path = os.ttyname(slave)
    os.close(slave)
    set_port_provider(lambda: [(path, "Silicon Labs")])
    c = SerialController()
    assert c.connect(1)
    send = send_forever(c)

    def loop():
        keep = master  # noqa: F841  (held open, never read)
        send()
    return loop, None


@case
def sqlite_writes(opts):
    from sessionstore import snapshot
    from tarvik.logging import SQLiteLogger
    store = SQLiteLogger(opts["db"])
    sid = store.start_session(1)
    record = snapshot()

    def loop():
        while True:
            store.log_telemetry(sid, record)
            store.log_command(sid, "takeoff", {"h": 100}, 0, 1.0)
    return loop, None


@case
def sqlite_write_waiting_for_a_lock(opts):
    from tarvik.logging import SQLiteLogger
    store = SQLiteLogger(opts["db"])    # the test holds the file's lock from now on
    return lambda: store.start_session(1), None


@case
def manual_fly(opts):
    v = facade(opts)
    return lambda: v.manual_fly(60, forward=0.4), None


@case
def manual_fly_slow(opts):
    """Frames 2 s apart: the exit comes while the loop waits for its next frame."""
    v = facade(opts)
    return lambda: v.manual_fly(60, forward=0.4, rate_hz=0.5), None


def controller(opts):
    v = facade(opts)
    return v, v.create_flight_controller()


@case
def fly_to(opts):
    v, c = controller(opts)
    return lambda: c.fly_to(800, 800, 450, timeout=60), None


@case
def hover(opts):
    v, c = controller(opts)
    return lambda: c.hover(60), None


@case
def disconnect_pause(opts):
    from tarvik import _testing
    v = facade(opts)
    _testing.set_task_time_scale(20)     # the pause lasts 10 s
    server = v._server
    return v.disconnect, lambda: server._connect_status == 0    # the link is stopped: the pause runs


@case
def takeoff_wait(opts):
    v = facade(opts)
    return lambda: v.takeoff(), None


@case
def vision_wait(opts):
    v = facade(opts)
    return lambda: v.recognize_qr(1, timeout=30), None


@case
def video_stream_silent(opts):
    from tarvik.config import DroneConfig, NetworkConfig
    from tarvik.video import VideoStream
    config = DroneConfig(network=NetworkConfig(drone_ip="127.0.0.1", rtp_base_port=opts["port"] - 2))
    s = VideoStream(config=config, drone_ip="127.0.0.1", timeout=30)
    return lambda: s.start(blocking=True), None


@case
def media_download_stalls(opts):
    import velkiron
    from tarvik.config import DroneConfig, MediaConfig, NetworkConfig
    config = DroneConfig(network=NetworkConfig(**opts["network"]), media=MediaConfig(base_dir=opts["media_dir"]))
    v = velkiron.Velkiron(config=config, enable_file_logging=False, enable_command_logging=False)
    v._download_timeout = 60
    return lambda: v.download_photo("a.jpg"), None


# --- user code inside a library loop: the callback (or the overriding method) is at work in Python
# when the interpreter's end begins ---

def user_work(mode, seconds=5.0):
    """Python work of a few seconds: a busy loop, or sleeps of 5 ms."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if mode == "sleeping":
            time.sleep(0.005)
        else:
            sum(range(200))


def busy_callback(mode):
    begun = threading.Event()

    def on_frame(*frame):
        begun.set()
        user_work(mode)
    return on_frame, begun


@case
def manual_fly_on_frame(opts):
    v = facade(opts, enable_command_logging=opts.get("journal", False))
    on_frame, begun = busy_callback(opts["mode"])
    return lambda: v.manual_fly(30, forward=0.4, on_frame=on_frame), begun.is_set


@case
def server_manual_fly_on_frame(opts):
    v = facade(opts)
    on_frame, begun = busy_callback(opts["mode"])
    return lambda: v._server.manual_fly(30, forward=0.4, on_frame=on_frame), begun.is_set


@case
def fly_to_update_override(opts):
    from tarvik.control.flight_controller import ManualFlightController
    v = facade(opts)
    begun = threading.Event()

    class Working(ManualFlightController):
        def update(self):
            done = super().update()
            begun.set()
            user_work(opts["mode"])
            return done
    c = Working(v)
    return lambda: c.fly_to(800, 800, 450, timeout=60), begun.is_set


@case
def link_task_work(opts):
    """Python work repeated on a thread of the link (a task thread), at work when the program ends:
    the thread is held there, and the link's stop does not wait for it for good."""
    v = facade(opts)
    begun = threading.Event()

    def work():
        begun.set()
        user_work(opts["mode"])

    def call():
        v._server._taskcontroller._start_work_thread(work, repeat=True)
        threading.Event().wait()
    return call, begun.is_set


class SlowTeardown:
    """Kept in the sys module, whose contents go only once the interpreter has begun to end: its
    teardown takes a while, so the waiting thread comes back (its wait slices are shorter) while
    the interpreter ends."""

    def __del__(self, sleep=time.sleep):   # the module's names may be gone by then
        sleep(0.4)


def say_exit_wait():
    """Registered before the library's import, so it runs after the library's exit hook: tells on
    stderr what that hook's wait for the stick loops saw."""
    if "tarvik.system.taskcontroller" in sys.modules:
        from tarvik import _testing
        os.write(2, ("exit wait: " + json.dumps(_testing.exit_wait_seen()) + "\n").encode())


def main():
    name, opts = sys.argv[1], json.loads(sys.argv[2])
    call, under_way = CASES[name](opts)
    started = threading.Event()

    def run():
        started.set()
        call()
    threading.Thread(target=run, daemon=True).start()
    started.wait()
    if under_way is not None:
        wait_for(under_way)
    time.sleep(0.3)      # well inside the call
    say("ready")
    sys.stdin.readline()


if __name__ == "__main__":
    sys.exit_child_teardown = SlowTeardown()
    atexit.register(say_exit_wait)
    main()
