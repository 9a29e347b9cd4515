"""Frame.draw_detections with detections it cannot draw: each is skipped, the others drawn."""
import numpy as np
import pytest

from tarvik.video import BoundingBox, Detection, Frame


def det(x, y, w, h, color=(0, 255, 0), label="ok", confidence=0.9):
    return Detection(label, confidence, BoundingBox(x=x, y=y, width=w, height=h), color=color)


GOOD = det(20, 30, 40, 20)


@pytest.mark.parametrize("bad", [
    det(10**30, 5, 10, 10),                  # beyond any integer OpenCV takes
    det(3_000_000_000, 5, 10, 10),
    det(-(2**40), 5, 2**41, 10),
    det(5.5e9, 5, 10, 10),                   # a real number, not an integer
    det(5, 5, 10, 10, color=("x", 0, 0)),    # a colour that is no number
    det(5, 5, 10, 10, confidence="high"),    # a confidence that ".2f" cannot format
], ids=["1e30", "3e9", "wide", "float", "colour", "confidence"])
def test_a_detection_that_cannot_be_drawn_is_skipped_and_the_others_are_drawn(bad):
    img = np.zeros((100, 120, 3), np.uint8)
    alone = Frame(img.copy(), detections=[GOOD]).draw_detections()
    both = Frame(img.copy(), detections=[bad, GOOD]).draw_detections()
    assert alone.any()
    assert np.array_equal(both, alone)
