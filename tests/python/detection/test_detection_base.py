"""DetectorConfig, the abstract BaseDetector (derived from Python), its frame-stage call and
inference-time window, and FilterDetector."""
import threading

import numpy as np
import pytest

import tarvik.video as video
from tarvik.video import BoundingBox, Detection, Frame
from tarvik.video.detection import BaseDetector, DetectorConfig, FilterDetector

pytestmark = pytest.mark.timeout(60)

DEFAULTS = dict(confidence_threshold=0.25, iou_threshold=0.45, max_detections=100, classes=None, device="auto",
                half=False, verbose=False)


def det(label="a", confidence=0.5, box=(0, 0, 10, 10), class_id=None):
    return Detection(label=label, confidence=confidence, bbox=BoundingBox(*box), class_id=class_id)


class Fixed(BaseDetector):
    """Returns the same list of detections for every image."""

    def __init__(self, found=(), config=None):
        super().__init__(config)
        self.found = list(found)
        self.images = []

    def detect(self, image):
        self.images.append(image)
        return list(self.found)


def frame(h=8, w=8):
    return Frame(np.zeros((h, w, 3), np.uint8))


# --- DetectorConfig ------------------------------------------------------------------------


def test_config_defaults_order_equality_and_changes():
    c = DetectorConfig()
    assert {k: getattr(c, k) for k in DEFAULTS} == DEFAULTS
    assert DetectorConfig(0.5, 0.6, 10, [0, 2], "cpu", True, True) == DetectorConfig(
        confidence_threshold=0.5, iou_threshold=0.6, max_detections=10, classes=[0, 2], device="cpu", half=True,
        verbose=True)
    assert c == DetectorConfig() and c != DetectorConfig(iou_threshold=0.5)
    c.confidence_threshold = 0.9
    assert c.confidence_threshold == 0.9
    with pytest.raises(TypeError):
        DetectorConfig(nope=1)
    with pytest.raises(TypeError):
        hash(c)
    assert DetectorConfig.__module__ == "tarvik.video.detection"
    assert video.DetectorConfig is DetectorConfig


# --- BaseDetector --------------------------------------------------------------------------


def test_base_and_a_class_without_detect_cannot_be_made():
    class NoDetect(BaseDetector):
        pass

    for cls in (BaseDetector, NoDetect):
        with pytest.raises(TypeError, match=f"abstract class {cls.__name__}"):
            cls()
    assert issubclass(Fixed, BaseDetector) and video.BaseDetector is BaseDetector


def test_configuration_is_held_by_reference():
    a, b = Fixed(), Fixed()
    assert a.config == DetectorConfig() and a.config is not b.config
    a.config.confidence_threshold = 0.7
    assert b.config.confidence_threshold == 0.25
    shared = DetectorConfig()
    d = Fixed(config=shared)
    assert d.config is shared
    shared.iou_threshold = 0.1
    assert d.config.iou_threshold == 0.1


def test_frame_stage_replaces_detections_and_returns_the_same_frame():
    found = [det("x"), det("y")]
    d = Fixed(found)
    f = frame()
    f.detections = [det("old")]
    image = f.image
    assert d(f) is f
    assert f.detections == found and d.images[0] is image
    d.found = []
    f.detections = [det("p"), det("q")]
    d(f)
    assert f.detections == []


def test_inference_time_window():
    d = Fixed()
    assert d.avg_inference_time == 0.0 and d._max_time_samples == 100
    d.detect(frame().image)
    assert d.avg_inference_time == 0.0 and d._inference_times == []
    d._record_time(0.25)
    d._record_time(0.5)
    assert d.avg_inference_time == 375.0

    d = Fixed()
    for _ in range(100):
        d(frame())
    times = d._inference_times
    assert len(times) == 100 and all(t >= 0 for t in times)
    d(frame())
    assert len(d._inference_times) == 100 and d._inference_times[:99] == times[1:]

    d = Fixed()
    for i in range(150):
        d._record_time(float(i + 1))
    assert d._inference_times == [float(i) for i in range(51, 151)]
    assert d.avg_inference_time == pytest.approx(sum(range(51, 151)) / 100 * 1000)


def test_a_failing_detect_changes_nothing():
    class Failing(BaseDetector):
        def detect(self, image):
            raise RuntimeError("model broke")

    d = Failing()
    f = frame()
    before = [det()]
    f.detections = before
    with pytest.raises(RuntimeError, match="model broke"):
        d(f)
    assert f.detections is before and d._inference_times == [] and d.avg_inference_time == 0.0


def test_max_detections_changes_nothing():
    found = [det(str(i)) for i in range(5)]
    d = Fixed(found, DetectorConfig(max_detections=2))
    f = frame()
    d(f)
    assert len(f.detections) == 5


