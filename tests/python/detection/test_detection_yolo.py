"""YOLODetector and YOLOSegmentDetector: our YOLO runtime on tiny ONNX models in the export
layouts (letterboxing, labels, thresholds, per-class suppression, masks, input sizes), the
".pt" rule, lazy loading, devices, and the detectors over another runtime's model object."""
import pathlib
import pickle
import sys
import threading

import numpy as np
import pytest
from onnx import TensorProto

import tarvik.video._yolo as runtime
from detect_models import candidates, model_maker
from tarvik.video import Frame
from tarvik.video.detection import DetectorConfig, YOLODetector, YOLOSegmentDetector

pytestmark = pytest.mark.timeout(60)

NAMES = ["person", "car", "dog"]
WORLD_ONLY = "set_classes() only works with YOLO-World models. Use a model like 'yolov8s-world.pt'"


@pytest.fixture
def model(tmp_path):
    """model(outputs, name=..., names=NAMES, task=..., **kw) -> path of a constant model."""
    make = model_maker(tmp_path)
    return lambda outputs, names=NAMES, **kw: make(outputs, names=names, **kw)


def boxes_of(found):
    return [(d.label, d.class_id, d.bbox.to_tuple()) for d in found]


def image(h=640, w=640):
    return np.zeros((h, w, 3), np.uint8)


# --- construction, model files, loading ------------------------------------------------------


def test_construction_touches_nothing(tmp_path):
    d = YOLODetector(tmp_path / "none.pt", 0.3, 0.5, [0, 2], "cpu", True, True, 320)
    assert d.config == DetectorConfig(0.3, 0.5, 100, [0, 2], "cpu", True, True)
    assert d._model_path == str(tmp_path / "none.pt") and d._imgsz == 320
    assert d._model is None and d._class_names == {}
    d = YOLOSegmentDetector()
    assert d._model_path == "yolov8n.pt" and d._imgsz == 640 and d.config == DetectorConfig()
    assert "__init__" not in vars(YOLOSegmentDetector) and isinstance(d, YOLODetector)


class Touch:
    """Unpickling this creates a file: the proof that a pickle was loaded."""

    def __init__(self, path):
        self.path = path

    def __reduce__(self):
        return (pathlib.Path.touch, (pathlib.Path(self.path),))


def test_pickles_are_never_loaded(tmp_path, model):
    marker = tmp_path / "unpickled"
    for name in ("weights.pkl", "weights.pth", "weights.pt"):
        (tmp_path / name).write_bytes(pickle.dumps(Touch(marker)))
        with pytest.raises(Exception):
            YOLODetector(tmp_path / name).detect(image())
    assert not marker.exists()


def test_pt_name_reads_the_onnx_file_beside_it(tmp_path, model):
    (tmp_path / "best.pt").write_bytes(pickle.dumps(Touch(tmp_path / "unpickled")))
    model([candidates([(320, 320, 100, 100)], [(0.9, 0, 0)])], name="best.onnx")
    d = YOLODetector(tmp_path / "best.pt")
    assert boxes_of(d.detect(image())) == [("person", 0, (270, 270, 100, 100))]
    assert d._model.path == str(tmp_path / "best.onnx") and not (tmp_path / "unpickled").exists()


def test_pt_name_without_an_onnx_file_says_to_export(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "only.pt").write_bytes(b"weights")
    for path, onnx_name in (("only.pt", "only.onnx"), ("yolov8n.pt", "yolov8n.onnx")):
        d = YOLODetector(path)
        for _ in range(2):
            with pytest.raises(FileNotFoundError) as info:
                d.detect(image())
            assert "Export the model to ONNX" in str(info.value) and onnx_name in str(info.value)
            assert d._model is None
    assert sorted(p.name for p in tmp_path.iterdir()) == ["only.pt"]  # nothing fetched or written


def test_missing_runtime_raises_its_hint(monkeypatch, model):
    d = YOLODetector(model([candidates([(320, 320, 10, 10)], [(0.9, 0, 0)])]))
    monkeypatch.setitem(sys.modules, "onnxruntime", None)
    for read in (lambda: d.detect(image()), lambda: d.class_names, lambda: d.set_classes(["a"])):
        with pytest.raises(ImportError, match=r"^onnxruntime not installed\. Install with: pip install onnxruntime$"):
            read()
        assert d._model is None
    monkeypatch.undo()
    assert len(d.detect(image())) == 1


