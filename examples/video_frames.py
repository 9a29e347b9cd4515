"""Live video as numpy arrays: switch the drone's camera on, read decoded frames (size, mean
colour), switch it off. A window shows them only with --display.

Against the simulated drones (in a second terminal, from the checkout):

    python3 tools/simdrone/run.py --drones 3
    python3 examples/video_frames.py                  # the first one, 127.0.0.2

Against a real drone, join its Wi-Fi and give its address:

    python3 examples/video_frames.py 192.168.100.1 --frames 300 --display
"""
import argparse

import numpy as np
import numpy.typing as npt
from tarvik.video import VideoStreamSimple, show_frame

from velkiron import DroneConfig, NetworkConfig, Velkiron

SIMULATED = ["127.0.0.2", "127.0.0.3", "127.0.0.4"]


def main() -> None:
    parser = argparse.ArgumentParser(description="Read a drone's live video as numpy arrays.")
    parser.add_argument("addresses", nargs="*", default=SIMULATED, metavar="ADDRESS",
                        help="drone addresses; the first one is used (default: the simulated ones)")
    parser.add_argument("--frames", type=int, default=30,
                        help="how many frames to read (default %(default)s)")
    parser.add_argument("--display", action="store_true", help="also show them in a window (q ends)")
    args = parser.parse_args()

    config = DroneConfig(network=NetworkConfig(drone_ip=args.addresses[0]))
    with Velkiron(config) as drone:
        drone.connect()
        drone.set_video_stream(True)             # the camera starts sending H.264 over RTP
        try:
            # Each drone sends to a port of its own, chosen by its id; the frames are decoded here.
            drone_id = drone.get_drone_id() or 1
            with VideoStreamSimple(config=config, drone_id=drone_id, timeout=10.0) as video:
                frames = iter(video)                  # TimeoutError when no picture comes
                count = 0
                for frame in frames:
                    count += 1
                    image: npt.NDArray[np.uint8] = frame.image    # height x width x 3, BGR
                    b, g, r = image.mean(axis=(0, 1))
                    print(f"frame {count}: {image.shape[1]}x{image.shape[0]}, mean colour"
                          f" r={r:.0f} g={g:.0f} b={b:.0f}")
                    if args.display and show_frame(frame, "drone camera", wait_key=1) == ord("q"):
                        break
                    if count == args.frames:
                        break
                print(f"read {count} frames, {frames.skipped_frames} passed over for newer ones")
        finally:
            drone.set_video_stream(False)


if __name__ == "__main__":
    main()
