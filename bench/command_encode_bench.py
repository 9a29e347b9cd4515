"""Command-encoding benchmark: frames per second for a mix of commands through
  - the C++ road the task layer uses (encode_command, no Python objects), in the native program
    bench/command_encode_bench, beside the bare codec's send_and_pack of the same messages;
  - the Python processor classes (factory, get_buf), beside the Python codec object's send and
    pack of the same messages.
The ratios show what the processor layer costs over the codec. Checks first that both roads give
the same payloads for the mix. Run it with bench/run.sh command_encode.
"""
import argparse
import json
import subprocess
import time

import tarvik.orvo.commandprocessor as cp
import tarvik.orvo.mavlink as mavlink
import tarvik._testing as testing
from tarvik.system.command import Command, SysCommand as S

MIX = [
    (S.S_Fly_Forward, dict(plane_id=1, token=3, distance=50, led=0, speed=100)),
    (S.S_Fly_Left, dict(plane_id=1, token=4, distance=-30, led=0, speed=80)),
    (S.S_Fly_Up, dict(plane_id=1, token=5, height=40, led=0, speed=60)),
    (S.S_Fly_TurnLeft, dict(plane_id=1, token=6, angle=90, led=0)),
    (S.S_Fly_Takeoff, dict(plane_id=1, token=7, height=100, led=0, flags=0)),
    (S.S_Fly_Touchdown, dict(plane_id=1, token=8, led=0)),
    (S.S_Fly_FlipForward, dict(plane_id=1, token=9, direction=2, led=0)),
    (S.S_Fly_StraightFlight, dict(plane_id=1, token=10, x=100, y=50, z=0, led=0, speed=60)),
    (S.S_Fly_Lamplight, dict(plane_id=1, token=11, r=255, g=0, b=0, mode=1, time=3)),
    (S.S_Fly_Set_Parameter, dict(plane_id=1, token=12, velocity=100, yaw_rate=50)),
    (S.S_Fly_ColorRecog, dict(Mode=1)),
    (S.S_Fly_Qr_align, dict(mode=1, time_duration=5, search_radius=30, qr_id=7)),
]


def python_road(frames):
    factory = cp.CommandProcessorFactory.get_command_processor
    commands = [Command(m, d) for m, d in MIX]
    n = len(commands)
    t0 = time.perf_counter()
    for i in range(frames):
        factory(commands[i % n]).get_buf()
    return frames / (time.perf_counter() - t0)


def python_bare(frames):
    """The same messages, decoded from the frames of the mix, sent and packed by a codec object."""
    decoder = mavlink.MAVLink(None)
    messages = [decoder.decode(bytearray(testing.encode_command_cpp(m, d))) for m, d in MIX]
    mav = mavlink.MAVLink(None, src_system=1, src_component=2)
    n = len(messages)
    t0 = time.perf_counter()
    for i in range(frames):
        msg = messages[i % n]
        mav.send(msg)
        msg.pack(mav)
    return frames / (time.perf_counter() - t0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--native", required=True)
    ap.add_argument("--frames", type=int, default=200000)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()

    for member, data in MIX:
        via_classes = cp.CommandProcessorFactory.get_command_processor(Command(member, dict(data))).get_buf()
        assert via_classes[6:-2] == testing.encode_command_cpp(member, dict(data))[6:-2], member

    native = json.loads(subprocess.check_output(
        [args.native, "--frames", str(args.frames), "--repeat", str(args.repeat)], text=True))
    py_frames = max(args.frames // 10, 1000)
    road = max(python_road(py_frames) for _ in range(args.repeat))
    bare = max(python_bare(py_frames) for _ in range(args.repeat))

    print(f"{'path':<44}{'frames/s':>14}{'x bare codec':>14}")
    print(f"{'C++ encode_command (no GIL)':<44}{native['cpp_road_fps']:>14,.0f}{native['ratio']:>14.2f}")
    print(f"{'C++ bare Codec::send_and_pack':<44}{native['bare_codec_fps']:>14,.0f}{1:>14.2f}")
    print(f"{'Python classes (factory + get_buf)':<44}{road:>14,.0f}{bare / road:>14.2f}")
    print(f"{'Python MAVLink.send + pack':<44}{bare:>14,.0f}{1:>14.2f}")
    if native["ratio"] > 2:
        print(f"C++ road costs {native['ratio']:.2f}x the bare codec (aim: under 2x)")


if __name__ == "__main__":
    main()
