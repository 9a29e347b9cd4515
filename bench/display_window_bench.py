"""Preview window benchmark (run through bench/run.sh display_window): VideoDisplay showing frames
on an Xvfb started here, with the overlay off, at 640x480 and 1280x720.

For each size: the median and 95th percentile wall time of one call of the stage (the picture
reaching the window and the toolkit's 1 ms turn for a key), and the CPU time per frame of this
process and of its children (the window process) together, so the cost moved into the window
process is counted.
"""
import argparse
import os
import statistics
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
from display_support import XVFB, VirtualDisplay  # noqa: E402 - the tests' Xvfb


def children_cpu():
    """CPU seconds of this process's children, live and ended (read from /proc)."""
    total = 0.0
    tick = os.sysconf("SC_CLK_TCK")
    for task in os.listdir(f"/proc/{os.getpid()}/task"):
        try:
            with open(f"/proc/{os.getpid()}/task/{task}/children") as f:
                kids = f.read().split()
        except OSError:
            continue
        for kid in kids:
            try:
                with open(f"/proc/{kid}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                total += (int(fields[11]) + int(fields[12])) / tick
            except OSError:
                pass
    return total


def run(frames, size):
    from tarvik.video import Frame, VideoDisplay

    w, h = size
    rng = np.random.default_rng(3)
    pictures = [Frame(image=rng.integers(0, 255, (h, w, 3), dtype=np.uint8), frame_number=i) for i in range(16)]
    d = VideoDisplay(window_name=f"bench {w}x{h}", show_fps=False, show_info=False, show_detections=False)
    for f in pictures[:5]:  # the window opens, the toolkit warms up
        d(f)
    times = []
    cpu0 = time.process_time() + children_cpu()
    for i in range(frames):
        t = time.perf_counter()
        d(pictures[i % len(pictures)])
        times.append(time.perf_counter() - t)
    cpu = time.process_time() + children_cpu() - cpu0
    d.close()
    times.sort()
    return statistics.median(times) * 1e3, times[int(len(times) * 0.95)] * 1e3, cpu / frames * 1e3


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--frames", type=int, default=300)
    args = ap.parse_args()
    if XVFB is None:
        sys.exit("Xvfb is not installed")
    display = VirtualDisplay(size=(1920, 1080))
    os.environ["DISPLAY"] = display.name
    os.environ.pop("QT_QPA_PLATFORM", None)
    try:
        print(f"VideoDisplay, {args.frames} frames each (milliseconds per frame)")
        print(f"{'size':>10} {'median':>8} {'p95':>8} {'cpu':>8}")
        for size in ((640, 480), (1280, 720)):
            med, p95, cpu = run(args.frames, size)
            print(f"{size[0]:>5}x{size[1]:<4} {med:8.2f} {p95:8.2f} {cpu:8.2f}")
    finally:
        import tarvik.video.display as dd
        dd._shutdown_gui()
        display.stop()


if __name__ == "__main__":
    main()
