"""The frame stages beside the detectors: DrawDetections, FrameCrop, DetectionLogger and
SaveDetectionCrop (file names, the crops' pixels, and the rulings on failed writes, paths that
would leave the folder, and results read from other threads)."""
import os
import threading

import numpy as np
import pytest

import tarvik.video as video
from tarvik.video import BoundingBox, Detection, Frame
from tarvik.video.detection import DetectionLogger, DrawDetections, FrameCrop, SaveDetectionCrop

pytestmark = pytest.mark.timeout(60)


def det(label="person", confidence=0.8734, box=(10, 20, 30, 40), class_id=None):
    return Detection(label=label, confidence=confidence, bbox=BoundingBox(*box), class_id=class_id)


def picture(h=120, w=160):
    """Every pixel differs: (row, column, row + column) modulo 256."""
    rows, cols = np.mgrid[0:h, 0:w]
    return np.dstack([rows % 256, cols % 256, (rows + cols) % 256]).astype(np.uint8)


def frame(detections=(), h=120, w=160, number=42, timestamp=1700000000.75):
    return Frame(picture(h, w), timestamp=timestamp, frame_number=number, detections=list(detections))


# --- DrawDetections ------------------------------------------------------------------------


def test_draw_replaces_the_image_only_with_detections():
    f = frame()
    image = f.image
    assert DrawDetections()(f) is f and f.image is image
    f.detections = [det(class_id=0)]
    before = image.copy()
    assert DrawDetections()(f) is f and f.image is not image
    assert np.array_equal(image, before)
    assert np.array_equal(f.image, Frame(before, detections=f.detections).draw_detections())
    assert not np.array_equal(f.image, before)


def test_draw_flags_change_nothing_and_settings_reach_the_drawing():
    d = DrawDetections(show_label=False, show_confidence=False)
    assert (d._thickness, d._font_scale, d._show_confidence, d._show_label) == (2, 0.6, False, False)
    a, b = frame([det()]), frame([det()])
    d(a)
    DrawDetections()(b)
    assert np.array_equal(a.image, b.image)
    c = frame([det()])
    DrawDetections(thickness=1, font_scale=0.4)(c)
    assert np.array_equal(c.image, frame([det()]).draw_detections(thickness=1, font_scale=0.4))


# --- FrameCrop -----------------------------------------------------------------------------


def test_crop_construction():
    c = FrameCrop(top=-5, bottom=3, left=-1, right=7)
    assert (c.top, c.bottom, c.left, c.right, c.enabled) == (0, 3, 0, 7, True)
    assert (FrameCrop().top, FrameCrop(1, 2, 3, 4).right) == (0, 4)


@pytest.mark.parametrize("margins, size, rows, cols", [
    (dict(top=10, bottom=10), (20, 30), None, None),
    (dict(top=10, bottom=10), (21, 30), (10, 11), (0, 30)),
    (dict(left=700), (480, 640), None, None),
    (dict(left=100), (480, 640), (0, 480), (100, 640)),
    (dict(), (480, 640), (0, 480), (0, 640)),
    (dict(top=1, bottom=2, left=3, right=4), (10, 12), (1, 8), (3, 8)),
])
def test_crop_margins(margins, size, rows, cols):
    f = frame([det(box=(150, 5, 10, 10))], *size)
    image = f.image
    assert FrameCrop(**margins)(f) is f
    if rows is None:
        assert f.image is image
    else:
        assert np.array_equal(f.image, image[rows[0]:rows[1], cols[0]:cols[1]])
        assert np.shares_memory(f.image, image)
    assert f.detections[0].bbox.x == 150 and f.frame_number == 42


def test_crop_fields_are_read_at_every_frame():
    c = FrameCrop(top=2)
    c.enabled = False
    f = frame()
    image = f.image
    c(f)
    assert f.image is image
    c.enabled = True
    c.left = 5
    c.top = -3  # assigned later: counts as 0
    c(f)
    assert f.image.shape == (120, 155, 3)


# --- DetectionLogger -----------------------------------------------------------------------


