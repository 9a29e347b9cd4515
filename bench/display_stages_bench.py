"""Frame stage benchmark (run through bench/run.sh display_stages).

1. MJPEG: frames encoded by MJPEGStreamer with the rate cap off, on one thread and on two
   threads at once (the encoder runs without the GIL, so two threads should come close to
   twice the rate), beside the ffmpeg program encoding the same raw BGR frames with its MJPEG
   encoder (a pipe, output discarded).
2. Recording: frames encoded into an MP4 file by VideoRecorder (libx264, preset and crf as
   given), beside the ffmpeg program doing the same from raw BGR frames on a pipe.

Frames per second for each, and the ratio to the ffmpeg program (higher is better for tarvik).
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

from tarvik.video import Frame, MJPEGStreamer, VideoRecorder

FFMPEG = shutil.which("ffmpeg")


def make_frames(n, w, h):
    rng = np.random.default_rng(7)
    yy, xx = np.mgrid[0:h, 0:w]
    base = np.stack([(xx * 255 // w), (yy * 255 // h), ((xx + yy) * 255 // (w + h))], axis=2).astype(np.uint8)
    frames = []
    for i in range(n):
        img = np.roll(base, i * 4, axis=1).copy()
        patch = rng.integers(0, 255, (h // 8, w // 8, 3), dtype=np.uint8)
        img[h // 4:h // 4 + h // 8, (i * 8) % (w - w // 8):(i * 8) % (w - w // 8) + w // 8] = patch
        frames.append(Frame(image=img, frame_number=i))
    return frames


def ffmpeg_rate(frames, out_args):
    h, w = frames[0].image.shape[:2]
    args = [FFMPEG, "-hide_banner", "-loglevel", "error", "-y", "-f", "rawvideo", "-pix_fmt", "bgr24", "-s", f"{w}x{h}",
            "-r", "30", "-i", "-"] + out_args
    raw = b"".join(f.image.tobytes() for f in frames)
    started = time.perf_counter()
    subprocess.run(args, input=raw, check=True)
    return len(frames) / (time.perf_counter() - started)


def mjpeg_rate(frames, threads, quality):
    streamers = [MJPEGStreamer(quality=quality, max_fps=-1) for _ in range(threads)]

    def run(s):
        for f in frames:
            s(f)

    workers = [threading.Thread(target=run, args=(s,)) for s in streamers]
    started = time.perf_counter()
    for t in workers:
        t.start()
    for t in workers:
        t.join()
    elapsed = time.perf_counter() - started
    assert all(s.frame_count == len(frames) for s in streamers)
    return threads * len(frames) / elapsed


def record_rate(frames, path, preset, crf):
    started = time.perf_counter()
    with VideoRecorder(path, fps=30.0, preset=preset, crf=crf) as r:
        for f in frames:
            r(f)
    return len(frames) / (time.perf_counter() - started)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--frames", type=int, default=200)
    p.add_argument("--quality", type=int, default=80)
    p.add_argument("--preset", default="fast")
    p.add_argument("--crf", type=int, default=23)
    p.add_argument("--repeat", type=int, default=3)
    a = p.parse_args()
    if not FFMPEG:
        sys.exit("the ffmpeg program is needed as the reference")
    # ffmpeg's -q:v for MJPEG is a quantiser scale, not a quality; 4 gives files of about the
    # size quality 80 gives here.
    tmp = tempfile.mkdtemp(prefix="display_bench_")
    try:
        for w, h in ((640, 480), (1280, 720)):
            frames = make_frames(a.frames, w, h)
            best = lambda fn: max(fn() for _ in range(a.repeat))  # noqa: E731
            ref_jpeg = best(lambda: ffmpeg_rate(frames, ["-c:v", "mjpeg", "-q:v", "4", "-f", "null", "-"]))
            one = best(lambda: mjpeg_rate(frames, 1, a.quality))
            two = best(lambda: mjpeg_rate(frames, 2, a.quality))
            print(f"{w}x{h} MJPEG   tarvik {one:8.1f} fps   two threads {two:8.1f} fps ({two / one:.2f}x)   "
                  f"ffmpeg {ref_jpeg:8.1f} fps   ratio {one / ref_jpeg:.2f}")
            mp4 = os.path.join(tmp, "rec.mp4")
            ref_rec = best(lambda: ffmpeg_rate(frames, ["-c:v", "libx264", "-preset", a.preset, "-crf", str(a.crf),
                                                        "-pix_fmt", "yuv420p", os.path.join(tmp, "ref.mp4")]))
            rec = best(lambda: record_rate(frames, mp4, a.preset, a.crf))
            print(f"{w}x{h} record  tarvik {rec:8.1f} fps   ffmpeg {ref_rec:8.1f} fps   ratio {rec / ref_rec:.2f}")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