def test_class_names_and_set_classes(model):
    d = YOLODetector(model([candidates([(320, 320, 10, 10)], [(0.9, 0, 0)])]))
    names = d.class_names
    assert names == {0: "person", 1: "car", 2: "dog"} and d._model is not None
    assert d.class_names is names and d._class_names is names
    with pytest.raises(RuntimeError) as info:
        d.set_classes(["cat"])
    assert str(info.value) == WORLD_ONLY and d._model is not None and d.class_names is names
    with pytest.raises(RuntimeError, match="YOLO-World"):
        YOLODetector(d._model_path).set_classes(["cat"])


@pytest.mark.parametrize("device, ok", [("auto", True), ("cpu", True), ("AUTO", True), ("cuda:0", False)])
def test_devices_of_our_runtime(model, device, ok):
    d = YOLODetector(model([candidates([(320, 320, 10, 10)], [(0.9, 0, 0)])]), device=device)
    if ok:
        assert boxes_of(d.detect(image())) == [("person", 0, (315, 315, 10, 10))]
        return
    with pytest.raises(ValueError, match="cuda:0"):
        d.detect(image())
    # The model was kept: the move and the class table are not tried again.
    assert d._model is not None and d._class_names == {}
    assert boxes_of(d.detect(image())) == [("0", 0, (315, 315, 10, 10))]


# --- detection -----------------------------------------------------------------------------


@pytest.mark.parametrize("size, expected", [
    ((480, 640), [("car", 1, (270, 215, 100, 50)), ("5", 5, (90, 50, 20, 40))]),
    ((720, 1280), [("car", 1, (540, 310, 200, 100)), ("5", 5, (180, 0, 40, 60))]),  # clipped at the top
    ((640, 640), [("car", 1, (270, 295, 100, 50)), ("5", 5, (90, 130, 20, 40))]),
])
def test_boxes_come_back_in_picture_pixels(model, size, expected):
    scores = np.zeros((2, 6), np.float32)
    scores[0, 1], scores[1, 5] = 0.9, 0.8
    d = YOLODetector(model([candidates([(320, 320, 100, 50), (100, 150, 20, 40)], scores, n=50)]))
    found = d.detect(image(*size))
    assert boxes_of(found) == expected
    assert [round(f.confidence, 6) for f in found] == [0.9, 0.8] and all(type(f.confidence) is float for f in found)
    assert all(f.metadata == {} for f in found)


def test_corners_are_truncated_from_unrounded_differences(model):
    d = YOLODetector(model([candidates([(20.4, 30.55, 19.4, 20.7)], [(0.9, 0, 0)])]))
    assert boxes_of(d.detect(image())) == [("person", 0, (10, 20, 19, 20))]


def test_thresholds_class_filter_and_suppression_per_class(model):
    boxes = [(100, 100, 50, 50), (105, 100, 50, 50), (100, 105, 50, 50), (400, 400, 20, 20), (500, 500, 20, 20)]
    scores = [(0.9, 0, 0), (0.8, 0, 0), (0, 0.7, 0), (0, 0, 0.6), (0.2, 0, 0)]
    d = YOLODetector(model([candidates(boxes, scores, n=30)]))
    # Same class: the second box goes; another class overlapping it stays; highest score first.
    assert boxes_of(d.detect(image())) == [
        ("person", 0, (75, 75, 50, 50)), ("car", 1, (75, 80, 50, 50)), ("dog", 2, (390, 390, 20, 20))]
    d.config.classes = [1, 2]
    assert [f.label for f in d.detect(image())] == ["car", "dog"]
    d.config.classes = None
    d.config.confidence_threshold = 0.65
    assert [f.label for f in d.detect(image())] == ["person", "car"]
    d.config.confidence_threshold = 0.1
    d.config.iou_threshold = 0.95
    d.config.max_detections = 1
    assert len(d.detect(image())) == 5


def test_candidates_with_unusable_boxes_are_dropped_and_the_others_kept(model):
    bad = [(np.nan, 320, 100, 50), (320, np.inf, 100, 50), (320, 320, -np.inf, 50), (320, 320, 100, -5),
           (320, 320, -1, 0), (3e38, 320, 3e38, 50)]
    scores = [(0.95, 0, 0)] * len(bad) + [(0, 0.9, 0)]
    d = YOLODetector(model([candidates(bad + [(320, 320, 100, 50)], scores, n=20)]))
    assert boxes_of(d.detect(image())) == [("car", 1, (270, 295, 100, 50))]


