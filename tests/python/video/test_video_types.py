"""The frame data model and the stream configuration: boxes, detections and their colours,
frames and their image operations, StreamState, StreamConfig and its SDP description."""
import time

import numpy as np
import pytest

from tarvik.config import get_config
from tarvik.video.types import BoundingBox, Detection, Frame, FrameCallback, StreamConfig, StreamState


# --- boxes ---------------------------------------------------------------------------------


def test_box_derived_values():
    b = BoundingBox(10, 20, 30, 40)
    assert (b.x2, b.y2, b.center, b.area) == (40, 60, (25, 40), 1200)
    assert b.to_tuple() == (10, 20, 30, 40) and b.to_xyxy() == (10, 20, 40, 60)
    assert BoundingBox(x=10, y=20, width=30, height=40) == b
    assert BoundingBox(10, 20, 30, 41) != b


@pytest.mark.parametrize("width, height, center", [(5, 7, (2, 3)), (-5, 7, (-3, 3)), (0, 0, (0, 0))])
def test_box_center_halves_round_down(width, height, center):
    assert BoundingBox(0, 0, width, height).center == center


def test_box_checks_nothing_and_is_mutable():
    b = BoundingBox(-5, 3, -2, 4)
    assert b.area == -8
    b.width = 10
    assert b.x2 == 5
    with pytest.raises(AttributeError):
        b.area = 3
    with pytest.raises(TypeError):
        hash(b)


# --- detections ----------------------------------------------------------------------------


def test_detection_defaults_are_made_per_record():
    b = BoundingBox(1, 2, 3, 4)
    d1, d2 = Detection("cat", 0.5, b), Detection("cat", 0.5, b)
    assert d1.class_id is None and d1.color == (0, 255, 0) and d1.metadata == {}
    assert d1.metadata is not d2.metadata
    assert d1 == d2
    d2.metadata["k"] = 1
    assert d1 != d2


@pytest.mark.parametrize(
    "class_id, color",
    [(0, (0, 0, 255)), (2, (119, 255, 0)), (4, (255, 0, 238)), (60, (0, 255, 0)), (182, (119, 255, 0)), (-1, None),
     (10**30 + 2, None)],
)
def test_class_id_gives_the_hue_of_its_class(class_id, color):
    d = Detection("x", 0.9, BoundingBox(0, 0, 1, 1), class_id=class_id)
    if color is None:  # hue (id * 37) mod 180, floored, exact for any size
        color = Detection._hsv_to_bgr((class_id * 37) % 180, 255, 255)
    assert d.color == color
    assert all(type(c) is int for c in d.color)


def test_colour_rule_only_replaces_green_and_only_at_construction():
    box = BoundingBox(0, 0, 1, 1)
    assert Detection("x", 1.0, box, 3, (1, 2, 3)).color == (1, 2, 3)
    assert Detection("x", 1.0, box, class_id=0, color=(0, 255, 0)).color == (0, 0, 255)
    d = Detection("x", 1.0, box)
    d.class_id = 5
    assert d.color == (0, 255, 0)
    assert Detection("x", 1.0, box, class_id=-1).color == Detection._hsv_to_bgr(143, 255, 255)


def test_detection_equality_covers_the_box():
    a = Detection("x", 0.5, BoundingBox(0, 0, 1, 1))
    assert a == Detection(label="x", confidence=0.5, bbox=BoundingBox(0, 0, 1, 1))
    assert a != Detection("x", 0.5, BoundingBox(0, 0, 1, 2))


def test_records_take_positions_or_names_like_a_signature():
    with pytest.raises(TypeError):
        BoundingBox(1, 2, 3)
    with pytest.raises(TypeError):
        BoundingBox(1, 2, 3, 4, 5)
    with pytest.raises(TypeError):
        BoundingBox(1, 2, 3, 4, x=1)
    with pytest.raises(TypeError):
        Detection("x", 0.5, BoundingBox(0, 0, 1, 1), colour=(1, 2, 3))


# --- frames --------------------------------------------------------------------------------


def test_frame_defaults():
    t0 = time.time()
    f1 = Frame(np.zeros((480, 640, 3), np.uint8))
    t1 = time.time()
    f2 = Frame(image=np.zeros((2, 2, 3), np.uint8))
    assert f1.frame_number == 0 and f1.detections == [] and f1.metadata == {}
    assert t0 <= f1.timestamp <= t1
    assert f1.detections is not f2.detections and f1.metadata is not f2.metadata
    assert (f1.shape, f1.height, f1.width, f1.size) == ((480, 640, 3), 480, 640, (640, 480))


