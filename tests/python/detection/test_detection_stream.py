"""Detectors and stages chained on a VideoStream that decodes live H.264 RTP from ffmpeg on
loopback: a model in the export layout finds the red and the blue half of every frame, while
another thread reads the results."""
import os
import threading

import pytest

from detect_models import color_halves_model
from tarvik.video import VideoStream
from tarvik.video.detection import (DetectionLogger, DrawDetections, FilterDetector, ONNXDetector, SaveDetectionCrop,
                                    YOLODetector)
from video_support import config_for_port, free_rtp_port, needs_h264, send_rtp, wait_until

pytestmark = pytest.mark.timeout(60)

HALVES = [("blue", 1, (160, 0, 160, 240)), ("red", 0, (0, 0, 160, 240))]


def boxes_of(found):
    """The detections in a fixed order (the detectors order them by score, which varies)."""
    return sorted((d.label, d.class_id, d.bbox.to_tuple()) for d in found)


@needs_h264
def test_detectors_and_stages_on_a_live_stream(tmp_path, capsys):
    # 320 x 240 frames: stretched to 640 x 640 for the ONNX detector, letterboxed to 640 x 480
    # (80 rows of padding above and below) for the YOLO detector.
    onnx_det = ONNXDetector(color_halves_model(tmp_path / "stretched.onnx"), ["red", "blue"], confidence=0.5)
    yolo_det = FilterDetector(YOLODetector(color_halves_model(tmp_path / "boxed.onnx", region=(0, 80, 640, 480)),
                                           confidence=0.5), min_area=1000)
    logger = DetectionLogger()
    saver = SaveDetectionCrop(tmp_path / "crops")
    seen = {"onnx": [], "yolo": [], "drawn": []}
    port = free_rtp_port()
    s = VideoStream(config=config_for_port(port), drone_ip="127.0.0.1")
    s.add_callback(onnx_det)
    s.add_callback(lambda f: seen["onnx"].append(boxes_of(f.detections)))
    s.add_callback(yolo_det)
    s.add_callback(lambda f: seen["yolo"].append(boxes_of(f.detections)))
    s.add_callback(logger)
    s.add_callback(DrawDetections())
    s.add_callback(saver)
    s.add_callback(lambda f: seen["drawn"].append(f.image))

    summaries = []
    stop = threading.Event()

    def reader():  # the application's thread reads while frames flow
        while not stop.is_set():
            summaries.append((logger.get_summary(), onnx_det.avg_inference_time, yolo_det.avg_inference_time,
                              saver.saved_files))
            stop.wait(0.01)

    t = threading.Thread(target=reader)
    s.start()
    t.start()
    try:
        with send_rtp(port, seconds=2.5, gop=5) as tx:
            assert wait_until(lambda: len(seen["yolo"]) >= 15, 30), (s.state, s.last_error)
            tx.wait()
    finally:
        s.stop()
        stop.set()
        t.join()

    frames = len(seen["yolo"])
    assert frames >= 15 and len(seen["onnx"]) == frames
    assert all(b == HALVES for b in seen["onnx"]), [b for b in seen["onnx"] if b != HALVES][:3]
    assert all(b == HALVES for b in seen["yolo"]), seen["yolo"][:3]
    assert logger.class_counts == {"red": frames, "blue": frames} and logger.total_detections == 2 * frames
    assert onnx_det.avg_inference_time > 0 and yolo_det.avg_inference_time > 0
    assert sorted(p.split("_")[0] for p in os.listdir(tmp_path / "crops")) == ["blue", "red"]
    assert saver.saved_classes == {"red", "blue"}
    last = seen["drawn"][-1]
    assert last.shape == (240, 320, 3) and tuple(last[0, 80]) == (0, 0, 255)  # the red box's outline
    assert summaries and "error" not in capsys.readouterr().out
