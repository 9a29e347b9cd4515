"""Detector benchmark: frames per second and per-frame latency of ONNXDetector and YOLODetector
on a small YOLO-layout model with a 640 x 640 input, beside the bare ONNX Runtime session run on
the same pre-processed tensors in the same run, and the time the GIL is held per frame.

Run through bench/run.sh detect (builds the library first)."""
import argparse
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

import numpy as np
import onnx
import onnxruntime as ort
from onnx import TensorProto, helper, numpy_helper

from tarvik.video import Frame
from tarvik.video.detection import ONNXDetector, YOLODetector

CLASSES = 80


def small_model(path, seed=0, score_offset=-3.9):
    """A YOLO-like network of about 2.5 GFLOP: a strided ReLU conv backbone, one 1x1 head per
    stride (8, 16, 32), boxes squashed into the 640 x 640 input and sigmoid class scores, in the
    export layout 1 x (4 + 80) x 8400. Random weights: detections depend on the image."""
    rng = np.random.default_rng(seed)
    nodes, inits = [], []

    def conv(src, cin, cout, stride, name, k=3, relu=True):
        w = rng.normal(0, np.sqrt(2.0 / (cin * k * k)), (cout, cin, k, k)).astype(np.float32)
        inits.append(numpy_helper.from_array(w, name + "_w"))
        inits.append(numpy_helper.from_array(np.zeros(cout, np.float32), name + "_b"))
        pad = k // 2
        out = name if not relu else name + "_pre"
        nodes.append(helper.make_node("Conv", [src, name + "_w", name + "_b"], [out], kernel_shape=[k, k],
                                      strides=[stride, stride], pads=[pad] * 4))
        if relu:
            nodes.append(helper.make_node("Relu", [out], [name]))
        return name

    x = conv("images", 3, 16, 2, "c1")
    x = conv(x, 16, 32, 2, "c2")
    p3 = conv(conv(x, 32, 64, 2, "c3"), 64, 64, 1, "c3b")
    p4 = conv(conv(p3, 64, 128, 2, "c4"), 128, 128, 1, "c4b")
    p5 = conv(conv(p4, 128, 256, 2, "c5"), 256, 256, 1, "c5b")
    heads = []
    for name, src, ch, cells in (("h3", p3, 64, 6400), ("h4", p4, 128, 1600), ("h5", p5, 256, 400)):
        h = conv(src, ch, 4 + CLASSES, 1, name, k=1, relu=False)
        inits.append(numpy_helper.from_array(np.array([1, 4 + CLASSES, cells], np.int64), name + "_shape"))
        nodes.append(helper.make_node("Reshape", [h, name + "_shape"], [name + "_flat"]))
        heads.append(name + "_flat")
    nodes.append(helper.make_node("Concat", heads, ["raw"], axis=2))
    box_scale = np.array([640, 640, 160, 160], np.float32).reshape(1, 4, 1)
    for name, value in (("b_start", [0]), ("b_end", [4]), ("c_start", [4]), ("c_end", [4 + CLASSES]), ("axis1", [1])):
        inits.append(numpy_helper.from_array(np.array(value, np.int64), name))
    inits += [numpy_helper.from_array(box_scale, "box_scale"),
              numpy_helper.from_array(np.array(score_offset, np.float32), "offset")]
    nodes += [
        helper.make_node("Slice", ["raw", "b_start", "b_end", "axis1"], ["box_raw"]),
        helper.make_node("Slice", ["raw", "c_start", "c_end", "axis1"], ["score_raw"]),
        helper.make_node("Sigmoid", ["box_raw"], ["box_unit"]),
        helper.make_node("Mul", ["box_unit", "box_scale"], ["boxes"]),
        helper.make_node("Add", ["score_raw", "offset"], ["score_shift"]),
        helper.make_node("Sigmoid", ["score_shift"], ["scores"]),
        helper.make_node("Concat", ["boxes", "scores"], ["output0"], axis=1),
    ]
    graph = helper.make_graph(nodes, "small_yolo", [helper.make_tensor_value_info("images", TensorProto.FLOAT,
                                                                                 [1, 3, 640, 640])],
                              [helper.make_tensor_value_info("output0", TensorProto.FLOAT, [1, 4 + CLASSES, 8400])],
                              inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)], producer_name="tarvik-bench")
    model.ir_version = 8
    names = {i: f"class{i}" for i in range(CLASSES)}
    entry = model.metadata_props.add()
    entry.key, entry.value = "names", repr(names)
    onnx.checker.check_model(model)
    onnx.save(model, str(path))
    return str(path)


