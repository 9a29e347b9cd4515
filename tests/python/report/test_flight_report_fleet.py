"""The flight report page of a whole fleet: a journals folder or a store holding several drones'
flight draws one page, every drone in its own colour; `--drone` draws one alone; drones sharing a
factory id are told apart by their address where the records carry it."""

import datetime as dt
import json
import re
import sqlite3

import pytest

import velkiron
from browser_support import chromium  # noqa: F401 - fixture
from facade_support import fresh, workdir  # noqa: F401 - fixtures
from taskcontroller_support import protocol_values  # noqa: F401 - fixture
from tarvik.core.types import Direction
from tarvik.logging import SQLiteLogger
from test_flight_report import T0, fly, report

pytestmark = pytest.mark.timeout(120)


def _flight(t, x, y, h, battery, drone_id=None, address=None):
    rec = {"timestamp": (T0 + dt.timedelta(seconds=t)).isoformat(), "msg_type": "MAVLink_report_flight_data_message",
           "msg_id": 206, "data": {"x": x, "y": y, "z": h, "distance": h, "battery_volumn": battery}}
    if drone_id is not None:
        rec["drone_id"] = drone_id
    if address is not None:
        rec["drone_address"] = address
    return json.dumps(rec)


def _call(t, method, args, drone_id=None, address=None):
    rec = {"timestamp": (T0 + dt.timedelta(seconds=t)).isoformat(), "method": method, "args": args,
           "result": {"_enum": "CommandResult", "value": "SUCCESS"}, "success": True, "elapsed_sec": 0.2}
    if drone_id is not None:
        rec["drone_id"] = drone_id
    if address is not None:
        rec["drone_address"] = address
    return json.dumps(rec)