def test_frames_compare_by_identity():
    img = np.zeros((2, 2, 3), np.uint8)
    a, b = Frame(img, timestamp=1.0), Frame(img, timestamp=1.0)
    assert a == a and a != b and len({a, b}) == 2


def test_grey_frame_has_no_shape_but_a_size():
    f = Frame(np.zeros((480, 640), np.uint8))
    assert (f.height, f.width, f.size) == (480, 640, (640, 480))
    with pytest.raises(ValueError):
        f.shape


def test_copy_owns_pixels_list_and_dict_but_shares_detections():
    d = Detection("x", 0.5, BoundingBox(0, 0, 1, 1))
    src = Frame(np.zeros((4, 4, 3), np.uint8), timestamp=12.5, frame_number=7, detections=[d], metadata={"a": 1})
    time.sleep(0.01)
    c = src.copy()
    assert (c.timestamp, c.frame_number) == (12.5, 7)
    c.image[0, 0, 0] = 9
    c.detections.append(d)
    c.metadata["b"] = 2
    assert src.image[0, 0, 0] == 0 and len(src.detections) == 1 and src.metadata == {"a": 1}
    c.detections[0].label = "y"
    assert src.detections[0].label == "y"


def test_draw_detections_draws_on_a_copy():
    img = np.zeros((200, 300, 3), np.uint8)
    f = Frame(img)
    plain = f.draw_detections()
    assert np.array_equal(plain, img) and not np.shares_memory(plain, img)
    f.detections = [Detection("person", 0.876, BoundingBox(50, 80, 100, 80), color=(0, 0, 255))]
    out = f.draw_detections()
    assert not img.any()
    assert tuple(out[120, 150]) == (0, 0, 255)  # right edge of the outline
    assert tuple(out[120, 100]) == (0, 0, 0)  # inside the box
    assert tuple(out[79, 52]) == (0, 0, 255) or out[79, 52].max() == 255  # caption background or text
    assert not out[:56].any()  # nothing above the caption background
    thin = f.draw_detections(thickness=1, font_scale=0.4)
    assert thin[120, 149].max() == 0 and tuple(thin[120, 150]) == (0, 0, 255)


def test_box_on_the_first_row_keeps_its_outline():
    f = Frame(np.zeros((100, 100, 3), np.uint8), detections=[Detection("a", 0.5, BoundingBox(10, 0, 50, 50), color=(255, 0, 0))])
    out = f.draw_detections()
    assert tuple(out[25, 60]) == (255, 0, 0)


@pytest.mark.parametrize("confidence, text", [(0.876, "0.88"), (1, "1.00"), (0.125, "0.12"), (0.995, "0.99"), (0.9999, "1.00")])
def test_caption_rounds_like_two_decimals(confidence, text):
    box = BoundingBox(10, 60, 100, 30)
    drawn = Frame(np.zeros((100, 200, 3), np.uint8), detections=[Detection("p", confidence, box)]).draw_detections()
    other = "0.50" if text != "0.50" else "0.25"
    # Same caption text draws the same pixels; checked against a confidence known to format as `text`.
    same = Frame(np.zeros((100, 200, 3), np.uint8), detections=[Detection("p", float(text), box)]).draw_detections()
    different = Frame(np.zeros((100, 200, 3), np.uint8), detections=[Detection("p", float(other), box)]).draw_detections()
    assert np.array_equal(drawn, same)
    assert not np.array_equal(drawn, different)


@pytest.mark.parametrize("box", [BoundingBox(1.5, 2, 3, 4), None, BoundingBox(2**40, 0, 1, 1)],
                         ids=["fraction", "no-box", "huge"])
def test_a_detection_that_cannot_be_drawn_leaves_the_frame(box):
    f = Frame(np.zeros((50, 50, 3), np.uint8), detections=[Detection("a", 0.5, box)])
    assert not f.draw_detections().any()
    assert not f.image.any()


