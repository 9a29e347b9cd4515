"""tarvik.video: the data model bound at import, everything else resolved on first read, with
an install hint when its module cannot be loaded."""
import os
import subprocess
import sys
import textwrap
import threading

import pytest

import tarvik.video as video
import tarvik.video.types as types

ALL = [
    "Frame", "Detection", "BoundingBox", "FrameCallback", "StreamState", "StreamConfig", "VideoStream",
    "VideoStreamSimple", "RTSPStream", "VideoDisplay", "VideoDisplayAsync", "show_frame", "VideoRecorder",
    "SegmentedRecorder", "RecordingConfig", "BaseDetector", "DetectorConfig", "ONNXDetector", "YOLODetector",
    "YOLOSegmentDetector", "FilterDetector", "DrawDetections", "DetectionLogger", "FrameCrop", "SaveDetectionCrop",
    "MJPEGStreamer", "WebStreamServer",
]
STREAM = "Install the 'video' extra for streaming support."
DISPLAY = "Install the 'video' extra for display support."
RECORDING = "Install the 'video' extra for recording support."
VISION = "Install the 'vision' extra for detection support."
YOLO = "Install the YOLO detection dependencies."
WEB = "Install the 'web' extra for browser streaming support."
HINTS = {
    "VideoStream": STREAM, "VideoStreamSimple": STREAM, "RTSPStream": STREAM, "VideoDisplay": DISPLAY,
    "VideoDisplayAsync": DISPLAY, "show_frame": DISPLAY, "VideoRecorder": RECORDING, "SegmentedRecorder": RECORDING,
    "RecordingConfig": RECORDING, "BaseDetector": VISION, "DetectorConfig": VISION, "DrawDetections": VISION,
    "DetectionLogger": VISION, "FilterDetector": VISION, "FrameCrop": VISION, "SaveDetectionCrop": VISION,
    "ONNXDetector": VISION, "YOLODetector": YOLO, "YOLOSegmentDetector": YOLO, "MJPEGStreamer": WEB,
    "WebStreamServer": WEB,
}
MODULES = {"VideoStream": "stream", "VideoStreamSimple": "stream", "RTSPStream": "stream", "VideoDisplay": "display",
           "VideoDisplayAsync": "display", "show_frame": "display", "VideoRecorder": "recording",
           "SegmentedRecorder": "recording", "RecordingConfig": "recording", "MJPEGStreamer": "web",
           "WebStreamServer": "web"}


def run_fresh(code):
    """Runs `code` in a new interpreter (a fresh module table); returns its standard output."""
    r = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return r.stdout


def test_export_list_and_table():
    assert video.__all__ == ALL
    assert {k: v[2] for k, v in video._LAZY_EXPORTS.items()} == HINTS
    assert all(v == ("." + MODULES.get(k, "detection"), k, HINTS[k]) for k, v in video._LAZY_EXPORTS.items())
    for name in ("BoundingBox", "Detection", "Frame", "FrameCallback", "StreamConfig", "StreamState"):
        assert getattr(video, name) is getattr(types, name)
    assert video.import_module.__name__ == "import_module"


def test_import_loads_only_the_data_model():
    out = run_fresh("""
        import sys
        import tarvik.video as v
        loaded = sorted(m for m in sys.modules if m.startswith("tarvik.video"))
        print(loaded)
        print(sorted(n for n in vars(v) if n in v._LAZY_EXPORTS))
        print(dir(v).count("VideoStream"), [n for n in v._LAZY_EXPORTS if n not in dir(v)])
        try:
            v.stream
        except AttributeError as e:
            print(e)
        v.RTSPStream
        print(sorted(n for n in vars(v) if n in v._LAZY_EXPORTS), "stream" in vars(v))
        print(dir(v).count("VideoStream"), dir(v).count("RTSPStream"))
        assert v.VideoStream.__module__ == "tarvik.video.stream"
        print(dir(v).count("VideoStream"), dir(v) == sorted(dir(v)))
    """).splitlines()
    assert out[0] == "['tarvik.video', 'tarvik.video.types']"
    assert out[1] == "[]"
    assert out[2] == "1 []"
    assert out[3] == "module 'tarvik.video' has no attribute 'stream'"
    assert out[4] == "['RTSPStream'] True"
    assert out[5] == "1 2"
    assert out[6] == "2 True"


def test_unknown_name():
    with pytest.raises(AttributeError) as info:
        video.Foo
    assert str(info.value) == "module 'tarvik.video' has no attribute 'Foo'"
    assert info.value.__cause__ is None
    assert getattr(video, "Foo", 7) == 7 and not hasattr(video, "Foo")


def module_of(name):
    return "tarvik.video." + MODULES.get(name, "detection")


