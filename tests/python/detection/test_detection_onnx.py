"""ONNXDetector on tiny ONNX models with known outputs: boxes, classes, scores, thresholds,
suppression, scaling, the input tensor, lazy loading and its import error."""
import pathlib
import sys

import numpy as np
import pytest

from detect_models import candidates, model_maker
from tarvik.video import Frame
from tarvik.video.detection import DetectorConfig, ONNXDetector

pytestmark = pytest.mark.timeout(60)


@pytest.fixture
def model(tmp_path):
    """model(boxes, scores, n=None, extra=(), **kw) -> path of a constant model with those candidates."""
    make = model_maker(tmp_path)
    return lambda boxes, scores, n=None, extra=(), **kw: make([candidates(boxes, scores, n), *extra], **kw)


def boxes_of(found):
    return [(d.label, d.class_id, d.bbox.to_tuple()) for d in found]


def image(h=640, w=640):
    return np.zeros((h, w, 3), np.uint8)


def test_construction_touches_nothing(tmp_path):
    names = ["a", "b"]
    d = ONNXDetector(tmp_path / "missing.onnx", names, confidence=0.3, iou_threshold=0.6, input_size=(320, 256))
    assert d._model_path == str(tmp_path / "missing.onnx") and isinstance(d._model_path, str)
    assert d._class_names is names and d._input_size == (320, 256) and d._session is None
    assert d.config == DetectorConfig(confidence_threshold=0.3, iou_threshold=0.6)
    assert ONNXDetector("m.onnx", []).config == DetectorConfig() and ONNXDetector("m.onnx", [])._input_size == (640, 640)


def test_missing_model_fails_at_each_detection_and_stays_unloaded(tmp_path, model):
    path = tmp_path / "later.onnx"
    d = ONNXDetector(path, ["a"])
    for _ in range(2):
        with pytest.raises(Exception, match="later.onnx"):
            d.detect(image())
        assert d._session is None
    pathlib.Path(model([(10, 10, 4, 4)], [(0.9,)])).rename(path)
    assert boxes_of(d.detect(image())) == [("a", 0, (8, 8, 4, 4))]
    assert d._session is not None and d._input_name == "images"


def test_missing_runtime_raises_its_hint_until_it_is_there(monkeypatch, model):
    d = ONNXDetector(model([(10, 10, 4, 4)], [(0.9,)]), ["a"])
    monkeypatch.setitem(sys.modules, "onnxruntime", None)
    for _ in range(2):
        with pytest.raises(ImportError) as info:
            d.detect(image())
        assert str(info.value) == "onnxruntime not installed. Install with: pip install onnxruntime"
        assert isinstance(info.value.__cause__, ImportError) and d._session is None
    monkeypatch.undo()
    assert len(d.detect(image())) == 1


def test_scaling_truncation_and_labels(model):
    path = model([(320, 320, 100, 50), (320, 1.5, 40, 9), (600, 600, 10, 10)], [(0.9, 0.1, 0), (0, 0.8, 0), (0, 0, 0.7)])
    found = ONNXDetector(path, ["person", "car"]).detect(image(720, 1280))
    # 1280 x 720 from 640 x 640: x by 2.0, y by 1.125; corners clipped to the picture (the car's
    # top edge -3.375 to 0), then truncated toward zero.
    assert boxes_of(found) == [("person", 0, (540, 331, 200, 57)), ("car", 1, (600, 0, 80, 6)), ("2", 2, (1190, 669, 20, 11))]
    assert [d.confidence for d in found] == [pytest.approx(0.9), pytest.approx(0.8), pytest.approx(0.7)]
    assert all(type(d.confidence) is float for d in found)
    assert found[0].color == (0, 0, 255) and found[0].metadata == {}
    assert [d.label for d in ONNXDetector(path, []).detect(image())] == ["0", "1", "2"]


def test_thresholds_ties_and_suppression(model):
    path = model(
        [(100, 100, 50, 50), (105, 100, 50, 50), (300, 300, 20, 20), (400, 400, 20, 20), (500, 500, 20, 20)],
        [(0.9, 0), (0.6, 0), (0.25, 0.1), (0.5, 0.5), (0.2, 0.2)], n=20)
    d = ONNXDetector(path, ["a", "b"])
    # The overlapping second box goes; equal to the threshold passes the filter but not the
    # suppression's own strict test; a tie takes the lower class; below the threshold goes.
    assert boxes_of(d.detect(image())) == [("a", 0, (75, 75, 50, 50)), ("a", 0, (390, 390, 20, 20))]
    d.config.iou_threshold = 0.95
    assert len(d.detect(image())) == 3
    d.config.confidence_threshold = 0.55
    assert [f.bbox.x for f in d.detect(image())] == [75, 80]
    d.config.confidence_threshold = 0.95
    assert d.detect(image()) == []


def test_class_names_needed_only_for_survivors(model):
    d = ONNXDetector(model([(10, 10, 4, 4)], [(0.1,)]), None)
    assert d.detect(image()) == []
    d.config.confidence_threshold = 0.05
    with pytest.raises(TypeError):
        d.detect(image())


