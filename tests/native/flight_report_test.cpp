#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>

#include "tarvik/core/json_read.hpp"
#include "tarvik/core/json_writer.hpp"
#include "tarvik/report/flight_report.hpp"

namespace rp = tarvik::logging::report;

namespace {

rp::Flight hour_at_20_hz() {
  rp::Flight f;
  f.session_id = "s";
  f.source = "test";
  for (int i = 0; i < 72000; ++i) {
    const double t = 1e9 + i / 20.0;
    f.samples.push_back({t, 300 * std::cos(i / 1200.0), 300 * std::sin(i / 900.0), 80, 80 + 40 * std::sin(i / 600.0),
                         100 - i / 1000.0});
  }
  return f;
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

TEST(FlightReport, EscapesMarkupControlCharactersAndBadUtf8) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"<a href=\"x\">'&'</a>", "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;"},
      {"dr\xc3\xb4ne", "dr\xc3\xb4ne"},
      {std::string("a\0b", 3), "a\xEF\xBF\xBD" "b"},
      {"\x1b[31m", "\xEF\xBF\xBD[31m"},
      {"\xff\xc3", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a lone surrogate's bytes
      {"", ""},
  };
  for (const Case& c : cases) {
    std::string out;
    rp::append_escaped(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(FlightReport, ParametersAreMaskedAtEveryDepth) {
  tarvik::Value v = tarvik::json::parse_file(
      R"({"ssid": "lab", "psk": "pw1", "inner": [{"api_key": "k"}, "postgres://bob:pw2@db/app"], "password": null})");
  const std::string text = rp::params_text(v);
  EXPECT_EQ(text, R"({"ssid": "lab", "psk": "***", "inner": [{"api_key": "***"}, "postgres://bob:***@db/app"], "password": null})");
  std::string deep;
  for (int i = 0; i < 500; ++i) deep += "[";
  for (int i = 0; i < 500; ++i) deep += "]";
  EXPECT_NE(rp::params_text(tarvik::json::parse_file(deep)).find("\"...\""), std::string::npos);
}

TEST(FlightReport, ParametersAreMadeOnlyAsFarAsThePageShowsThem) {
  tarvik::Map many;
  many.set(tarvik::Value("password"), tarvik::Value("pw1"));
  for (int i = 0; i < 200000; ++i) many.set(tarvik::Value("key" + std::to_string(i)), tarvik::Value(i));
  std::string accent;
  for (int i = 0; i < 300000; ++i) accent += "\xc3\xa9";  // é: a cut must not split one
  struct Case {
    tarvik::Value params;
    std::string starts;
  } cases[] = {
      {tarvik::Value(many), R"({"password": "***", "key0": 0, "key1": 1, "key2": 2)"},
      {tarvik::Value::map({{"note", tarvik::Value(accent)}, {"z", 1}}), R"({"note": "\u00e9\u00e9)"},
      {tarvik::Value::map({{tarvik::Value(accent), 1}}), R"({"\u00e9\u00e9)"},
      {tarvik::Value(tarvik::List(500000, tarvik::Value::list({}))), "[[], [], []"},
  };
  for (const Case& c : cases) {
    const std::string text = rp::params_text(c.params);
    EXPECT_TRUE(text.starts_with(c.starts)) << text.substr(0, 80);
    EXPECT_LT(text.size(), 4000u) << "past the page's cut nothing more is made";
    EXPECT_GT(text.size(), 800u) << "more than the page shows: it is cut there with \"...\"";
    EXPECT_TRUE(tarvik::json::valid_utf8(text));
  }
  // Asked as it goes: a Ctrl-C after the parse ends the making of the text.
  int asked = 0;
  const tarvik::json::Poll poll = [&] {
    if (++asked == 3) throw std::runtime_error("interrupted");
  };
  EXPECT_THROW(rp::params_text(tarvik::Value(many), poll), std::runtime_error);
  asked = 0;
  EXPECT_EQ(rp::params_text(tarvik::Value::map({{"a", 1}}), [&] { ++asked; }), R"({"a": 1})");
  EXPECT_GE(asked, 1);
}

TEST(FlightReport, CommandedHeights) {
  auto h = [](const char* name, const char* params) { return rp::commanded_height(name, tarvik::json::parse_file(params)); };
  EXPECT_EQ(h("takeoff", R"({"height": 120})"), 120.0);
  EXPECT_EQ(h("takeoff", R"({"altitude": 80.5})"), 80.5);
  EXPECT_EQ(h("takeoff", R"({"height": true})"), std::nullopt);
  EXPECT_EQ(h("takeoff", R"({"height": NaN})"), std::nullopt);
  EXPECT_EQ(h("fly_to", R"({"x": 1, "z": 90})"), 90.0);
  EXPECT_EQ(h("land", "{}"), 0.0);
  EXPECT_EQ(h("move", R"({"z": 3})"), std::nullopt);
}

TEST(FlightReport, AnHourIsDecimatedForDrawingButCountedWhole) {
  rp::Flight f = hour_at_20_hz();
  rp::check(f);
  const std::string page = rp::render_html(f);
  EXPECT_NE(page.find("id=\"sample-count\">72000<"), std::string::npos);
  EXPECT_LT(page.size(), 400000u);
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(count(page, "<polyline class=\"series\""), 2u);  // height and battery, no gap
  EXPECT_EQ(count(page, "<polyline class=\"track\""), 1u);
}

TEST(FlightReport, GapsSplitLinesAndNotesStayBounded) {
  rp::Flight f;
  f.source = "test";
  for (int i = 0; i < 100; ++i) f.samples.push_back({i * 3.0, 0, 0, 0, 50, i % 2 ? 90.0 : 10.0});  // every step a gap and a jump
  f.samples.push_back({NAN, 0, 0, 0, 0, 0});
  rp::check(f);
  EXPECT_EQ(f.samples.size(), 100u);
  // 1 left out, 5 gaps + "more", 5 jumps + "more"
  EXPECT_EQ(f.notes.size(), 13u);
  const std::string page = rp::render_html(f);
  EXPECT_EQ(count(page, "<polyline class=\"series\""), 200u);  // each lone point drawn
}

TEST(FlightReport, NothingToDrawIsAReportError) {
  rp::Flight f;
  EXPECT_THROW(rp::check(f), rp::ReportError);
  rp::JournalReader r;
  EXPECT_THROW(r.finish(), rp::ReportError);
}

TEST(FlightReport, JournalLinesHalfWrittenOrBrokenAreLeftOut) {
  rp::JournalReader r;
  r.add_message_file("drone_a.jsonl",
                     "{\"timestamp\":\"2025-01-01T10:00:00\",\"msg_type\":\"MAVLink_report_flight_data_message\",\"msg_id\":206,"
                     "\"data\":{\"x\":1,\"y\":2,\"z\":3,\"distance\":3,\"battery_volumn\":90}}\n"
                     "{\"msg_id\":206 REPORT_FLIGHT_DATA broken\n"
                     "{\"timestamp\":\"2025-01-01T10:00:01\",\"msg_type\":\"MAVLink_report_flight_data_mess");
  r.add_call_file("commands_a.jsonl",
                  "{\"timestamp\":\"2025-01-01T10:00:00.500\",\"method\":\"move\",\"success\":false,"
                  "\"exception\":{\"type\":\"NotReady\",\"message\":\"no link\"},\"elapsed_sec\":0.01}\n");
  rp::Flight f = r.finish();
  ASSERT_EQ(f.samples.size(), 1u);
  ASSERT_EQ(f.commands.size(), 1u);
  EXPECT_TRUE(f.commands[0].failed);
  EXPECT_EQ(f.commands[0].result, "NotReady: no link");
  EXPECT_EQ(f.commands[0].duration_ms, 10.0);
  ASSERT_EQ(f.notes.size(), 2u);
  EXPECT_EQ(f.notes[0], "The last line of drone_a.jsonl was half-written and was left out.");
  EXPECT_EQ(f.notes[1], "1 journal line(s) that could not be read were left out.");
}

// Durations past what a clock shows (a command a century after the start, times near the
// double's limits) read "unknown", with no conversion of a huge double to an integer (UBSan).
TEST(FlightReport, DurationsNoClockShowsAreUnknown) {
  for (double end : {1e9 + 4e9, 1e300, 1.7e308}) {
    rp::Flight f;
    f.session_id = "s";
    f.source = "test";
    f.commands.push_back({1e9, "takeoff", "{}", "SUCCESS", false, 10.0, 100.0});
    f.commands.push_back({end, "land", "{}", "SUCCESS", false, 10.0, 0.0});
    rp::check(f);
    const std::string page = rp::render_html(f);
    EXPECT_NE(page.find("<dt>Duration</dt><dd>unknown</dd>"), std::string::npos) << end;
    EXPECT_EQ(count(page, "<g class=\"marker"), 2u);
  }
}

// Past 860 commands the markers are one a pixel column and the table is capped; the failed
// ones stay in the table and redden their column.
TEST(FlightReport, ManyCommandsAreGroupedForDrawing) {
  rp::Flight f = hour_at_20_hz();
  for (int i = 0; i < 72000; ++i)
    f.commands.push_back({1e9 + i / 20.0, i % 2 ? "move" : "set_speed", "{}", i == 40000 ? "FAILED_241" : "SUCCESS",
                          i == 40000, 5.0, std::nullopt});
  rp::check(f);
  const std::string page = rp::render_html(f);
  EXPECT_LE(count(page, "<g class=\"marker"), 861u);
  EXPECT_EQ(count(page, "<g class=\"marker failed\""), 1u);
  EXPECT_EQ(count(page, "<tr class=\"failed\"><td>40001</td>"), 1u);
  EXPECT_EQ(count(page, "<tr class=\"left-out\">"), 2u);
  EXPECT_LT(page.size(), 700000u);
}

TEST(FlightReport, AFleetIsDrawnDroneByDroneAndOneDroneCanBeKept) {
  rp::Flight f;
  f.session_id = "s";
  f.source = "test";
  f.drones = {rp::Drone{.id = 1, .address = "10.0.0.2"}, rp::Drone{.id = 1, .address = "10.0.0.3"}};
  for (int i = 0; i < 200; ++i) {  // the two drones' samples interleaved in time
    rp::Sample s{1e9 + i / 20.0, static_cast<double>(i), 0, 50, 50, 90};
    s.drone = i % 2;
    f.samples.push_back(s);
  }
  rp::Command c;
  c.t = 1e9 + 1;
  c.name = "takeoff";
  c.drone = 1;
  f.commands.push_back(c);
  rp::Flight one = f;
  rp::check(f);
  const std::string page = rp::render_html(f);
  EXPECT_EQ(count(page, "<polyline class=\"track\" data-drone=\"0\""), 1u);  // no gap between a drone's samples
  EXPECT_EQ(count(page, "<polyline class=\"track\" data-drone=\"1\""), 1u);
  EXPECT_EQ(count(page, "id=\"drones\""), 1u);
  EXPECT_NE(page.find("drone 1 (10.0.0.3): takeoff at"), std::string::npos);
  EXPECT_THROW(rp::keep_drone(one, "1"), rp::ReportError);  // two drones share the id
  rp::keep_drone(one, "10.0.0.3");
  EXPECT_EQ(one.samples.size(), 100u);
  EXPECT_EQ(one.commands.size(), 1u);
  rp::check(one);
  EXPECT_EQ(count(rp::render_html(one), "data-drone="), 0u);
}

TEST(FlightReport, EveryDroneOfALargeFleetHasItsOwnColour) {
  for (int drones : {10, 32}) {
    rp::Flight f;
    f.session_id = "s";
    f.source = "test";
    for (int k = 0; k < drones; ++k) {
      f.drones.push_back(rp::Drone{.id = k + 1});
      for (int i = 0; i < 20; ++i) {
        rp::Sample s{1e9 + i / 20.0, static_cast<double>(10 * k + i), static_cast<double>(k), 50, 50, 90};
        s.drone = k;
        f.samples.push_back(s);
      }
    }
    rp::check(f);
    const std::string page = rp::render_html(f);
    const std::regex track(R"re(<polyline class="track" data-drone="(\d+)" style="stroke:(#[0-9a-f]{6})")re");
    std::map<std::string, std::string> colour_of;
    std::set<std::string> colours;
    for (auto m = std::sregex_iterator(page.begin(), page.end(), track); m != std::sregex_iterator(); ++m) {
      colour_of[(*m)[1]] = (*m)[2];
      colours.insert((*m)[2]);
    }
    EXPECT_EQ(colour_of.size(), static_cast<std::size_t>(drones));
    EXPECT_EQ(colours.size(), static_cast<std::size_t>(drones)) << "a colour shared by two drones";
  }
}

// Records name their drone by address where they carry one and by id where not, in any order: an
// address joins the drone of its id that had none yet; a record of an id alone joins that id's
// first drone; drones sharing an id stay apart by address.
TEST(FlightReport, JournalRecordsFindTheirDroneInAnyOrder) {
  struct Rec {
    const char* id;       // JSON value or nullptr: no key
    const char* address;  // nullptr: no key
  } recs[] = {{"1", "\"10.0.0.2\""}, {"1", nullptr},  {"1", "\"10.0.0.3\""}, {nullptr, "\"10.0.0.4\""},
              {"2", nullptr},        {"2", "\"10.0.0.5\""}, {"2", nullptr}, {"1", "\"10.0.0.3\""}};
  std::string bytes;
  for (std::size_t i = 0; i < std::size(recs); ++i) {
    bytes += "{\"timestamp\":\"2025-01-01T10:00:0" + std::to_string(i) +
             "\",\"msg_type\":\"MAVLink_report_flight_data_message\",\"msg_id\":206,"
             "\"data\":{\"x\":1,\"y\":2,\"z\":3,\"distance\":3,\"battery_volumn\":90}";
    if (recs[i].id) bytes += std::string(",\"drone_id\":") + recs[i].id;
    if (recs[i].address) bytes += std::string(",\"drone_address\":") + recs[i].address;
    bytes += "}\n";
  }
  rp::JournalReader r;
  r.add_message_file("drone_a.jsonl", bytes);
  EXPECT_EQ(r.sample_drones, (std::vector<int>{0, 0, 1, 2, 3, 3, 3, 1}));
  rp::Flight f = r.finish();
  ASSERT_EQ(f.drones.size(), 4u);  // in order of id, then address: 1/.2, 1/.3, 2/.5, .4
  EXPECT_EQ(f.drones[2].address, "10.0.0.5");
  EXPECT_EQ(f.drones[3].address, "10.0.0.4");
  std::vector<int> drawn;
  for (const rp::Sample& s : f.samples) drawn.push_back(s.drone);
  EXPECT_EQ(drawn, (std::vector<int>{0, 0, 1, 3, 2, 2, 2, 1}));
}

TEST(FlightReport, SamplesKeepTheOrderWrittenAndAStepBackInTimeIsNotedAndLeftOutOfTheDistance) {
  // 600 samples 1 cm apart along x; the clock set back 2 s (or 30 s) before the 301st
  for (double back : {2.0, 30.0}) {
    rp::Flight f;
    f.source = "test";
    for (int i = 0; i < 600; ++i) f.samples.push_back({1e9 + i / 20.0 - (i >= 300 ? back : 0), double(i), 0, 50, 50, 90});
    rp::check(f);
    EXPECT_EQ(f.samples[300].x, 300.0) << "never sorted by stamp";
    std::size_t notes = 0;
    for (const std::string& n : f.notes) notes += n.find("Telemetry time went back") != std::string::npos;
    EXPECT_EQ(notes, 1u);
    const std::string page = rp::render_html(f);
    EXPECT_NE(page.find("<dt>Distance flown</dt><dd>598.0 cm<"), std::string::npos) << back;
    EXPECT_EQ(count(page, "<polyline class=\"track\""), 2u);  // the line breaks at the step
  }
}

TEST(FlightReport, ThePageBuilderAsksItsPollAndAThrowEndsIt) {
  rp::Flight f = hour_at_20_hz();
  for (int i = 0; i < 3000; ++i) {
    rp::Command c;
    c.t = 1e9 + i;
    c.name = "move";
    f.commands.push_back(c);
  }
  struct Stop {};
  std::size_t asked = 0;
  rp::check(f, [&] { ++asked; });
  const std::size_t in_check = asked;
  EXPECT_GT(in_check, 0u);
  rp::render_html(f, [&] { ++asked; });
  EXPECT_GT(asked - in_check, 10u);
  for (std::size_t at : {std::size_t{1}, (asked - in_check) / 2, asked - in_check}) {
    std::size_t n = 0;
    EXPECT_THROW(rp::render_html(f, [&] {
      if (++n == at) throw Stop{};
    }), Stop) << at;
  }
}

TEST(FlightReport, AStoreRunIsItsSessionsThatOverlapInTime) {
  auto session = [](const char* id, std::int64_t drone, const char* address, double from, double to) {
    rp::StoreSession s;
    s.drone.session_id = id;
    s.drone.id = drone;
    s.drone.address = address;
    s.drone.started = from;
    s.drone.ended = to;
    s.from = from;
    s.to = to;
    return s;
  };
  const std::vector<rp::StoreSession> all = {
      session("a1", 1, "10.0.0.1", 0, 30),    session("b", 2, "10.0.0.2", 1, 30),
      session("a2", 1, "10.0.0.1", 33, 50),   // drone 1 connected again: of the run, and one drone with a1
      session("c", 3, "10.0.0.3", 45, 80),    // overlaps a2: of the run too
      session("d", 4, "", 80 + rp::kReconnectSeconds + 0.5, 200),  // later: a run of its own
      session("e", 4, "10.0.0.4", 150, 160),  // drone 4 of id alone before: takes its address
  };
  auto ids = [](const std::vector<std::vector<rp::StoreSession>>& run) {
    std::vector<std::string> out;
    for (const auto& drone : run) {
      std::string t;
      for (const rp::StoreSession& s : drone) t += s.drone.session_id;
      out.push_back(t);
    }
    return out;
  };
  EXPECT_EQ(ids(rp::store_run(all, 0)), (std::vector<std::string>{"a1a2", "b", "c"}));
  EXPECT_EQ(ids(rp::store_run(all, 3)), (std::vector<std::string>{"a1a2", "b", "c"}));
  EXPECT_EQ(ids(rp::store_run(all, 4)), (std::vector<std::string>{"de"}));
  rp::Flight f;
  rp::head_store_run(f, rp::store_run(all, 2), all[2]);
  EXPECT_EQ(f.session_id, "a2");
  ASSERT_EQ(f.drones.size(), 3u);
  EXPECT_EQ(f.drones[0].session_id, "a1, a2");
  EXPECT_EQ(*f.started, 0.0);
  EXPECT_EQ(*f.ended, 80.0);
  EXPECT_NE(f.fleet_note.find("(sessions that overlap in time)"), std::string::npos);
  ASSERT_EQ(f.notes.size(), 1u);
  EXPECT_EQ(f.notes[0], "drone 1 (10.0.0.1): 2 sessions of this flight (the drone connected again) drawn as one: a1, a2.");
  rp::Flight lone;
  rp::head_store_run(lone, rp::store_run(all, 4), all[4]);
  ASSERT_EQ(lone.drones.size(), 1u);
  EXPECT_EQ(lone.drones[0].address, "10.0.0.4");
  EXPECT_TRUE(lone.fleet_note.empty());
}

TEST(FlightReport, StoreSessionsAreOneDroneOnlyWhenTheyNameItAlikeAndDoNotOverlap) {
  // Sessions at one address (each drone's default on its own Wi-Fi): (id or -1 for none, from, to)
  // of each, and the drones they make (each drone's sessions by their index).
  struct Case {
    std::vector<std::tuple<std::int64_t, double, double>> sessions;
    std::vector<std::string> drones;
  } cases[] = {
      {{{1, 0, 10}, {2, 0, 10}}, {"0", "1"}},        // two drones flying at once
      {{{1, 0, 10}, {2, 12, 20}}, {"0", "1"}},       // one taking off as the other lands
      {{{1, 0, 10}, {1, 12, 20}}, {"01"}},           // connected again
      {{{1, 0, 10}, {1, 5, 20}}, {"01"}},            // id and address alike: one drone still
      {{{-1, 0, 10}, {-1, 5, 20}}, {"0", "1"}},      // no id: overlapping sessions are two drones
      {{{-1, 0, 10}, {-1, 12, 20}}, {"01"}},         // no id: a reconnect
      {{{1, 0, 10}, {-1, 5, 20}, {-1, 12, 30}}, {"0", "1", "2"}},  // idless: the latest drone at the address or a new one
      {{{1, 0, 10}, {-1, 12, 20}, {1, 25, 30}}, {"012"}},  // idless then id 1 again, each after the last ended
  };
  for (const Case& c : cases) {
    std::vector<rp::StoreSession> all;
    for (const auto& [id, from, to] : c.sessions) {
      rp::StoreSession s;
      s.drone.session_id = std::to_string(all.size());
      if (id >= 0) s.drone.id = id;
      s.drone.address = "192.168.100.1";
      s.from = from;
      s.to = to;
      all.push_back(s);
    }
    std::vector<std::string> drones;
    for (const auto& drone : rp::store_run(all, 0)) {
      std::string t;
      for (const rp::StoreSession& s : drone) t += s.drone.session_id;
      drones.push_back(t);
    }
    std::sort(drones.begin(), drones.end());
    EXPECT_EQ(drones, c.drones) << c.sessions.size() << " sessions, the second from " << std::get<1>(c.sessions[1]);
  }
}

TEST(FlightReport, AStepBackIsJudgedWithinOnePartOnly) {
  // one drone's two sessions open at once: each part in its own order, no step between parts
  rp::Flight f;
  f.source = "test";
  for (int part = 0; part < 2; ++part)
    for (int i = 0; i < 100; ++i) {
      rp::Sample s{1e9 + i / 20.0 - (part == 1 && i >= 50 ? 2.05 : 0), double(i), double(part), 50, 50, 90};
      s.part = part;
      f.samples.push_back(s);
    }
  rp::check(f);
  std::vector<std::string> back;
  for (const std::string& n : f.notes)
    if (n.find("went back") != std::string::npos) back.push_back(n);
  ASSERT_EQ(back.size(), 1u);  // the step within part 1, not the one from part 0's end to part 1's start
  EXPECT_EQ(back[0].rfind("Telemetry time went back 2.0 s at 0:02.5 ", 0), 0u) << back[0];
}

TEST(FlightReport, AJournalRunIsNotSplitByAClockStep) {
  // 600 samples in order written, the clock stepped at the 301st; connects: (stamp s) in the call journal
  auto stamp = [](double s) {
    char buf[40];
    const double whole = std::floor(s);
    const int secs = static_cast<int>(whole) + 3600 * 5;
    std::snprintf(buf, sizeof buf, "2025-01-01T%02d:%02d:%02d.%06d", secs / 3600, secs / 60 % 60, secs % 60,
                  static_cast<int>(std::lround((s - whole) * 1e6)) % 1000000);
    return std::string(buf);
  };
  struct Case {
    double step;  // seconds added to the stamps from the 301st on
    std::vector<double> connects;
    std::size_t samples;  // drawn on the last run's page
  } cases[] = {{-120, {}, 600}, {-120, {-1}, 600}, {120, {-1}, 600}, {120, {-1, 134}, 300}, {120, {}, 300}};
  for (const Case& c : cases) {
    std::string messages, calls;
    for (int i = 0; i < 600; ++i)
      messages += "{\"timestamp\":\"" + stamp(i / 20.0 + (i >= 300 ? c.step : 0)) +
                  "\",\"msg_type\":\"MAVLink_report_flight_data_message\",\"msg_id\":206,"
                  "\"data\":{\"x\":" + std::to_string(i) + ",\"y\":0,\"z\":50,\"distance\":50,\"battery_volumn\":90}}\n";
    for (double t : c.connects) calls += "{\"timestamp\":\"" + stamp(t) + "\",\"method\":\"connect\",\"success\":true}\n";
    rp::JournalReader r;
    r.add_message_file("drone_a.jsonl", messages);
    if (!calls.empty()) r.add_call_file("commands_a.jsonl", calls);
    rp::Flight f = r.finish();
    EXPECT_EQ(f.samples.size(), c.samples) << c.step << " with " << c.connects.size() << " connect(s)";
  }
}