def hide_module(monkeypatch, module):
    """Makes `module` unavailable, as a module that was not built is: its import raises
    ModuleNotFoundError. What an earlier test loaded is set aside and restored afterwards."""

    class NotBuilt:
        def find_spec(self, name, path=None, target=None):
            if name == module:
                raise ModuleNotFoundError(f"No module named '{name}'", name=name)

    monkeypatch.setattr(sys, "meta_path", [NotBuilt()] + sys.meta_path)
    monkeypatch.delitem(sys.modules, module, raising=False)
    for name in ALL:
        if name in video._LAZY_EXPORTS and module_of(name) == module:
            monkeypatch.delitem(vars(video), name, raising=False)


@pytest.mark.parametrize("name", [n for n in ALL if n in video._LAZY_EXPORTS])
def test_names_of_modules_not_built_raise_their_hint(monkeypatch, name):
    hide_module(monkeypatch, module_of(name))
    before = dict(vars(video))
    for _ in range(2):  # nothing is bound, so every read tries again
        with pytest.raises(ImportError) as info:
            getattr(video, name)
        assert str(info.value) == f"{name} is unavailable. {HINTS[name]}"
        assert isinstance(info.value.__cause__, ModuleNotFoundError)
        assert info.value.__suppress_context__
    assert dict(vars(video)).keys() == before.keys()
    with pytest.raises(ImportError):
        hasattr(video, name)  # only AttributeError counts as absent


@pytest.mark.parametrize("module, first", [("tarvik.video.display", "VideoDisplay"),
                                           ("tarvik.video.detection", "BaseDetector")])
def test_wildcard_import_stops_at_the_first_unavailable_name(monkeypatch, module, first):
    hide_module(monkeypatch, module)
    with pytest.raises(ImportError, match=f"^{first} is unavailable"):
        exec("from tarvik.video import *", {})


def test_wildcard_import_binds_every_name():
    names = {}
    exec("from tarvik.video import *", names)
    assert all(names[n] is getattr(video, n) for n in ALL)


def test_missing_streaming_libraries_leave_the_data_model_usable():
    out = run_fresh("""
        import sys
        import tarvik  # its importer goes first in sys.meta_path; the failing one goes before it
        class NoStream:
            def find_spec(self, name, path=None, target=None):
                if name == "tarvik.video.stream":
                    raise ImportError("libavformat.so.59: cannot open shared object file")
        sys.meta_path.insert(0, NoStream())
        import numpy as np
        import tarvik.video as v
        f = v.Frame(np.zeros((2, 2, 3), np.uint8))
        print(f.size, v.StreamState.STOPPED.name, "VideoStream" in dir(v))
        for _ in range(2):
            try:
                v.VideoStream
            except ImportError as e:
                print(e, "|", e.__cause__)
        print("VideoStream" in vars(v))
    """).splitlines()
    assert out[0] == "(2, 2) STOPPED True"
    assert out[1] == out[2] == (
        "VideoStream is unavailable. Install the 'video' extra for streaming support. | "
        "libavformat.so.59: cannot open shared object file")
    assert out[3] == "False"


def env_without_the_runtime(tmp_path):
    """The environment of a process that imports a copy of the package without its video runtime
    library (FFmpeg and OpenCV under it)."""
    import shutil
    import tarvik

    pkg = os.path.dirname(tarvik.__file__)
    shutil.copytree(pkg, tmp_path / "tarvik", ignore=shutil.ignore_patterns("libtarvik_video.so", "__pycache__"))
    return dict(os.environ, PYTHONPATH=str(tmp_path))


def test_without_the_video_runtime_only_the_data_model_works(tmp_path):
    code = textwrap.dedent("""
        import sys
        import numpy as np
        import tarvik.video as v
        box = v.BoundingBox(0, 0, 2, 2)
        f = v.Frame(np.zeros((2, 2, 3), np.uint8), detections=[v.Detection("a", 0.5, box)])
        print(f.size, f.copy().frame_number, v.StreamConfig(drone_ip="127.0.0.1").rtp_port > 0)
        for op in (f.to_jpeg, f.to_rgb, f.draw_detections, lambda: v.Detection("a", 0.5, box, class_id=1),
                   lambda: v.VideoStream, lambda: v.VideoDisplay, lambda: v.VideoRecorder,
                   lambda: v.WebStreamServer):
            try:
                op()
            except ImportError as e:
                print(type(e).__name__, "|", e, "|", e.__cause__)
        print("avformat" in open("/proc/self/maps").read())
    """)
    env = env_without_the_runtime(tmp_path)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, env=env)
    assert r.returncode == 0, r.stderr
    out = r.stdout.splitlines()
    assert out[0] == "(2, 2) 0 True"
    for line in out[1:5]:
        assert line.startswith("ImportError | the video runtime cannot be loaded: ") and "libtarvik_video.so" in line
    for line, name in zip(out[5:9], ["VideoStream", "VideoDisplay", "VideoRecorder", "WebStreamServer"]):
        assert line.startswith(f"ImportError | {name} is unavailable. {HINTS[name]} | the video runtime cannot be loaded")
    assert out[9] == "False"