def test_logger_counts_and_summary():
    log = DetectionLogger()
    assert log.total_detections == 0 and log.class_counts == {}
    assert log.get_summary() == "Total frames with detections: 0\nTotal detections: 0\nCounts by class:"
    empty = frame()
    assert log(empty) is empty and log._detections == []
    counts_before = log.class_counts
    for labels in (["person"] * 3, ["car"] * 2 + ["dog"], ["car"] * 3, ["dog"] * 2):
        f = frame([det(l) for l in labels])
        assert log(f) is f
    assert counts_before == {}
    assert log.total_detections == 11
    assert log.class_counts == {"person": 3, "car": 5, "dog": 3}
    assert list(log.class_counts) == ["person", "car", "dog"]
    assert log.get_summary() == ("Total frames with detections: 4\nTotal detections: 11\nCounts by class:\n"
                                 "  car: 5\n  person: 3\n  dog: 3")
    copy = log.class_counts
    copy["person"] = 99
    assert log.class_counts["person"] == 3
    log.clear()
    assert log.get_summary() == "Total frames with detections: 0\nTotal detections: 0\nCounts by class:"
    log(frame([det("zebra"), det("ant")]))
    log(frame([det("ant"), det("zebra")]))
    assert log.get_summary().endswith("  zebra: 2\n  ant: 2")


def test_logger_keeps_the_frames_own_lists():
    log = DetectionLogger()
    found = [det("Car"), det("car")]
    f = Frame(picture(), timestamp=12.5, frame_number=7, detections=found)
    log(f)
    (record,) = log._detections
    assert record[0] == 7 and record[1] == 12.5 and record[2] is found
    assert log.class_counts == {"Car": 1, "car": 1}
    found.append(det("car"))  # totals walk the records when read
    assert log.total_detections == 3 and log.class_counts == {"Car": 1, "car": 1}


def read_while_feeding(read, feed):
    """Calls read() over and over on another thread while feed() runs here; returns the errors
    that read() raised."""
    stop = threading.Event()
    errors = []

    def reader():
        while not stop.is_set():
            try:
                read()
            except Exception as e:  # pragma: no cover - returned to the test
                errors.append(e)
                return

    t = threading.Thread(target=reader)
    t.start()
    try:
        feed()
    finally:
        stop.set()
        t.join()
    return errors


@pytest.mark.timeout(30)
def test_logger_read_and_cleared_on_another_thread():
    log = DetectionLogger()

    def read():
        s = log.get_summary().split("\n")
        frames, total = int(s[0].rsplit(" ", 1)[1]), int(s[1].rsplit(" ", 1)[1])
        assert total == 2 * frames and sum(log.class_counts.values()) % 2 == 0
        log.clear()

    image = picture(8, 8)

    def feed():
        for i in range(1000):
            log(Frame(image, frame_number=i, detections=[det("a"), det("b")]))

    assert read_while_feeding(read, feed) == []


# --- SaveDetectionCrop ---------------------------------------------------------------------


def files(folder):
    return sorted(p for p in os.listdir(folder) if not p.startswith("."))


def test_saver_defaults_and_folder(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    s = SaveDetectionCrop()
    assert os.path.isdir("detections") and s._save_dir == "detections"
    assert (s._one_per_class, s._min_confidence, s._filename_format) == (True, 0.0, "{label}_{confidence:.2f}_{frame}.jpg")
    f = frame([det("person"), det("person", box=(0, 0, 5, 5))])
    assert s(f) is f
    assert s.saved_files == ["detections/person_0.87_42.jpg"] and s.saved_classes == {"person"}
    assert files("detections") == ["person_0.87_42.jpg"]
    with open("detections/person_0.87_42.jpg", "rb") as fh:
        assert fh.read(2) == b"\xff\xd8"
    nested = tmp_path / "a" / "b"
    SaveDetectionCrop(nested)
    (nested / "keep.txt").write_text("x")
    SaveDetectionCrop(str(nested))
    assert files(nested) == ["keep.txt"]
    (tmp_path / "plain").write_text("x")
    with pytest.raises(FileExistsError):
        SaveDetectionCrop(tmp_path / "plain")


def test_saver_crops_the_current_pixels(tmp_path):
    s = SaveDetectionCrop(tmp_path, filename_format="{label}.png")
    f = frame([det("a", box=(-5, 100, 20, 50)), det("b", box=(10, 20, 30, 40))])
    s(f)
    assert files(tmp_path) == ["a.png", "b.png"]
    assert s.saved_files == [f"{tmp_path}/a.png", f"{tmp_path}/b.png"]
    # PNG is lossless: the files hold exactly the frame's pixels of each clipped box.
    assert png_pixels(tmp_path / "a.png") == png_bytes_of(f.image[100:120, 0:15])
    assert png_pixels(tmp_path / "b.png") == png_bytes_of(f.image[20:60, 10:40])


def png_pixels(path):
    """The raw BGR rows of an 8-bit PNG written by OpenCV (filters undone), as bytes."""
    import struct
    import zlib

    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat, width, height = 8, b"", 0, 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            assert (depth, colour) == (8, 2)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = width * 3
    rows, prev = [], bytearray(stride)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - 3] if i >= 3 else 0
            b = prev[i]
            c = prev[i - 3] if i >= 3 else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line))
        prev = line
    rgb = b"".join(rows)
    return bytes(np.frombuffer(rgb, np.uint8).reshape(height, width, 3)[:, :, ::-1].tobytes())