def test_frame_stage_times_the_call(model):
    d = YOLODetector(model([candidates([(320, 320, 640, 640)], [(0.9, 0, 0)])]))
    f = Frame(image(480, 640))
    assert d(f) is f and boxes_of(f.detections) == [("person", 0, (0, 0, 640, 480))]
    assert len(d._inference_times) == 1 and d.avg_inference_time > 0


def test_input_size_follows_imgsz_for_dynamic_models(model):
    path = model([candidates([(16, 16, 32, 32)], [(0.9, 0, 0)])], input_shape=(1, 3, "height", "width"))
    assert boxes_of(YOLODetector(path).detect(image())) == [("person", 0, (0, 0, 32, 32))]
    for imgsz in (320, 300):  # rounded up to the stride
        assert boxes_of(YOLODetector(path, imgsz=imgsz).detect(image())) == [("person", 0, (0, 0, 64, 64))]
    with pytest.raises(ValueError):
        YOLODetector(path, imgsz=0).detect(image())
    assert runtime.YOLOModel(path).input_size is None


def test_half_precision_models(model):
    path = model([candidates([(320, 320, 10, 10)], [(0.9, 0, 0)])], input_type=TensorProto.FLOAT16)
    assert boxes_of(YOLODetector(path, half=True).detect(image())) == [("person", 0, (315, 315, 10, 10))]


def test_verbose_prints_one_line_per_prediction(model, capsys):
    d = YOLODetector(model([candidates([(100, 100, 10, 10), (300, 300, 10, 10)], [(0.9, 0, 0), (0.8, 0, 0)])]),
                     verbose=True)
    d.detect(image())
    d.config.verbose = False
    d.detect(image())
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == 1 and lines[0].startswith("640x640 2 person, ") and lines[0].endswith("ms")


# --- segmentation ----------------------------------------------------------------------------


def seg_outputs():
    boxes = [(160, 240, 200, 200), (450, 450, 100, 100), (250, 250, 100, 100)]
    scores = [(0.9, 0, 0), (0, 0.8, 0), (0.7, 0, 0)]
    coefs = np.zeros((3, 32), np.float32)
    coefs[0, 0] = coefs[1, 1] = coefs[2, 2] = 1
    protos = np.full((1, 32, 160, 160), -10, np.float32)
    protos[0, 0, 40:80, :] = 10  # picture rows 160..319 at 640 x 640
    protos[0, 1] = 10
    protos[0, 2, :, 50:60] = 10  # picture columns 200..239
    return [candidates(boxes, scores, n=40, coefs=coefs), protos]


def test_masks_of_three_boxes_in_box_order(model):
    d = YOLOSegmentDetector(model(seg_outputs(), task="segment"))
    found = d.detect(image())
    assert boxes_of(found) == [("person", 0, (60, 140, 200, 200)), ("car", 1, (400, 400, 100, 100)),
                               ("person", 0, (200, 200, 100, 100))]
    expected = np.zeros((3, 640, 640), np.uint8)
    expected[0, 160:320, 60:260] = 1  # cut to the box
    expected[1, 400:500, 400:500] = 1
    expected[2, 200:300, 200:240] = 1
    for f, want in zip(found, expected):
        assert list(f.metadata) == ["mask"] and f.metadata["mask"].dtype == np.uint8
        assert np.array_equal(f.metadata["mask"], want)
    assert found[0].metadata["mask"].base is found[1].metadata["mask"].base  # one array, indexed by box


def test_masks_follow_the_letterbox(model):
    found = YOLOSegmentDetector(model(seg_outputs(), task="segment")).detect(image(320, 640))
    assert boxes_of(found)[0] == ("person", 0, (60, 0, 200, 180))
    want = np.zeros((320, 640), np.uint8)
    want[0:160, 60:260] = 1
    assert np.array_equal(found[0].metadata["mask"], want)


def test_segment_and_detect_models_cross(model):
    detect_only = model([candidates([(320, 320, 10, 10)], [(0.9, 0, 0)])])
    assert YOLOSegmentDetector(detect_only).detect(image()) == []
    # The mask coefficients (10 here) are not taken for class scores.
    found = YOLODetector(model(seg_outputs(), task="segment")).detect(image())
    assert [f.label for f in found] == ["person", "car", "person"] and all(f.metadata == {} for f in found)
    assert runtime.YOLOModel(detect_only).task == "detect"


# --- another runtime's model object ----------------------------------------------------------


class Tensor:
    """A value of another runtime: .cpu().numpy() gives host memory."""

    def __init__(self, values):
        self.values = np.asarray(values)

    def cpu(self):
        return self

    def numpy(self):
        return self.values

    def __getitem__(self, i):
        return Tensor(self.values[i])

    def __float__(self):
        return float(self.values)

    def __int__(self):
        return int(self.values)