def _fleet_folder(folder, drones):
    """Journals of `drones` ((id, address) each) flying at once: drone k along x = 100 k."""
    folder.mkdir()
    samples, calls = [], []
    for k, (drone_id, address) in enumerate(drones):
        calls.append(_call(0.2 + k / 100, "takeoff", {"height": 50 + 20 * k}, drone_id, address))
        for i in range(100):
            samples.append(_flight(i / 10, 100 * k, i, min(50 + 20 * k, i * 5), 90 - k - i // 50, drone_id, address))
        calls.append(_call(9.0 + k / 100, "land", {}, drone_id, address))
    (folder / "drone_2024-05-06.jsonl").write_text("\n".join(samples) + "\n")
    (folder / "commands_2024-05-06.jsonl").write_text("\n".join(calls) + "\n")
    return folder


def _drawn(page):
    """{drone index: (track points, height series, battery series, commanded lines)} of a fleet page."""
    out = {}
    for svg_id, what in (("path", "track"), ("height", "series"), ("battery", "series"), ("height", "commanded")):
        svg = re.search(rf'<svg id="{svg_id}".*?</svg>', page, re.S).group(0)
        for d in re.findall(rf'<polyline class="{what}" data-drone="(\d+)"', svg):
            out.setdefault(int(d), []).append(f"{svg_id}/{what}")
    return out


def test_a_journals_folder_of_three_drones_draws_each_in_its_colour(tmp_path):
    folder = _fleet_folder(tmp_path / "logs", [(3, None), (1, None), (2, None)])
    out = tmp_path / "p.html"
    r = report(folder, "-o", out)
    assert r.returncode == 0, r.stderr
    page = out.read_text()
    assert 'id="drone-count">3<' in page and 'id="sample-count">300<' in page
    assert _drawn(page) == {d: ["path/track", "height/series", "battery/series", "height/commanded"] for d in range(3)}
    colours = re.findall(r'<polyline class="track" data-drone="\d+" style="stroke:(#[0-9a-f]+)"', page)
    assert len(set(colours)) == 3
    # the legend names the drones in order of id; every command names its drone
    assert page.count('id="drones"') == 1
    legend = re.search(r'<p id="drones" class="legend drones">(.*?)</p>', page).group(1)
    assert re.findall(r"</span>(drone \d)</span>", legend) == ["drone 1", "drone 2", "drone 3"]
    drones = re.findall(r'<td class="drone"><span[^>]*></span>([^<]*)</td><td class="name">(\w+)<', page)
    assert sorted(drones) == sorted((f"drone {k}", m) for k in (1, 2, 3) for m in ("takeoff", "land"))
    titles = re.findall(r'<g class="marker" data-drone="\d"><title>([^<]*)</title>', page)
    assert sorted(t.split(" at ")[0] for t in titles) == sorted(f"drone {k}: {m}" for k in (1, 2, 3)
                                                               for m in ("takeoff", "land"))


@pytest.mark.parametrize("drone, samples, label", [("2", 100, "drone 2"), ("127.0.0.4", 100, "drone 3")])
def test_one_drone_of_the_fleet_alone(tmp_path, drone, samples, label):
    folder = _fleet_folder(tmp_path / "logs", [(1, "127.0.0.2"), (2, "127.0.0.3"), (3, "127.0.0.4")])
    out = tmp_path / "p.html"
    r = report(folder, "--drone", drone, "-o", out)
    assert r.returncode == 0, r.stderr
    page = out.read_text()
    assert f'id="sample-count">{samples}<' in page and f"· {label}" in page and "drone-count" not in page
    assert 'class="drone"' not in page and len(re.findall(r'<polyline class="track"', page)) == 1


def test_drones_of_one_factory_id_are_told_apart_by_their_address(tmp_path):
    folder = _fleet_folder(tmp_path / "logs", [(1, "127.0.0.2"), (1, "127.0.0.3")])
    out = tmp_path / "p.html"
    assert report(folder, "-o", out).returncode == 0
    page = out.read_text()
    assert 'id="drone-count">2<' in page and "drone 1 (127.0.0.2)" in page and "drone 1 (127.0.0.3)" in page
    r = report(folder, "--drone", "1", "-o", tmp_path / "q.html")
    assert r.returncode == 2 and "several drones have the id '1': name one by its address" in r.stderr, r.stderr
    r = report(folder, "--drone", "127.0.0.3", "-o", tmp_path / "q.html")
    assert r.returncode == 0 and 'id="sample-count">100<' in (tmp_path / "q.html").read_text()
    r = report(folder, "--drone", "9", "-o", tmp_path / "q.html")
    assert r.returncode == 2 and "no drone '9' in this flight: it holds drone 1 (127.0.0.2), drone 1 (127.0.0.3)" in r.stderr


def test_older_records_without_an_address_join_their_drone(tmp_path):
    # a journal begun before records carried the address: the id names the same drone
    folder = _fleet_folder(tmp_path / "logs", [(1, None), (2, "127.0.0.3")])
    with open(folder / "drone_2024-05-06.jsonl", "a") as f:
        f.write(_flight(10, 0, 0, 10, 80, 1, "127.0.0.2") + "\n")
    page = (tmp_path / "p.html")
    assert report(folder, "-o", page).returncode == 0
    text = page.read_text()
    assert 'id="drone-count">2<' in text and "drone 1 (127.0.0.2)" in text and 'id="sample-count">201<' in text


def _store_of_a_fleet(path, with_address):
    store = SQLiteLogger(path)
    ids = [fly(store, seconds=4, drone=d, commands=(d == 2)) for d in (1, 2, 3)]
    store.close()
    with sqlite3.connect(path) as c:
        if with_address:
            if "drone_address" not in [row[1] for row in c.execute("PRAGMA table_info(sessions)")]:
                c.execute("ALTER TABLE sessions ADD COLUMN drone_address TEXT")   # a store made before it
            for k, sid in enumerate(ids):
                c.execute("UPDATE sessions SET drone_address = ?, drone_id = 1 WHERE session_id = ?",
                          (f"127.0.0.{k + 2}", sid))
        # an earlier flight of another drone, minutes before: not of this flight
        c.execute("INSERT INTO sessions (session_id, drone_id, start_time) VALUES ('old', 9, ?)",
                  ((dt.datetime.now() - dt.timedelta(minutes=10)).isoformat(),))
    c.close()
    return ids


@pytest.mark.parametrize("with_address", [False, True], ids=["by-id", "by-address"])
def test_a_store_of_several_drones_sessions_of_one_flight_is_one_page(tmp_path, with_address):
    ids = _store_of_a_fleet(tmp_path / "f.db", with_address)
    out = tmp_path / "p.html"
    r = report(tmp_path / "f.db", "-o", out)
    assert r.returncode == 0, r.stderr
    page = out.read_text()
    assert 'id="drone-count">3<' in page and 'id="sample-count">240<' in page and "drone 9" not in page
    assert all(sid in page for sid in ids) and sorted(_drawn(page)) == [0, 1, 2]
    one = "127.0.0.3" if with_address else "2"
    r = report(tmp_path / "f.db", "--drone", one, "-o", out)
    assert r.returncode == 0, r.stderr
    page = out.read_text()
    assert 'id="sample-count">80<' in page and ids[1] in page and 'id="command-count">4<' in page


def test_one_drone_of_a_store_fleet_is_headed_by_its_own_session(tmp_path):
    ids = _store_of_a_fleet(tmp_path / "f.db", with_address=False)
    base = dt.datetime.now().replace(microsecond=0) - dt.timedelta(minutes=5)
    at = [base, base + dt.timedelta(seconds=40), base + dt.timedelta(seconds=20), base + dt.timedelta(seconds=60),
          base + dt.timedelta(seconds=90)]
    text = [t.strftime("%Y-%m-%d %H:%M:%S") for t in at]
    with sqlite3.connect(tmp_path / "f.db") as c:
        for sid, start, end in zip(ids, at[:3], (at[3], at[4], None)):
            c.execute("UPDATE sessions SET start_time = ?, end_time = ? WHERE session_id = ?",
                      (start.isoformat(), end and end.isoformat(), sid))
    c.close()
    out = tmp_path / "p.html"
    assert report(tmp_path / "f.db", "-o", out).returncode == 0
    page = out.read_text()
    assert f"Started {text[0]}<" in page and "--drone ID draws one alone" in page  # the whole fleet, one still open
    for drone, started in (("2", f"Started {text[1]}, ended {text[4]}<"), ("3", f"Started {text[2]}<"),
                           ("1", f"Started {text[0]}, ended {text[3]}<")):
        r = report(tmp_path / "f.db", "--drone", drone, "-o", out)
        assert r.returncode == 0, r.stderr
        page = out.read_text()
        assert started in page and ids[int(drone) - 1] in page
        assert "--drone ID draws one alone" not in page and f"One of the 3 drones of this flight, drawn alone: drone {drone}." in page


@pytest.mark.timeout(180)
def test_a_fleet_of_three_simulated_drones_in_chromium(make_sim_fleet, fresh, tmp_path, chromium):  # noqa: F811
    sims = make_sim_fleet(3, stats_hz=20.0, plane_status_hz=20.0, flight_data_hz=20.0)

    def climb(index, drone):
        drone.takeoff(100)
        drone.move(Direction.FORWARD, 40 + 30 * index)
        drone.move(Direction.RIGHT, 30)

    with velkiron.Fleet(sims.drone_configs(), enable_command_logging=True) as fleet:
        fleet.parallel(climb)
    out = tmp_path / "fleet.html"
    r = report(tmp_path / "logs", "-o", out)
    assert r.returncode == 0, r.stderr
    chromium.get(out.as_uri())
    errors = [e for e in chromium.get_log("browser") if e["level"] in ("SEVERE", "ERROR")]
    assert errors == []
    drawn = chromium.execute_script("""
        const svg = document.getElementById('path'), box = svg.querySelector('.plot-area').getBBox();
        const drones = {};
        for (const line of svg.querySelectorAll('polyline.track')) {
          const d = line.dataset.drone, stroke = getComputedStyle(line).stroke;
          let inside = true;
          for (const p of line.points)
            inside = inside && p.x >= box.x && p.x <= box.x + box.width && p.y >= box.y && p.y <= box.y + box.height;
          drones[d] = drones[d] || {points: 0, strokes: [], inside: true};
          drones[d].points += line.points.length;
          drones[d].strokes.push(stroke);
          drones[d].inside = drones[d].inside && inside;
        }
        return drones;""")
    assert sorted(drawn) == ["0", "1", "2"], drawn
    assert all(d["points"] >= 2 and d["inside"] for d in drawn.values()), drawn
    assert len({d["strokes"][0] for d in drawn.values()}) == 3
    labels = chromium.execute_script(
        "return Array.from(document.querySelectorAll('#drones [data-drone]')).map(e => e.textContent);")
    assert labels == [f"drone {k}" + (f" (127.0.0.{k + 1})" if "(" in labels[0] else "") for k in (1, 2, 3)]
    rows = chromium.execute_script("""
        return Array.from(document.querySelectorAll('#commands tbody tr')).map(
          r => [r.querySelector('.drone').textContent, r.querySelector('.name').textContent]);""")
    for k in (1, 2, 3):
        mine = [name for who, name in rows if who.startswith(f"drone {k}")]
        assert "takeoff" in mine and mine.count("move") == 2, rows


# --- runs of a journals folder and their drones --------------------------------------------------


def _records(at, drones, samples=100):
    """(flight lines, call lines) of `drones` ((id, address) each, None: a record naming no
    drone, the older layout) flying from `at` s on: connect, takeoff, `samples` samples, land."""
    flights, calls = [], []
    for k, drone in enumerate(drones):
        ids = drone or (None, None)
        calls.append(_call(at + k / 100, "connect", {}, *ids))
        calls.append(_call(at + 0.2 + k / 100, "takeoff", {"height": 50}, *ids))
        flights += [_flight(at + i / 10, 100 * k, i, 50, 90, *ids) for i in range(samples)]
        calls.append(_call(at + 9 + k / 100, "land", {}, *ids))
    return flights, calls


def _folder_of_runs(folder, *runs):
    """A journals folder of `runs` ((start s, drones) each), one day's files."""
    folder.mkdir()
    flights, calls = [], []
    for at, drones in runs:
        f, c = _records(at, drones)
        flights += f
        calls += c
    (folder / "drone_2024-05-06.jsonl").write_text("\n".join(flights) + "\n")
    (folder / "commands_2024-05-06.jsonl").write_text("\n".join(calls) + "\n")
    return folder


def _commands(page):
    return re.findall(r'<td class="name">(\w+)<', page)


def _drone_commands(page):
    """(drone, name) of each command row of a fleet's page."""
    return re.findall(r'<td class="drone"><span[^>]*></span>([^<]*)</td><td class="name">(\w+)<', page)


def test_each_run_is_drawn_with_only_its_own_drones(tmp_path):
    # a fleet of three at 09:00, drone 2 alone at 11:00
    folder = _folder_of_runs(tmp_path / "logs", (0, [(1, "127.0.0.2"), (2, "127.0.0.3"), (3, "127.0.0.4")]),
                             (7200, [(2, "127.0.0.3")]))
    out = tmp_path / "p.html"
    for args, drones, samples in (((), 1, 100), (("--session", "2"), 1, 100), (("--session", "1"), 3, 300),
                                  (("--drone", "2"), 1, 100), (("--session", "1", "--drone", "3"), 1, 100)):
        r = report(folder, *args, "-o", out)
        assert r.returncode == 0, (args, r.stderr)
        page = out.read_text()
        assert f'id="sample-count">{samples}<' in page, args
        assert ('drone-count' in page) == (drones > 1), args
        if drones == 1:
            assert "· drone " in page and len(re.findall(r'<polyline class="track"', page)) == 1, args
        else:
            assert 'id="drone-count">3<' in page
    r = report(folder, "--drone", "1", "-o", out)  # drone 1 did not fly in the last run
    assert r.returncode == 2 and "no drone '1' in this flight: it holds drone 2 (127.0.0.3)" in r.stderr, r.stderr


@pytest.mark.parametrize("older_first", [True, False], ids=["older-first", "older-after"])
def test_records_of_the_older_layout_hours_from_a_fleet_are_a_run_of_their_own(tmp_path, older_first):
    # records naming no drone (journals written before drones were named), 2 h from a fleet's run
    older, fleet = [None], [(1, "127.0.0.2"), (2, "127.0.0.3")]
    runs = [(0, older), (7200, fleet)] if older_first else [(0, fleet), (7200, older)]
    folder = _folder_of_runs(tmp_path / "logs", *runs)
    out = tmp_path / "p.html"
    older_run, fleet_run = ("1", "2") if older_first else ("2", "1")
    r = report(folder, "--session", older_run, "-o", out)
    assert r.returncode == 0, r.stderr
    page = out.read_text()
    assert f'id="session">run {older_run} of 2<' in page and 'id="sample-count">100<' in page
    assert "drone-count" not in page and _commands(page) == ["connect", "takeoff", "land"]
    r = report(folder, "--session", fleet_run, "-o", out)
    assert r.returncode == 0, r.stderr
    page = out.read_text()
    assert 'id="drone-count">2<' in page and 'id="sample-count">200<' in page
    assert sorted(_commands(page)) == sorted(["connect", "takeoff", "land"] * 2)  # no connect of the older run
    assert "naming no drone" not in page


@pytest.mark.parametrize("older_first", [True, False], ids=["older-first", "older-after"])
def test_an_older_layout_flight_30s_from_a_fleet_is_one_run_with_it_as_a_drone_of_its_own(tmp_path, older_first):
    older, fleet = [None], [(1, "127.0.0.2"), (2, "127.0.0.3")]
    runs = [(0, older), (30, fleet)] if older_first else [(0, fleet), (30, older)]
    out = tmp_path / "p.html"
    r = report(_folder_of_runs(tmp_path / "logs", *runs), "-o", out)
    assert r.returncode == 0, r.stderr
    page = out.read_text()
    assert "run 1 of" not in page and 'id="drone-count">3<' in page and 'id="sample-count">300<' in page
    assert sorted(_drawn(page)) == [0, 1, 2] and "naming no drone" not in page
    assert sorted(_drone_commands(page)) == sorted((d, m) for d in ("drone 1 (127.0.0.2)", "drone 2 (127.0.0.3)",
                                                                    "unnamed drone")
                                                   for m in ("connect", "takeoff", "land"))


def _labelled_folder(folder, addresses, samples=10):
    folder.mkdir()
    flights = [_flight(i / 10, i, i, 50, 90, k + 1, addresses[k]) for k in range(len(addresses))
               for i in range(samples // len(addresses) or 1)]
    calls = [_call(0.5 + k / 100, "takeoff", {"height": 50}, k + 1, a) for k, a in enumerate(addresses)]
    (folder / "drone_2024-05-06.jsonl").write_text("\n".join(flights) + "\n")
    (folder / "commands_2024-05-06.jsonl").write_text("\n".join(calls) + "\n")
    return folder


def test_drone_labels_are_capped_on_every_place_of_the_page(tmp_path):
    # eight drones each of a 100,000-character address
    addresses = [f"10.0.0.{k}-" + "a" * 100_000 for k in range(8)]
    folder = _labelled_folder(tmp_path / "logs", addresses)
    out = tmp_path / "p.html"
    r = report(folder, "-o", out)
    assert r.returncode == 0, r.stderr
    page = out.read_text()
    assert len(page) < 120_000, len(page)
    labels = re.findall(r"drone \d \(10\.0\.0\.\d-a*(?:\.\.\.)?", page)
    assert labels and all(len(label) == 200 and label.endswith("...") for label in labels)
    legend = re.search(r'<p id="drones".*?</p>', page).group(0)
    figures = re.search(r'<dl class="figures".*?</dl>', page, re.S).group(0)
    starts = re.findall(r'<circle class="start"[^>]*><title>([^<]*)</title>', page)
    markers = re.findall(r'<g class="marker" data-drone="\d"><title>([^<]*)</title>', page)
    assert len(starts) == 8 and len(markers) == 8
    for place in (legend, figures, *starts, *markers):  # each names its drone(s), cut
        assert re.search(r"drone \d \(10\.0\.0\.\d-a+\.\.\.", place) and max(map(len, re.findall(r"a+", place))) < 200


def test_the_drone_error_line_escapes_control_characters_and_caps_labels(tmp_path):
    addresses = ["127.0.0.2\x1b[31m\x07" + "b" * 5000, "127.0.0.3\x1b]0;owned\x07"]
    folder = _labelled_folder(tmp_path / "logs", addresses)
    r = report(folder, "--drone", "9\x1b", "-o", tmp_path / "p.html")
    assert r.returncode == 2
    assert "\x1b" not in r.stderr and "\x07" not in r.stderr, repr(r.stderr)
    assert "no drone '9\\x1b' in this flight: it holds drone 1 (127.0.0.2\\x1b[31m\\x07bbb" in r.stderr, r.stderr
    assert "drone 2 (127.0.0.3\\x1b]0;owned\\x07)" in r.stderr and len(r.stderr) < 1000


def test_an_error_line_names_at_most_twenty_drones(tmp_path):
    folder = _labelled_folder(tmp_path / "logs", [f"10.0.{k // 250}.{k % 250}" for k in range(50)], samples=50)
    r = report(folder, "--drone", "99", "-o", tmp_path / "p.html")
    assert r.returncode == 2 and r.stderr.count("drone ") == 21 and "and 30 more" in r.stderr, r.stderr


def _journal_pair(folder, flights):
    """A journals folder of one-drone `flights` ((start s, samples name the drone, calls name
    it[, drone id: 7 by default]) each): connect, takeoff, 50 samples, move, land; a record that
    does not name its drone is of the older layout (calls the program's own call journal wrote, say)."""
    folder.mkdir()
    samples, calls = [], []
    for at, samples_named, calls_named, *drone in flights:
        drone_id = drone[0] if drone else 7
        on, off = (drone_id, f"127.0.0.{drone_id - 5}"), (None, None)
        calls += [_call(at + t, m, {}, *(on if calls_named else off)) for t, m in ((0, "connect"), (1.5, "takeoff"),
                                                                                   (5, "move"), (9, "land"))]
        samples += [_flight(at + 1 + i / 5, i, 0, 50, 90, *(on if samples_named else off)) for i in range(50)]
    (folder / "drone_2024-05-06.jsonl").write_text("\n".join(samples) + "\n")
    (folder / "commands_2024-05-06.jsonl").write_text("\n".join(calls) + "\n")
    return folder


@pytest.mark.parametrize("flights, runs", [
    ([(0, True, True)], 1),
    ([(0, True, False)], 1),   # the message journal names the drone, the call journal does not
    ([(0, False, True)], 1),   # and the other way round
    ([(0, True, False), (7200, True, False)], 2),
    ([(0, True, False), (7200, False, True)], 2),
    ([(0, True, True), (30, False, False)], 1),  # a connect 30 s on, of the older layout: one run, as in one layout
    ([(0, True, False), (80, True, False, 8)], 2),
], ids=["named", "calls-older", "samples-older", "two-flights", "two-flights-mixed", "older-30s-on", "two-drones-80s-apart"])
def test_a_flight_of_one_drone_stays_whole_whichever_journal_names_it(tmp_path, flights, runs):
    folder = _journal_pair(tmp_path / "logs", flights)
    out = tmp_path / "p.html"
    for k in range(1, runs + 1):
        r = report(folder, "--session", str(k), "-o", out)
        assert r.returncode == 0, r.stderr
        page = out.read_text()
        assert _commands(page).count("connect") == (2 if len(flights) > runs else 1), k
        assert _commands(page)[-1] == "land" and "No telemetry" not in page, k
        assert f'id="sample-count">{50 * len(flights) // runs}<' in page, k
        assert (f'id="session">run {k} of {runs}<' in page) == (runs > 1), k
    r = report(folder, "--session", str(runs + 1), "-o", out)
    assert r.returncode == 2 and f"it holds {runs} run(s)" in r.stderr, r.stderr


NOT_NAMED = "no drone named"
# (flights as _journal_pair takes them, each run's {drone label: its commands in order of time})
OLDER_BESIDE_OTHERS = {
    "two-drones-30s-apart-calls-older": (
        [(0, True, False, 7), (30, True, False, 8)],
        # a call goes with the one drone flying then; the connects come before either's telemetry
        [{NOT_NAMED: ["connect", "connect"], "drone 7 (127.0.0.2)": ["takeoff", "move", "land"],
          "drone 8 (127.0.0.3)": ["takeoff", "move", "land"]}]),
    "older-layout-flight-beside-a-named-drone": (
        [(0, True, True, 7), (3, False, False)],
        # two tracks at once: the one naming no drone is a drone of its own, with the calls naming none
        [{"drone 7 (127.0.0.2)": ["connect", "takeoff", "move", "land"],
          "unnamed drone": ["connect", "takeoff", "move", "land"]}]),
    "fleet-calls-older-and-an-older-layout-flight-after": (
        [(0, True, False, 7), (20, True, False, 8), (40, False, False)],
        # the drone of its own takes only the calls of its time; the others go with the drone flying then
        [{NOT_NAMED: ["connect", "connect"], "drone 7 (127.0.0.2)": ["takeoff", "move", "land"],
          "drone 8 (127.0.0.3)": ["takeoff", "move", "land"], "unnamed drone": ["connect", "takeoff", "move", "land"]}]),
    "fleet-calls-older-then-one-drone-2h-later": (
        [(0, True, False, 7), (0.5, True, False, 8), (7200, True, False, 8)],
        # both drones fly during every call: none is marked
        [{NOT_NAMED: ["connect", "connect", "takeoff", "takeoff", "move", "move", "land", "land"],
          "drone 7 (127.0.0.2)": [], "drone 8 (127.0.0.3)": []},
         {"drone 8 (127.0.0.3)": ["connect", "takeoff", "move", "land"]}]),
}


@pytest.mark.parametrize("flights, runs", OLDER_BESIDE_OTHERS.values(), ids=OLDER_BESIDE_OTHERS.keys())
def test_records_naming_no_drone_join_the_run_of_their_time_and_the_drone_flying_then(tmp_path, flights, runs):
    folder = _journal_pair(tmp_path / "logs", flights)
    out = tmp_path / "p.html"
    for k, want in enumerate(runs, 1):
        r = report(folder, "--session", str(k), "-o", out)
        assert r.returncode == 0, r.stderr
        page = out.read_text()
        assert (f'id="session">run {k} of {len(runs)}<' in page) == (len(runs) > 1), k
        drones = [d for d in want if d != NOT_NAMED]
        if len(drones) > 1:
            assert f'id="drone-count">{len(drones)}<' in page, k
            assert sorted(_drawn(page)) == list(range(len(drones))), k  # a track of each, none merged
            got = {}
            for d, m in _drone_commands(page):
                got.setdefault(d, []).append(m)
            assert got == {d: m for d, m in want.items() if m}, k
        else:
            # a drone drawn alone is headed by its id
            assert "drone-count" not in page and f"· {drones[0].split(' (')[0]} ·" in page, k
            assert _commands(page) == want[drones[0]], k
        assert f'id="sample-count">{50 * len(drones)}<' in page and "No telemetry" not in page, k
    r = report(folder, "--session", str(len(runs) + 1), "-o", out)
    assert r.returncode == 2 and f"it holds {len(runs)} run(s)" in r.stderr, r.stderr


def test_older_telemetry_around_a_lone_drones_flight_and_none_within_it_is_that_drones(tmp_path):
    # telemetry naming no drone before and after drone 7's flight, none of it at the same time
    folder = _journal_pair(tmp_path / "logs", [(0, False, False), (12, True, True, 7), (24, False, False)])
    out = tmp_path / "p.html"
    r = report(folder, "-o", out)
    assert r.returncode == 0, r.stderr
    page = out.read_text()
    assert "drone-count" not in page and "· drone 7 ·" in page and 'id="sample-count">150<' in page
    assert _commands(page) == ["connect", "takeoff", "move", "land"] * 3


@pytest.mark.parametrize("at", [-5, 28], ids=["before-both", "after-both"])
def test_a_call_naming_no_drone_away_from_an_older_flight_is_the_one_named_drones(tmp_path, at):
    # drone 7 named throughout, an older-layout flight beside it, and a call naming no drone far
    # from the older flight's telemetry and outside drone 7's records too
    folder = _journal_pair(tmp_path / "logs", [(0, True, True, 7), (3, False, False)])
    with open(folder / "commands_2024-05-06.jsonl", "a") as f:
        f.write(_call(at, "disconnect", {}) + "\n")
    out = tmp_path / "p.html"
    r = report(folder, "-o", out)
    assert r.returncode == 0, r.stderr
    assert ("drone 7 (127.0.0.2)", "disconnect") in _drone_commands(out.read_text())
