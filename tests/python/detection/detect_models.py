"""Tiny ONNX models for the detector tests, built with the onnx package (IR version 8, opset 17)
in the layouts the detectors read, so that the expected detections are exact."""
import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
IR_VERSION = 8


def candidates(boxes, scores, n=None, coefs=None):
    """A 1 x (4 + C [+ nm]) x N output: `boxes` are (cx, cy, w, h) rows, `scores` one row of C
    class scores per box, `coefs` one row of mask coefficients per box; candidates beyond the
    given ones (up to n) have zero boxes and scores."""
    boxes = np.asarray(boxes, np.float32).reshape(-1, 4)
    scores = np.asarray(scores, np.float32).reshape(len(boxes), -1)
    rows = [boxes, scores]
    if coefs is not None:
        rows.append(np.asarray(coefs, np.float32).reshape(len(boxes), -1))
    table = np.concatenate(rows, axis=1)
    n = n or len(boxes)
    out = np.zeros((n, table.shape[1]), np.float32)
    out[: len(table)] = table
    return out.T[None].copy()


def _input(name, elem_type, shape):
    return helper.make_tensor_value_info(name, elem_type, shape)


def _save(graph, path, metadata=None):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="tarvik-tests")
    model.ir_version = IR_VERSION
    for k, v in (metadata or {}).items():
        entry = model.metadata_props.add()
        entry.key, entry.value = k, v
    onnx.checker.check_model(model)
    onnx.save(model, str(path))
    return str(path)


def constant_model(path, outputs, input_shape=(1, 3, 640, 640), input_type=TensorProto.FLOAT, metadata=None):
    """A model whose outputs are the given arrays, whatever the image (which it still reads)."""
    nodes = []
    src = "images"
    if input_type != TensorProto.FLOAT:
        nodes.append(helper.make_node("Cast", ["images"], ["images_f"], to=TensorProto.FLOAT))
        src = "images_f"
    nodes += [
        helper.make_node("ReduceMean", [src], ["mean"], keepdims=0),
        helper.make_node("Mul", ["mean", "zero"], ["nothing"]),
    ]
    inits = [numpy_helper.from_array(np.array(0, np.float32), "zero")]
    outs = []
    for i, value in enumerate(outputs):
        value = np.asarray(value, np.float32)
        inits.append(numpy_helper.from_array(value, f"value{i}"))
        nodes.append(helper.make_node("Add", [f"value{i}", "nothing"], [f"output{i}"]))
        outs.append(helper.make_tensor_value_info(f"output{i}", TensorProto.FLOAT, list(value.shape)))
    graph = helper.make_graph(nodes, "constant", [_input("images", input_type, list(input_shape))], outs, inits)
    return _save(graph, path, metadata)


def names_metadata(names, task="detect"):
    return {"names": repr(dict(enumerate(names))), "task": task, "stride": "32"}


def model_maker(folder):
    """make(outputs, name=None, names=None, task="detect", **kw) -> path of a new constant model
    in `folder`, with the class names in its metadata when given."""
    count = iter(range(1_000_000))

    def make(outputs, name=None, names=None, task="detect", **kw):
        path = f"{folder}/{name or f'm{next(count)}.onnx'}"
        return constant_model(path, outputs, metadata=names_metadata(names, task) if names else None, **kw)

    return make


def color_halves_model(path, region=(0, 0, 640, 640), n=8400, names=("red", "blue")):
    """The layout of a YOLO detection export (images 1x3x640x640 in, 1 x 6 x n out) that finds
    the colours of an image's two halves: candidate 0 is the left half of `region` (x, y, w, h
    in input pixels) and candidate 1 its right half; each one's score for "red" is its mean
    R - B and for "blue" its mean B - R (clipped to 0..1), read from the image itself."""
    x, y, w, h = region
    halves = [(x, y, w // 2, h), (x + w // 2, y, w - w // 2, h)]
    nodes, inits, cols = [], [], []
    for i, (hx, hy, hw, hh) in enumerate(halves):
        inits += [
            numpy_helper.from_array(np.array([hy, hx], np.int64), f"start{i}"),
            numpy_helper.from_array(np.array([hy + hh, hx + hw], np.int64), f"end{i}"),
        ]
        nodes += [
            helper.make_node("Slice", ["images", f"start{i}", f"end{i}", "axes"], [f"part{i}"]),
            helper.make_node("ReduceMean", [f"part{i}"], [f"mean{i}"], axes=[2, 3], keepdims=0),  # 1 x 3 (R, G, B)
            helper.make_node("MatMul", [f"mean{i}", "rb"], [f"diff{i}"]),  # 1 x 2: R - B, B - R
            helper.make_node("Clip", [f"diff{i}", "lo", "hi"], [f"score{i}"]),
            helper.make_node("Unsqueeze", [f"score{i}", "last"], [f"col{i}"]),  # 1 x 2 x 1
        ]
        cols.append(f"col{i}")
    inits += [
        numpy_helper.from_array(np.array([2, 3], np.int64), "axes"),
        numpy_helper.from_array(np.array([[1, -1], [0, 0], [-1, 1]], np.float32), "rb"),
        numpy_helper.from_array(np.array(0, np.float32), "lo"),
        numpy_helper.from_array(np.array(1, np.float32), "hi"),
        numpy_helper.from_array(np.array([2], np.int64), "last"),
        numpy_helper.from_array(np.array([0, 0, 0, 0, 0, n - 2], np.int64), "pads"),
    ]
    boxes = np.zeros((1, 4, n), np.float32)
    for i, (hx, hy, hw, hh) in enumerate(halves):
        boxes[0, :, i] = (hx + hw / 2, hy + hh / 2, hw, hh)
    inits.append(numpy_helper.from_array(boxes, "boxes"))
    nodes += [
        helper.make_node("Concat", cols, ["scores2"], axis=2),
        helper.make_node("Pad", ["scores2", "pads"], ["scores"]),
        helper.make_node("Concat", ["boxes", "scores"], ["output0"], axis=1),
    ]
    graph = helper.make_graph(
        nodes, "color_halves", [_input("images", TensorProto.FLOAT, [1, 3, 640, 640])],
        [helper.make_tensor_value_info("output0", TensorProto.FLOAT, [1, 4 + len(names), n])], inits)
    return _save(graph, path, names_metadata(names))
