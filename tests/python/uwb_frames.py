"""Golden frames of the UWB positioning module, written out byte by byte, independently of the
codec: the received kinds (heartbeat, location response, state) with their check bytes."""


def with_check(body):
    """body plus its check byte: the low 8 bits of the plain sum."""
    return list(body) + [sum(body) & 0xFF]


def heartbeat(fill=0x11):
    return [0x55, 0x00] + [fill] * 893 + [0xEE]


def location_response():
    return [0x55, 0x03] + [0] * 25 + [0x58]


def le24(metres_mm):
    v = metres_mm & 0xFFFFFF
    return [v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF]


def state_frame(byte17=0x10, byte18=0x00, coords_mm=None, size=128):
    """A state frame; station coordinates as twelve 3-byte fields from byte 19 on."""
    body = [0x54, 0x00] + [0] * 125
    body[17], body[18] = byte17, byte18
    for i, mm in enumerate(coords_mm or []):
        body[19 + 3 * i:22 + 3 * i] = le24(mm)
    frame = with_check(body)
    return frame + [0xAB] * (size - 128)
