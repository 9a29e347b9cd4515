"""Writes the video_decode_fuzz corpus: short H.264 streams from the ffmpeg program, split into
NAL units in the fuzz target's input form (a flags byte, then 2-byte big-endian length + unit).
Run from anywhere: python3 tests/native/fuzz/make_video_corpus.py"""
import os
import re
import subprocess

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "video_decode_fuzz")

# (name, size, frames, flags): odd widths and heights, one packet per unit or joined, threaded.
STREAMS = [
    ("w322_units", "322x242", 3, 0),
    ("w100_joined", "100x50", 4, 1),
    ("w328_threads", "328x240", 2, 2),
    ("w66_units", "66x34", 5, 0),
]


def h264(size, frames):
    return subprocess.run(
        ["ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", f"testsrc=size={size}:rate=25",
         "-frames:v", str(frames), "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "2",
         "-bf", "0", "-crf", "40", "-pix_fmt", "yuv420p", "-f", "h264", "-"],
        capture_output=True, check=True).stdout


def units(stream):
    starts = [m.end() for m in re.finditer(b"\x00\x00\x01", stream)]
    ends = [s - 3 for s in starts[1:]] + [len(stream)]
    for s, e in zip(starts, ends):
        yield stream[s:e].rstrip(b"\x00") if e != len(stream) else stream[s:e]


def main():
    os.makedirs(OUT, exist_ok=True)
    for name, size, frames, flags in STREAMS:
        data = bytearray([flags])
        for u in units(h264(size, frames)):
            data += len(u).to_bytes(2, "big") + u
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