class Box:
    def __init__(self, xyxy, conf, cls):
        self.xyxy, self.conf, self.cls = Tensor([xyxy]), Tensor([conf]), Tensor([cls])


class Result:
    def __init__(self, boxes, masks=None):
        self.boxes = boxes
        self.masks = None if masks is None else type("Masks", (), {"data": Tensor(masks)})()


class FakeModel:
    made = []
    names_error = None

    def __init__(self, path):
        self.path, self.moves, self.calls = path, [], []
        self.results = [Result([Box((10.7, 20.2, 30.1, 40.9), 0.6, 1), Box((0, 0, 5, 5), 0.9, 7)])]
        FakeModel.made.append(self)

    @property
    def names(self):
        if FakeModel.names_error:
            raise FakeModel.names_error
        return {0: "zero", 1: "one"}

    def to(self, device):
        self.moves.append(device)
        return self

    def predict(self, image, **kw):
        self.calls.append((image, kw))
        return self.results


@pytest.fixture
def fake_runtime(monkeypatch):
    FakeModel.made, FakeModel.names_error = [], None
    monkeypatch.setattr(runtime, "YOLOModel", FakeModel)
    return FakeModel


@pytest.mark.parametrize("device, moves", [("auto", []), ("AUTO", ["AUTO"]), ("cpu", ["cpu"])])
def test_device_moves_of_another_runtime(fake_runtime, device, moves):
    d = YOLODetector("any.pt", device=device)
    assert d.class_names == {0: "zero", 1: "one"}
    assert fake_runtime.made[0].moves == moves and fake_runtime.made[0].path == "any.pt"
    d.config.device = "cuda"
    d.detect(image())
    assert fake_runtime.made[0].moves == moves  # read once, at load


def test_prediction_arguments_and_box_reading(fake_runtime):
    classes = [0, 2]
    d = YOLODetector("m.pt", 0.3, 0.4, classes, half=True, verbose=True, imgsz=320)
    img = image()
    found = d.detect(img)
    assert boxes_of(found) == [("one", 1, (10, 20, 19, 20)), ("7", 7, (0, 0, 5, 5))]
    passed, kw = fake_runtime.made[0].calls[0]
    assert passed is img
    assert kw == dict(conf=0.3, iou=0.4, classes=classes, verbose=True, half=True, imgsz=320)
    assert kw["classes"] is classes
    d.config.classes = None
    d.detect(img)
    assert fake_runtime.made[0].calls[1][1]["classes"] is None


def test_empty_results_and_segment_without_masks(fake_runtime):
    d = YOLODetector("m.pt")
    d.detect(image())
    fake_runtime.made[0].results = []
    assert d.detect(image()) == []
    fake_runtime.made[0].results = [Result([])]
    assert d.detect(image()) == []
    s = YOLOSegmentDetector("m.pt")
    assert s.detect(image()) == []  # boxes but no masks
    masks = np.arange(2 * 4 * 4, dtype=np.float32).reshape(2, 4, 4)
    fake_runtime.made[1].results = [Result(fake_runtime.made[1].results[0].boxes, masks)]
    found = s.detect(image())
    assert [np.array_equal(f.metadata["mask"], m) for f, m in zip(found, masks)] == [True, True]


def test_class_table_failure_keeps_the_model(fake_runtime):
    fake_runtime.names_error = RuntimeError("no names")
    d = YOLODetector("m.pt")
    with pytest.raises(RuntimeError, match="no names"):
        d.detect(image())
    assert d._model is fake_runtime.made[0] and d._class_names == {}
    assert [f.label for f in d.detect(image())] == ["1", "7"] and len(fake_runtime.made) == 1


def test_set_classes_is_handed_to_a_model_that_has_it(fake_runtime):
    got = []
    fake_runtime.set_classes = lambda self, classes: got.append(classes)
    try:
        names = ["cat", "hat"]
        YOLODetector("world.pt").set_classes(names)
        assert got == [names] and got[0] is names
    finally:
        del fake_runtime.set_classes


@pytest.mark.timeout(30)
def test_concurrent_first_uses_load_once(fake_runtime):
    d = YOLODetector("m.pt")
    seen = []
    threads = [threading.Thread(target=lambda: seen.append(d.class_names)) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(fake_runtime.made) == 1 and len(seen) == 8 and all(s == seen[0] for s in seen)