LINK_VIEWER = """
    import socket

    def say(x):  # apart from stdout, which the viewer thread also writes to
        with open("said.txt", "a") as f:
            print(x, file=f)

    from tarvik import _testing
    from tarvik.config import DroneConfig, NetworkConfig
    from tarvik.system.taskcontroller import TaskController
    with socket.socket() as s:  # a port nobody listens on
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    config = DroneConfig(network=NetworkConfig(drone_ip="127.0.0.1", tcp_port=port, udp_status_port=0))
    link = TaskController("127.0.0.1", config, enable_file_logging=False)
    libraries = ("libavformat", "libopencv_imgproc", "libtarvik_video")
    say([lib for lib in libraries if lib in open("/proc/self/maps").read()])
    _testing.set_viewer_timeout(0.2)
    try:
        link.udp_rtp_udp_recive_thread()
    except ImportError as e:
        say(f"ImportError: {e}")
    say(link._rtp_recive_msg_thread is not None)
    say([lib for lib in libraries if lib in open("/proc/self/maps").read()])
    link.stop_all_task()
"""


@pytest.mark.timeout(60)
@pytest.mark.parametrize("runtime", [True, False])
def test_the_links_viewer_loads_the_runtime_when_it_starts(tmp_path, runtime):
    env = dict(os.environ) if runtime else env_without_the_runtime(tmp_path)
    r = subprocess.run([sys.executable, "-c", textwrap.dedent(LINK_VIEWER)], capture_output=True, text=True,
                       timeout=60, env=env, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    out = (tmp_path / "said.txt").read_text().splitlines()
    if runtime:
        assert out == ["[]", "True", "['libavformat', 'libopencv_imgproc', 'libtarvik_video']"]
    else:
        assert out[0] == "[]" and out[2:] == ["False", "[]"]
        assert out[1].startswith("ImportError: the video runtime cannot be loaded: ") and "libtarvik_video.so" in out[1]


VIDEO_LIBRARIES = ("libavformat", "libavcodec", "libswscale", "libavutil", "libopencv", "libgdal", "libpq",
                   "libtarvik_video")


def test_importing_tarvik_and_velkiron_loads_no_video_library():
    out = run_fresh(f"""
        import numpy as np
        import tarvik, velkiron, tarvik.video
        import tarvik.video.types as t
        v = tarvik.video
        f = v.Frame(np.zeros((4, 4, 3), np.uint8), detections=[v.Detection("a", 0.5, v.BoundingBox(0, 0, 2, 2))])
        f.copy(), f.size, v.StreamConfig(drone_ip="127.0.0.1").generate_sdp(), v.StreamState.STREAMING
        velkiron.Velkiron
        maps = open("/proc/self/maps").read()
        print([lib for lib in {VIDEO_LIBRARIES!r} if lib in maps])
    """).splitlines()
    assert out == ["[]"]


@pytest.mark.parametrize("name", ["RTSPStream", "VideoDisplay", "show_frame", "VideoRecorder", "MJPEGStreamer"])
def test_the_video_runtime_loads_with_the_first_name_that_needs_it(name):
    out = run_fresh(f"""
        import tarvik.video
        maps = open("/proc/self/maps").read()
        print([lib for lib in {VIDEO_LIBRARIES!r} if lib in maps])
        tarvik.video.{name}
        maps = open("/proc/self/maps").read()
        print([lib for lib in ("libavformat", "libopencv_imgproc", "libtarvik_video") if lib in maps])
    """).splitlines()
    assert out == ["[]", "['libavformat', 'libopencv_imgproc', 'libtarvik_video']"]


def test_other_failures_while_loading_pass_unchanged(monkeypatch):
    class Broken:
        def find_spec(self, name, path=None, target=None):
            if name == "tarvik.video.display":
                raise ValueError("broken display module")

    monkeypatch.setattr(sys, "meta_path", [Broken()] + sys.meta_path)
    # as if not loaded yet (an earlier test may have loaded it); restored afterwards
    monkeypatch.delitem(sys.modules, "tarvik.video.display", raising=False)
    monkeypatch.delitem(vars(video), "VideoDisplay", raising=False)
    with pytest.raises(ValueError, match="^broken display module$"):
        video.VideoDisplay
    monkeypatch.setitem(video._LAZY_EXPORTS, "Nope", (".types", "Nope", "hint"))
    with pytest.raises(AttributeError) as info:
        video.Nope
    assert "Nope" in str(info.value) and "unavailable" not in str(info.value)
    assert "Nope" not in vars(video)


def test_concurrent_first_reads_get_one_object():
    out = run_fresh("""
        import threading
        import tarvik.video as v
        got = []
        ts = [threading.Thread(target=lambda: got.append(v.VideoStreamSimple)) for _ in range(8)]
        [t.start() for t in ts]
        [t.join() for t in ts]
        print(len(got), all(g is got[0] for g in got), got[0] is v.VideoStreamSimple)
    """)
    assert out.strip() == "8 True True"


@pytest.mark.parametrize("name", [n for n in ALL if n in video._LAZY_EXPORTS])
def test_names_resolve_to_their_modules(name):
    value = getattr(video, name)
    assert getattr(value, "__module__", None) == module_of(name)
    assert vars(video)[name] is value