def test_input_size_and_only_the_first_output(model):
    second = np.full((1, 6, 3), 0.99, np.float32)
    path = model([(160, 128, 32, 32)], [(0.9,)], input_shape=(1, 3, 256, 320), extra=[second])
    d = ONNXDetector(path, ["a"], input_size=(320, 256))
    tensor, size = d._preprocess(image(512, 960))
    assert tensor.shape == (1, 3, 256, 320) and tensor.dtype == np.float32 and size == (960, 512)
    assert boxes_of(d.detect(image(512, 960))) == [("a", 0, (432, 224, 96, 64))]


def test_preprocess_tensor_values():
    rng = np.random.default_rng(1)
    img = rng.integers(0, 256, (64, 96, 3), dtype=np.uint8)
    d = ONNXDetector("m.onnx", [], input_size=(96, 64))
    tensor, size = d._preprocess(img)
    expected = img[:, :, ::-1].transpose(2, 0, 1).astype(np.float32)[None] / 255.0
    assert size == (96, 64) and np.array_equal(tensor, expected)
    # A view of a cropped frame (rows with a stride) gives the same as its copy.
    view = rng.integers(0, 256, (80, 120, 3), dtype=np.uint8)[5:69, 10:106]
    assert np.array_equal(d._preprocess(view)[0], d._preprocess(view.copy())[0])
    with pytest.raises(ValueError):
        d._preprocess(np.zeros((64, 96), np.uint8))
    with pytest.raises(TypeError):
        d._preprocess(np.zeros((64, 96, 3), np.float32))


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_postprocess_on_given_outputs(dtype):
    d = ONNXDetector("m.onnx", ["a", "b"])
    out = candidates([(320, 320, 100, 50), (10, 10, 4, 4)], [(0.3, 0.9), (np.nan, 0.9)]).astype(dtype)
    found = d._postprocess(out, (1280, 720))
    assert boxes_of(found) == [("b", 1, (540, 331, 200, 57))]
    assert d._postprocess(candidates([(1, 1, 1, 1)], [(0.1, 0.1)]), (640, 640)) == []
    with pytest.raises(ValueError):
        d._postprocess(np.zeros((6, 10), np.float32), (640, 640))


BAD_BOXES = [(np.nan, 320, 100, 50), (320, np.inf, 100, 50), (320, 320, -np.inf, 50), (320, 320, 100, -5),
             (320, 320, -1, 0), (320, 320, np.nan, 50)]


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_candidates_with_unusable_boxes_are_dropped_and_the_others_kept(dtype):
    d = ONNXDetector("m.onnx", ["a", "b"])
    good = [(320, 320, 100, 50)]
    out = candidates(BAD_BOXES + good, [(0.95, 0.0)] * len(BAD_BOXES) + [(0.0, 0.9)]).astype(dtype)
    assert boxes_of(d._postprocess(out, (1280, 720))) == [("b", 1, (540, 331, 200, 57))]


def test_frame_stage_and_frame_stream_order(model):
    d = ONNXDetector(model([(320, 320, 640, 640)], [(0.9,)]), ["all"])
    f = Frame(image(480, 640))
    assert d(f) is f and boxes_of(f.detections) == [("all", 0, (0, 0, 640, 480))]
    assert d.avg_inference_time > 0 and len(d._inference_times) == 1


def test_fake_session_is_used_as_the_runtime():
    class Session:
        def __init__(self):
            self.feeds = []

        def run(self, names, feed):
            self.feeds.append((names, feed))
            return [candidates([(32, 32, 8, 8)], [(0.9,)]), "ignored"]

    d = ONNXDetector("never-read.onnx", ["a"], input_size=(64, 64))
    d._session, d._input_name = Session(), "x"
    assert boxes_of(d.detect(image(64, 64))) == [("a", 0, (28, 28, 8, 8))]
    names, feed = d._session.feeds[0]
    assert names is None and list(feed) == ["x"] and feed["x"].shape == (1, 3, 64, 64)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_absurd_but_finite_candidates_are_clipped_or_dropped_and_the_frame_still_draws(dtype):
    # centre far outside (1e30, 3e9): wholly outside the picture, dropped; a box of absurd size
    # around a point inside it: clipped to the picture; the ordinary box: as it is
    d = ONNXDetector("m.onnx", ["a", "b"])
    rows = [(1e30, 320, 100, 50), (3e9, 3e9, 10, 10), (-3e9, 320, 10, 10), (320, 320, 3e9, 3e9), (320, 320, 100, 50)]
    out = candidates(rows, [(0.95, 0.0), (0.94, 0.0), (0.93, 0.0), (0.92, 0.0), (0.0, 0.9)]).astype(dtype)
    found = d._postprocess(out, (1280, 720))
    assert boxes_of(found) == [("a", 0, (0, 0, 1280, 720)), ("b", 1, (540, 331, 200, 57))]
    f = Frame(image(720, 1280), detections=found)
    drawn = f.draw_detections()
    assert drawn.shape == (720, 1280, 3) and drawn.any()