def png_bytes_of(region):
    return np.ascontiguousarray(region).tobytes()


@pytest.mark.parametrize("box", [(200, 10, 5, 5), (10, 130, 5, 5), (-20, 10, 20, 5), (10, 10, 0, 5), (10, 10, 5, -1)])
def test_saver_passes_over_empty_boxes_without_marking(tmp_path, box):
    s = SaveDetectionCrop(tmp_path)
    s(frame([det(box=box), det(box=(0, 0, 4, 4), confidence=0.5)]))
    assert s.saved_files == [f"{tmp_path}/person_0.50_42.jpg"] and s.saved_classes == {"person"}


def test_saver_minimum_confidence(tmp_path):
    s = SaveDetectionCrop(tmp_path, min_confidence=0.5)
    s(frame([det(confidence=0.49), det(confidence=0.5, box=(0, 0, 4, 4))]))
    assert files(tmp_path) == ["person_0.50_42.jpg"]
    s = SaveDetectionCrop(tmp_path / "x", min_confidence=0.5)
    s(frame([det(confidence=0.49)]))
    assert s.saved_classes == set() and s.saved_files == []


def test_saver_every_detection_and_reset(tmp_path):
    s = SaveDetectionCrop(tmp_path, one_per_class=False)
    s(frame([det(confidence=0.871), det(confidence=0.874, box=(0, 0, 5, 5)), det("car")]))
    path = f"{tmp_path}/person_0.87_42.jpg"
    assert s.saved_files == [path, path, f"{tmp_path}/car_0.87_42.jpg"] and s.saved_classes == set()
    assert files(tmp_path) == ["car_0.87_42.jpg", "person_0.87_42.jpg"]
    out = s.saved_files
    out.append("x")
    assert len(s.saved_files) == 3
    one = SaveDetectionCrop(tmp_path / "one")
    one(frame([det()]))
    one.reset()
    assert one.saved_files == [] and one.saved_classes == set() and files(tmp_path / "one") == ["person_0.87_42.jpg"]
    one(frame([det()], number=43))
    assert files(tmp_path / "one") == ["person_0.87_42.jpg", "person_0.87_43.jpg"]


@pytest.mark.parametrize("template, name", [
    ("{label}_{confidence:.2f}_{frame}.jpg", "person_0.87_42.jpg"),
    ("{timestamp}_{frame:05d}_{label}.jpg", "1700000000_00042_person.jpg"),
    ("{confidence}-{label:>8}.jpg", "0.8734-  person.jpg"),
    ("crop.jpg", "crop.jpg"),
    ("{{x}}{label}.png", "{x}person.png"),
])
def test_saver_file_name_templates(tmp_path, template, name):
    s = SaveDetectionCrop(tmp_path, filename_format=template, one_per_class=False)
    s(frame([det()]))
    assert files(tmp_path) == [name]


def test_saver_template_errors_end_the_frame(tmp_path):
    s = SaveDetectionCrop(tmp_path, filename_format="{label}_{nope}.jpg")
    with pytest.raises(KeyError):
        s(frame([det()]))
    assert s.saved_files == [] and s.saved_classes == set()
    s = SaveDetectionCrop(tmp_path / "x", filename_format="{label}.nosuchformat")
    with pytest.raises(ValueError):
        s(frame([det()]))
    assert s.saved_files == [] and files(tmp_path / "x") == []