def test_to_rgb_swaps_channels():
    img = np.zeros((2, 3, 3), np.uint8)
    img[:, :] = (255, 0, 0)
    rgb = Frame(img).to_rgb()
    assert tuple(rgb[1, 2]) == (0, 0, 255) and tuple(img[1, 2]) == (255, 0, 0)
    assert not np.shares_memory(rgb, img)
    bgra = np.zeros((2, 3, 4), np.uint8)
    bgra[:, :] = (1, 2, 3, 4)
    assert Frame(bgra).to_rgb()[0, 0].tolist() == [3, 2, 1]
    strided = np.zeros((4, 6, 3), np.uint8)[::2, ::2]  # not contiguous: read through a copy
    strided[:] = (9, 8, 7)
    assert Frame(strided).to_rgb()[1, 1].tolist() == [7, 8, 9]
    assert Frame(strided).to_jpeg()[:2] == b"\xff\xd8"


def test_to_jpeg_is_a_complete_file_and_failures_raise():
    img = (np.arange(48 * 64 * 3) % 251).astype(np.uint8).reshape(48, 64, 3)
    f = Frame(img)
    jpg = f.to_jpeg()
    assert jpg[:2] == b"\xff\xd8" and jpg[-2:] == b"\xff\xd9"
    assert len(f.to_jpeg(quality=10)) < len(f.to_jpeg(quality=95))
    with pytest.raises(ValueError):
        Frame(np.zeros((0, 0, 3), np.uint8)).to_jpeg()
    with pytest.raises(TypeError):
        Frame(np.zeros((4, 4, 3), np.float32)).to_jpeg()


def test_frame_callback_type():
    import typing

    assert typing.get_args(FrameCallback)[0] == [Frame]
    assert typing.get_args(FrameCallback)[1] == typing.Optional[Frame]


# --- stream configuration and states -----------------------------------------------------


def test_stream_state_members():
    assert [(m.name, int(m)) for m in StreamState] == [
        ("DISCONNECTED", 0), ("CONNECTING", 1), ("CONNECTED", 2), ("STREAMING", 3), ("ERROR", 4), ("STOPPED", 5)]
    assert StreamState.ERROR == 4 and StreamState(5) is StreamState.STOPPED


def test_stream_config_defaults_come_from_the_process_configuration():
    c = get_config()
    s = StreamConfig()
    assert (s.drone_ip, s.drone_id, s.timeout, s.buffer_size) == (
        c.network.drone_ip, 1, c.video.timeout_sec, c.video.buffer_size)
    assert s.rtp_port == c.network.rtp_base_port + 2
    assert StreamConfig(drone_id=3).rtp_port == c.network.rtp_base_port + 6
    assert StreamConfig(drone_id=0).rtp_port == c.network.rtp_base_port
    assert StreamConfig("10.0.0.2", 2, 5.0, 3) == StreamConfig(drone_ip="10.0.0.2", drone_id=2, timeout=5.0, buffer_size=3)
    assert repr(StreamConfig("10.0.0.2", 2, 5.0, 3)) == "StreamConfig(drone_ip='10.0.0.2', drone_id=2, timeout=5.0, buffer_size=3)"


def test_port_follows_the_drone_id():
    s = StreamConfig(drone_ip="127.0.0.1")
    base = get_config().network.rtp_base_port
    s.drone_id = 4
    assert s.rtp_port == base + 8
    assert f"m=video {base + 8} RTP/AVP 98\n" in s.generate_sdp()


SDP_9002 = (
    "v=0\no=- 0 0 IN IP4 0.0.0.0\ns=DroneStream\nc=IN IP4 0.0.0.0\nt=0 0\n"
    "m=video 9002 RTP/AVP 98\na=rtpmap:98 H264/90000\na=source-filter: incl IN IP4 * 192.168.100.1\n"
)


def test_sdp_text():
    s = StreamConfig(drone_ip="192.168.100.1", drone_id=1)
    if s.rtp_port != 9002:
        pytest.skip("the process configuration moves the port base")
    assert s.generate_sdp() == SDP_9002
    assert s.generate_sdp("10.1.1.1") == SDP_9002 == s.generate_sdp(local_ip="x")
    lines = SDP_9002.split("\n")
    assert len(lines) == 9 and lines[-1] == "" and SDP_9002.isascii() and "\r" not in SDP_9002


@pytest.mark.parametrize("bad", ["", "drone.local", "1.2.3.4\nm=audio 1 RTP/AVP 0", "1.2.3.4 5.6.7.8", None])
def test_sdp_admits_only_an_ipv4_source(bad):
    with pytest.raises(ValueError, match="IPv4"):
        StreamConfig(drone_ip=bad).generate_sdp()
