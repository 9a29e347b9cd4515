"""The caller's bound of a control-server vision query (its `timeout` argument) and replies whose
coordinates are no finite numbers, against the simulated drone."""
import math
import time

import pytest

from controlserver_support import FAST_DRONE, connected, make_server, protocol_values, time_scale  # noqa: F401

pytestmark = [pytest.mark.timeout(60), FAST_DRONE]

QUERIES = [
    ("single_fly_Qrcode_align", (2, 30, 0, 3), "QRRECOGNITE_DEAL"),
    ("single_fly_Qrcode_tracking", (1, 2, 30), "CAMERA"),
    ("single_fly_AiIdentifies", (3,), "CAMERA"),
    ("single_fly_Line_walking", (0, 100, 0, 1), "LINE_WALKING"),
    ("single_fly_getColor", (1,), "COLORRECOG"),
]


@pytest.mark.parametrize("method, args, kind", QUERIES)
def test_the_callers_bound_replaces_the_queries_own(sim_drone, connected, time_scale, method, args, kind):
    time_scale.set(1.0)
    sim_drone.set_vision_reply(kind, enabled=False)
    start = time.monotonic()
    getattr(connected, method)(*args, timeout=0.3)
    took = time.monotonic() - start
    assert 0.25 <= took < 1.5
    sim_drone.set_vision_reply(kind, repeat=1)
    assert getattr(connected, method)(*args, timeout=None) is not None  # None: the query's own wait


@pytest.mark.parametrize("bad, error", [(-1, ValueError), (math.nan, ValueError), ("1", TypeError)])
def test_a_bound_that_is_no_time_out(sim_drone, connected, bad, error):
    with pytest.raises(error):
        connected.single_fly_AiIdentifies(3, timeout=bad)
    time.sleep(0.05)
    assert sim_drone.received("CAMERA") == []


@pytest.mark.parametrize("method, args, kind, fields", [
    ("single_fly_AiIdentifies", (3,), "CAMERA", {"x": math.nan}),
    ("single_fly_Qrcode_tracking", (1, 2, 0), "CAMERA", {"angle": math.inf}),
    ("single_fly_Qrcode_align", (2, 1, 0, 3), "QRRECOGNITE_DEAL", {"y_com": -math.inf}),
    ("single_fly_Qrcode_align", (2, 1, 0, 3), "QRRECOGNITE_DEAL", {"yaw_com": math.nan}),
])
def test_non_finite_coordinates_are_no_result(sim_drone, connected, method, args, kind, fields):
    sim_drone.set_vision_reply(kind, repeat=1, **fields)
    result = getattr(connected, method)(*args)
    assert result["result"] is False
    assert all(isinstance(result[k], int) for k in ("x", "y", "z"))