def test_saver_timestamp_is_whole_seconds(tmp_path):
    s = SaveDetectionCrop(tmp_path, filename_format="{timestamp}.jpg")
    s(frame([det()], timestamp=99.99))
    assert files(tmp_path) == ["99.jpg"]


# The rulings: a failed write is not recorded; nothing leaves the folder.


def test_failed_write_is_not_recorded_and_leaves_the_label_open(tmp_path):
    s = SaveDetectionCrop(tmp_path, filename_format="missing/{label}.jpg")
    s(frame([det(), det(box=(0, 0, 5, 5))]))
    assert s.saved_files == [] and s.saved_classes == set() and files(tmp_path) == []
    (tmp_path / "missing").mkdir()
    s(frame([det()]))
    assert s.saved_files == [f"{tmp_path}/missing/person.jpg"] and s.saved_classes == {"person"}


def test_folder_removed_after_construction(tmp_path):
    s = SaveDetectionCrop(tmp_path / "gone")
    os.rmdir(tmp_path / "gone")
    s(frame([det()]))
    assert s.saved_files == [] and s.saved_classes == set() and not (tmp_path / "gone").exists()


@pytest.mark.parametrize("label, name", [
    ("../../evil", "______evil_0.87_42.jpg"),
    ("a/b", "a_b_0.87_42.jpg"),
    ("..", "___0.87_42.jpg"),
    ("x\0y", "x_y_0.87_42.jpg"),
    ("back\\slash", "back_slash_0.87_42.jpg"),
    ("/abs", "_abs_0.87_42.jpg"),
])
def test_labels_cannot_leave_the_folder(tmp_path, label, name):
    inside = tmp_path / "crops"
    s = SaveDetectionCrop(inside)
    s(frame([det(label)]))
    assert files(inside) == [name] and files(tmp_path) == ["crops"]
    assert s.saved_classes == {label} and s.saved_files == [f"{inside}/{name}"]


@pytest.mark.parametrize("template", ["/tmp/{label}.jpg", "../{label}.jpg", "sub/../../{label}.jpg", "a\0.jpg"])
def test_templates_cannot_leave_the_folder(tmp_path, template):
    inside = tmp_path / "crops"
    (inside / "sub").mkdir(parents=True)
    s = SaveDetectionCrop(inside, filename_format=template)
    with pytest.raises(ValueError):
        s(frame([det()]))
    assert s.saved_files == [] and files(tmp_path) == ["crops"] and files(inside) == ["sub"]


def test_links_inside_the_folder_are_not_followed_out(tmp_path):
    inside, outside = tmp_path / "crops", tmp_path / "outside"
    inside.mkdir()
    outside.mkdir()
    (inside / "out").symlink_to(outside)
    with pytest.raises(ValueError):
        SaveDetectionCrop(inside, filename_format="out/{label}.jpg")(frame([det()]))
    target = outside / "victim.jpg"
    target.write_text("keep")
    (inside / "person.jpg").symlink_to(target)
    s = SaveDetectionCrop(inside, filename_format="{label}.jpg")
    s(frame([det()]))
    assert target.read_text() == "keep" and not (inside / "person.jpg").is_symlink()
    assert s.saved_files == [f"{inside}/person.jpg"] and files(outside) == ["victim.jpg"]
    # The folder itself may be a link: it is the application's choice of folder.
    (tmp_path / "alias").symlink_to(outside)
    SaveDetectionCrop(tmp_path / "alias")(frame([det()]))
    assert files(outside) == ["person_0.87_42.jpg", "victim.jpg"]


@pytest.mark.timeout(30)
def test_saver_results_read_and_reset_on_another_thread(tmp_path):
    s = SaveDetectionCrop(tmp_path, filename_format="{label}.jpg")

    def read():
        assert len(s.saved_files) <= 3 * 200 and s.saved_classes <= {"a", "b", "c"}
        s.reset()

    def feed():
        for _ in range(200):
            s(frame([det("a"), det("b"), det("c")], h=16, w=16))

    assert read_while_feeding(read, feed) == []


def test_stages_are_in_the_package():
    for name in ("DrawDetections", "FrameCrop", "DetectionLogger", "SaveDetectionCrop"):
        assert getattr(video, name).__module__ == "tarvik.video.detection"