@pytest.mark.timeout(30)
def test_average_read_on_another_thread_while_frames_flow():
    d = Fixed([det()])
    stop = threading.Event()
    seen = []

    def reader():
        while not stop.is_set():
            seen.append(d.avg_inference_time)
            assert len(d._inference_times) <= 100

    t = threading.Thread(target=reader)
    t.start()
    try:
        for _ in range(3000):
            d(frame())
    finally:
        stop.set()
        t.join()
    assert seen and all(v >= 0 for v in seen) and len(d._inference_times) == 100


# --- FilterDetector ------------------------------------------------------------------------

BOXES = {
    "10x10": (0, 0, 10, 10), "9x11": (0, 0, 9, 11), "11x10": (0, 0, 11, 10), "1000x1000": (0, 0, 1000, 1000),
    "centre100": (95, 95, 10, 10), "centre101": (95, 95, 12, 12),
}


@pytest.mark.parametrize("settings, box, label, confidence, kept", [
    (dict(), "1000x1000", "any", 0.0, True),
    (dict(classes=[]), "10x10", "any", 0.5, True),
    (dict(classes=["car"]), "10x10", "car", 0.5, True),
    (dict(classes=["car"]), "10x10", "Car", 0.5, False),
    (dict(min_confidence=0.5), "10x10", "a", 0.5, True),
    (dict(min_confidence=0.5), "10x10", "a", 0.49, False),
    (dict(min_area=100), "10x10", "a", 0.5, True),
    (dict(min_area=100), "9x11", "a", 0.5, False),
    (dict(max_area=100), "10x10", "a", 0.5, True),
    (dict(max_area=100), "11x10", "a", 0.5, False),
    (dict(max_area=0), "1000x1000", "a", 0.5, True),
    (dict(roi=(0, 0, 100, 100)), "centre100", "a", 0.5, True),
    (dict(roi=(0, 0, 100, 100)), "centre101", "a", 0.5, False),
    (dict(roi=(96, 0, 100, 100)), "centre100", "a", 0.5, True),
    (dict(roi=(101, 0, 100, 100)), "centre100", "a", 0.5, False),
])
def test_filter_tests(settings, box, label, confidence, kept):
    d = det(label, confidence, BOXES[box])
    f = FilterDetector(Fixed([d]), **settings)
    out = f.detect(np.zeros((4, 4, 3), np.uint8))
    assert out == ([d] if kept else []) and (not kept or out[0] is d)


def test_filter_keeps_order_objects_and_shares_the_configuration():
    found = [det("a", 0.9), det("b", 0.1), det("c", 0.8), det("d", 0.95)]
    inner = Fixed(found)
    f = FilterDetector(inner, min_confidence=0.5)
    assert f.config is inner.config
    fr = frame()
    assert f(fr) is fr
    assert [d.label for d in fr.detections] == ["a", "c", "d"]
    assert all(a is b for a, b in zip(fr.detections, [found[0], found[2], found[3]]))
    assert inner.avg_inference_time == 0.0 and len(f._inference_times) == 1
    assert f._classes is None and FilterDetector(inner, classes=["a", "a"])._classes == {"a"}
    nested = FilterDetector(f, classes=["c", "d"])
    assert [d.label for d in nested.detect(fr.image)] == ["c", "d"]


def test_filter_settings_are_not_checked_and_errors_pass():
    f = FilterDetector(Fixed([det()]), min_area=-5, min_confidence=2.0, roi=(0, 0, -1, -1))
    assert f.detect(frame().image) == []

    class Failing(BaseDetector):
        def detect(self, image):
            raise ValueError("inner")

    with pytest.raises(ValueError, match="inner"):
        FilterDetector(Failing()).detect(frame().image)


# --- the package ---------------------------------------------------------------------------

DETECTION_NAMES = ["BaseDetector", "DetectorConfig", "ONNXDetector", "YOLODetector", "YOLOSegmentDetector",
                   "FilterDetector", "DrawDetections", "DetectionLogger", "FrameCrop", "SaveDetectionCrop"]


def test_package_names_resolve_to_the_detection_module_without_loading_runtimes(tmp_path):
    import subprocess
    import sys

    code = (
        "import sys, tarvik.video as v\n"
        f"names = {DETECTION_NAMES!r}\n"
        "objs = [getattr(v, n) for n in names]\n"
        "import tarvik.video.detection as d\n"
        "assert all(o is getattr(d, n) for o, n in zip(objs, names))\n"
        "assert all(getattr(d, n).__module__ == 'tarvik.video.detection' for n in names)\n"
        "o = d.ONNXDetector('m.onnx', []); y = d.YOLODetector(); d.FilterDetector(o); d.DrawDetections()\n"
        f"d.FrameCrop(); d.DetectionLogger(); d.SaveDetectionCrop({str(tmp_path)!r})\n"
        "maps = open('/proc/self/maps').read()\n"
        "print('onnxruntime' in sys.modules, 'libopencv' in maps, 'libtarvik_video' in maps)\n"
    )
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["False", "False", "False"]
