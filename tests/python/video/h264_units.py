"""H.264 pieces for the video tests: NAL units of an Annex B stream, RTP packets that carry them
(single units, FU-A fragments beyond 1400 bytes), and an SPS rewritten to claim another picture
size."""
import re


def nal_units(annex_b):
    """The NAL units of an Annex B stream, without start codes."""
    return [u.rstrip(b"\0") for u in re.split(b"\x00\x00\x01", annex_b) if len(u.rstrip(b"\0")) > 0]


def rtp_packet(seq, stamp, payload, pt=98, ssrc=0x1234ABCD, marker=False):
    head = bytes([0x80, (0x80 if marker else 0) | pt]) + (seq & 0xFFFF).to_bytes(2, "big") + stamp.to_bytes(4, "big")
    return head + ssrc.to_bytes(4, "big") + payload


def rtp_payloads(unit, mtu=1400):
    """The RTP payloads of one NAL unit: itself, or FU-A fragments."""
    if len(unit) <= mtu:
        return [unit]
    head, body = unit[0], unit[1:]
    out = []
    for at in range(0, len(body), mtu):
        start, end = at == 0, at + mtu >= len(body)
        fu_header = (0x80 if start else 0) | (0x40 if end else 0) | (head & 0x1F)
        out.append(bytes([(head & 0xE0) | 28, fu_header]) + body[at:at + mtu])
    return out


def _unescape(data):
    return re.sub(b"\x00\x00\x03", b"\x00\x00", data)


def _escape(data):
    out = bytearray()
    zeros = 0
    for b in data:
        if zeros >= 2 and b <= 3:
            out.append(3)
            zeros = 0
        out.append(b)
        zeros = zeros + 1 if b == 0 else 0
    return bytes(out)


class _Bits:
    def __init__(self, data):
        self.bits = "".join(f"{b:08b}" for b in data)
        self.at = 0

    def u(self, n):
        v = int(self.bits[self.at:self.at + n], 2)
        self.at += n
        return v

    def ue(self):
        zeros = 0
        while self.bits[self.at] == "0":
            zeros += 1
            self.at += 1
        self.at += 1
        return (1 << zeros) - 1 + (self.u(zeros) if zeros else 0)


def _ue_bits(v):
    v += 1
    n = v.bit_length()
    return "0" * (n - 1) + format(v, "b")


def sps_with_size(sps, width_mbs, height_mbs):
    """The SPS unit `sps` (baseline or main profile, without scaling matrices) claiming a picture
    of width_mbs x height_mbs macroblocks."""
    rbsp = _unescape(sps[1:])
    r = _Bits(rbsp)
    profile = r.u(8)
    r.u(16)
    r.ue()  # seq_parameter_set_id
    if profile in (100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135):
        if r.ue() == 3:
            r.u(1)
        r.ue(), r.ue(), r.u(1)
        if r.u(1):
            raise ValueError("scaling matrices are not handled")
    r.ue()  # log2_max_frame_num_minus4
    poc = r.ue()
    if poc == 0:
        r.ue()
    elif poc == 1:
        raise ValueError("picture order count type 1 is not handled")
    r.ue()  # max_num_ref_frames
    r.u(1)
    before = r.bits[:r.at]
    r.ue(), r.ue()  # the size
    bits = before + _ue_bits(width_mbs - 1) + _ue_bits(height_mbs - 1) + r.bits[r.at:]
    bits = bits.rstrip("0")  # the old trailing bits (its stop bit stays last)
    bits += "0" * (-len(bits) % 8)
    body = int(bits, 2).to_bytes(len(bits) // 8, "big")
    return sps[:1] + _escape(body)


def access_units(units):
    """The units grouped by picture: parameter sets and SEI go with the slices after them; a
    slice whose first macroblock is 0 begins a new picture."""
    aus, cur, has_slice = [], [], False
    for u in units:
        kind = u[0] & 0x1F
        starts = kind in (1, 5) and _Bits(_unescape(u[1:4])).ue() == 0
        if has_slice and (kind in (6, 7, 8, 9) or starts):
            aus.append(cur)
            cur, has_slice = [], False
        cur.append(u)
        has_slice = has_slice or kind in (1, 5)
    if cur:
        aus.append(cur)
    return aus