def constant_twin(path, output):
    """A model that reads the image and gives `output` whatever it is: the detectors' own work on
    it is their pre- and post-processing, with next to no inference."""
    nodes = [helper.make_node("ReduceMean", ["images"], ["mean"], keepdims=0),
             helper.make_node("Mul", ["mean", "zero"], ["nothing"]),
             helper.make_node("Add", ["value", "nothing"], ["output0"])]
    inits = [numpy_helper.from_array(np.array(0, np.float32), "zero"),
             numpy_helper.from_array(np.asarray(output, np.float32), "value")]
    graph = helper.make_graph(nodes, "twin", [helper.make_tensor_value_info("images", TensorProto.FLOAT,
                                                                           [1, 3, 640, 640])],
                              [helper.make_tensor_value_info("output0", TensorProto.FLOAT, list(output.shape))], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)], producer_name="tarvik-bench")
    model.ir_version = 8
    onnx.save(model, str(path))
    return str(path)


def frames(count, size, seed=1):
    """Smooth random pictures (blurred noise), so the model sees structure, not only noise."""
    rng = np.random.default_rng(seed)
    w, h = size
    out = []
    for _ in range(count):
        coarse = rng.integers(0, 256, (h // 16 + 1, w // 16 + 1, 3), dtype=np.uint8)
        img = np.repeat(np.repeat(coarse, 16, axis=0), 16, axis=1)[:h, :w]
        out.append(np.ascontiguousarray(img))
    return out


def schedstat():
    """Nanoseconds this thread has run on a CPU and waited to run (Linux)."""
    with open("/proc/thread-self/schedstat") as f:
        on_cpu, waiting, _ = (int(v) for v in f.read().split())
    return on_cpu, waiting


def gil_held_per_call(fn, items, switch_interval=5e-5):
    """Runs fn over items on a worker thread while this thread spins, and gives the time per call
    that the worker held the GIL as (low, high). The spinning thread stops only for the GIL or
    when it has no CPU: the time it was neither on a CPU nor waiting for one is the low bound
    (exact on an idle machine), the time it was not on a CPU the high bound. On a loaded machine
    the truth lies between."""
    done = threading.Event()
    old = sys.getswitchinterval()
    sys.setswitchinterval(switch_interval)
    worker = threading.Thread(target=lambda: ([fn(i) for i in items], done.set()))
    try:
        cpu0, wait0 = schedstat()
        t0 = time.perf_counter_ns()
        worker.start()
        while not done.is_set():
            pass
        t1 = time.perf_counter_ns()
        cpu1, wait1 = schedstat()
        worker.join()
    finally:
        sys.setswitchinterval(old)
    off_cpu = (t1 - t0) - (cpu1 - cpu0)
    low = max(0, off_cpu - (wait1 - wait0))
    return low / 1e9 / len(items), max(0, off_cpu) / 1e9 / len(items)


def bounds_ms(pair):
    return f"{pair[0] * 1e3:.2f}-{pair[1] * 1e3:.2f}"


def summary(lat):
    lat = sorted(lat)
    med = statistics.median(lat)
    return med, lat[int(0.95 * (len(lat) - 1))], 1.0 / statistics.mean(lat)


def interleaved(roads, count):
    """Seconds per call of each road, the roads taking turns picture by picture (in rotating
    order), so that load on the machine hits all alike."""
    lat = {k: [0.0] * count for k, _ in roads}
    for i in range(count):
        for j in range(len(roads)):
            k, fn = roads[(i + j) % len(roads)]
            t0 = time.perf_counter()
            fn(i)
            lat[k][i] = time.perf_counter() - t0
    return lat


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--frames", type=int, default=100, help="frames per size")
    ap.add_argument("--sizes", default="640x640,1280x720", help="frame sizes, WxH, comma separated")
    ap.add_argument("--threads", type=int, default=0,
                    help="ONNX Runtime intra-op threads for every session here (0: its default)")
    args = ap.parse_args()

    if args.threads:  # the same session options for the bare sessions and the detectors' own
        make_session = ort.InferenceSession

        def with_threads(path, *rest, **kw):
            opts = ort.SessionOptions()
            opts.intra_op_num_threads = args.threads
            return make_session(path, opts, **kw)

        ort.InferenceSession = with_threads

    with tempfile.TemporaryDirectory() as tmp:
        path = small_model(Path(tmp) / "small.onnx")
        bare = ort.InferenceSession(path, providers=["CPUExecutionProvider"])
        name = bare.get_inputs()[0].name
        labels = [f"class{i}" for i in range(CLASSES)]
        onnx_det, yolo_det = ONNXDetector(path, labels), YOLODetector(path)
        print(f"model: YOLO export layout 1x84x8400 from a 640x640 input, ~2.5 GFLOP; onnxruntime "
              f"{ort.__version__}, intra-op threads: {args.threads or 'default'}; {args.frames} frames per size")
        hold = gil_holder(0.002)
        print("GIL probe check (ms per call): a worker that sleeps 2 ms measures {}, one that holds the GIL "
              "{:.2f} ms measures {}".format(bounds_ms(gil_held_per_call(lambda i: time.sleep(0.002), range(50))),
                                             hold.seconds * 1e3, bounds_ms(gil_held_per_call(hold, range(50)))))
        print(f"{'frames':>10} {'road':<26} {'median ms':>10} {'p95 ms':>8} {'fps':>7} {'vs bare':>8} "
              f"{'GIL ms/frame':>13} {'detections':>10}")
        worst = 0.0
        for size_text in args.sizes.split(","):
            size = tuple(int(v) for v in size_text.lower().split("x"))
            pics = frames(args.frames, size)
            tensors = [onnx_det._preprocess(p)[0] for p in pics]  # the same tensors the detector feeds
            roads = [
                ("bare session.run", lambda i: bare.run(None, {name: tensors[i]})),
                ("ONNXDetector frame stage", lambda i: onnx_det(Frame(pics[i]))),
                ("YOLODetector frame stage", lambda i: yolo_det(Frame(pics[i]))),
            ]
            for _, fn in roads:  # warm up (the detectors load their sessions here)
                fn(0)
            lat = interleaved(roads, len(pics))
            found = {"bare session.run": "-",
                     "ONNXDetector frame stage": sum(len(onnx_det.detect(p)) for p in pics) / len(pics),
                     "YOLODetector frame stage": sum(len(yolo_det.detect(p)) for p in pics) / len(pics)}
            bare_med = summary(lat["bare session.run"])[0]
            some = list(range(min(len(pics), 30)))
            for k, fn in roads:
                med, p95, fps = summary(lat[k])
                gil = gil_held_per_call(fn, some)
                ratio = "" if k.startswith("bare") else f"{(med / bare_med - 1) * 100:+.1f}%"
                shown = found[k] if isinstance(found[k], str) else f"{found[k]:.1f}"
                print(f"{size_text:>10} {k:<26} {med * 1e3:10.2f} {p95 * 1e3:8.2f} {fps:7.1f} {ratio:>8} "
                      f"{bounds_ms(gil):>13} {shown:>10}")

            # The processing alone: the same detectors on a twin that gives the real model's output
            # for the first picture at once; what they take beyond its bare run is their own work.
            twin = constant_twin(Path(tmp) / f"twin{size_text}.onnx", bare.run(None, {name: tensors[0]})[0])
            twin_bare = ort.InferenceSession(twin, providers=["CPUExecutionProvider"])
            twin_onnx, twin_yolo = ONNXDetector(twin, labels), YOLODetector(twin)
            twin_roads = [("bare", lambda i: twin_bare.run(None, {name: tensors[i]})),
                          ("ONNXDetector", lambda i: twin_onnx(Frame(pics[i]))),
                          ("YOLODetector", lambda i: twin_yolo(Frame(pics[i])))]
            for _, fn in twin_roads:
                fn(0)
            twin_lat = interleaved(twin_roads, len(pics))
            for k in ("ONNXDetector", "YOLODetector"):
                # Per picture, the detector's time less the bare run's next to it: load on the
                # machine that comes and goes hits both of a pair alike.
                own = max(0.0, statistics.median(a - b for a, b in zip(twin_lat[k], twin_lat["bare"])) * 1e3)
                worst = max(worst, own / (bare_med * 1e3))
                print(f"{size_text:>10} {k + ' processing':<26} {own:10.2f} ms = "
                      f"{own / (bare_med * 1e3) * 100:.1f}% of the bare inference")
        print(f"pre- and post-processing add at most {worst * 100:.1f}% to the bare inference (aim: under 20%)")


class gil_holder:
    """A call that holds the GIL for about `seconds` in one C loop (sum over a range)."""

    def __init__(self, seconds):
        t0 = time.perf_counter()
        sum(range(1_000_000))
        self.n = max(1, int(1_000_000 * seconds / (time.perf_counter() - t0)))
        t0 = time.perf_counter()
        for _ in range(5):
            sum(range(self.n))
        self.seconds = (time.perf_counter() - t0) / 5

    def __call__(self, _):
        sum(range(self.n))


if __name__ == "__main__":
    main()
