// The flight report: one self-contained HTML page (inline SVG and CSS, no script) of a `Flight`,
// made without Python. Figures use every sample; only the drawings are decimated. Every text from
// the drone or the user is masked and HTML-escaped (docs/dev/report.md).
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tarvik/core/json_read.hpp"
#include "tarvik/core/value.hpp"

namespace tarvik::logging::report {

// Bad input for a report (empty session, no such session, not a store, ...): one line, shown
// as is by the command (exit status 2).
class ReportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Sample {
  double t = 0;        // seconds since the epoch
  double x = 0, y = 0, z = 0;  // cm
  double altitude = 0;         // time-of-flight height, cm
  double battery = 0;          // percent
  int drone = 0;               // its drone: an index into Flight::drones (0 on a page of one drone)
  // Its written order: a drone's samples of one part are in the order written (a store's session);
  // a stamp going back is a clock step only within one part.
  int part = 0;
};

struct Command {
  double t = 0;  // seconds since the epoch
  std::string name;
  std::string params;  // JSON text, already masked (see params_text)
  std::string result;  // the result's name ("SUCCESS", "FAILED_241", "code 7", an error text)
  bool failed = false;
  std::optional<double> duration_ms;
  std::optional<double> commanded_height;  // cm: a height this command asked for
  int drone = 0;  // its drone (an index into Flight::drones); -1: no drone named (a fleet page)
};

// One drone of a fleet page: told apart by its address where the records carry one, by its id
// where they do not.
struct Drone {
  std::optional<std::int64_t> id{};
  std::string address{};     // the drone's IP text; empty when not known
  std::string session_id{};  // a store's session of this drone
  // That session's start and end (a store's drone), shown when the drone is drawn alone.
  std::optional<double> started{}, ended{};
  std::string started_text{}, ended_text{};
};

struct Flight {
  std::string session_id;
  std::string source;  // "SQLite store", "PostgreSQL store", "journals folder": never a path or a DSN
  std::optional<std::int64_t> drone_id;
  std::optional<double> started, ended;  // seconds since the epoch
  std::string started_text, ended_text;  // local times as ISO text
  std::vector<Sample> samples;           // each drone's in the order written (check())
  std::vector<Command> commands;         // in time order (sorted by check())
  std::vector<double> manual_frames;     // stick frames (send_manual_control): times, not commands
  std::vector<std::string> notes;        // what is missing or odd, shown on the page
  std::string fleet_note;                // a store's fleet: its sessions (the first note; replaced by keep_drone)
  std::size_t unreadable_values = 0;     // numbers past the range of a real, left out (noted by check())
  // Two or more: a page of a whole fleet, every drone in its own colour (samples and commands name
  // theirs); none or one: a page of one drone.
  std::vector<Drone> drones;
};

// How a drone is named on the page and in messages: "drone 3", "drone 3 (192.168.10.2)", or its
// address alone; masked, then cut at the page's 200 characters.
std::string drone_label(const Drone& d);

// A text for a message line: control characters (C0, DEL, C1) and bytes that are not UTF-8 as
// \xNN / \u00NN escapes, the rest as is.
std::string line_text(std::string_view text);

// An error line names at most this many drones, then counts the rest.
inline constexpr std::size_t kNamedInError = 20;

// Keeps one drone of a fleet flight: `which` is its id or its address. A flight of one drone is
// kept as it is when `which` names it; an unknown drone, or an id several drones share, is a
// ReportError naming the drones there are. The page is then headed by that drone's own session
// (its id, start and end where a store gave them), with a note of the fleet it flew in.
void keep_drone(Flight& f, const std::string& which);

// A telemetry gap: consecutive samples further apart than this are drawn as separate lines.
inline constexpr double kGapSeconds = 2.0;
// A battery change between consecutive samples at least this large is noted on the page.
inline constexpr double kBatteryJump = 10.0;

// The call that sends one stick frame: drawn as "manual control" bands with their count, never
// as commands.
inline constexpr std::string_view kManualFrame = "send_manual_control";
// Stick frames further apart than this make separate bands.
inline constexpr double kManualGapSeconds = 2.0;

// Puts a fleet's samples drone by drone (each drone's in the order written: its journal's or
// store's own order, never sorted by stamp) and the commands in time order, moves stick frames out
// of the commands, drops samples with values that are not finite (noted), and notes gaps, stamps
// that go back (a clock set back: the lines break there and that step is left out of the
// distance) and battery jumps. Throws ReportError when there is nothing to draw (no sample and no
// command). `poll` is asked as it goes (it may throw: Ctrl-C).
void check(Flight& f, const json::Poll& poll = {});

// The whole page. `check(f)` first. `poll` is asked as it goes (it may throw: Ctrl-C).
std::string render_html(const Flight& f, const json::Poll& poll = {});

// Parameters as the page shows them: compact JSON, secrets masked at every depth, nesting past 64
// levels as "...", made only up to the page's cut (200 characters). `poll` may throw (Ctrl-C).
std::string params_text(const Value& params, const json::Poll& poll = {});

// The command's asked-for height from its name and parameters: takeoff(height|height_cm|altitude),
// fly_to/go_to(z), land (0); nullopt for the rest.
// A number past the range of a real is left out and counted in `unreadable`.
std::optional<double> commanded_height(std::string_view name, const Value& params, std::size_t* unreadable = nullptr);

// A number (not a bool) as a real; nullopt for anything else, and for an integer past the range
// of a real (counted in `unreadable`).
std::optional<double> real_number(const Value& v, std::size_t* unreadable = nullptr);

// The name of a command result code ("SUCCESS", "FAILED_241", ...; "code 7" for another).
std::string result_name(long long code);

// HTML text with &, <, >, " and ' escaped, control characters and invalid UTF-8 as U+FFFD.
void append_escaped(std::string& out, std::string_view text);

// ---- the journals folder ----------------------------------------------------------------------

// What one journals folder holds, read from the bytes of its files: the message journal's
// REPORT_FLIGHT_DATA records (drone_*.jsonl) and the call journal's records (<prefix>_*.jsonl).
// A line that is not a whole JSON object is skipped and counted; a half-written last line of a
// file is named in a note. Times are local ISO texts; `local_seconds` turns them into epoch
// seconds.
struct JournalReader {
  // One file's bytes; `name` is the file's base name (for notes only).
  void add_message_file(std::string_view name, std::string_view bytes);
  void add_call_file(std::string_view name, std::string_view bytes);
  // The flight of one run (check() not yet run): `run` is its number ("1" the first, in time
  // order), the last when nullopt; only the drones of that run are on its page. Throws
  // ReportError when neither journal held a record, or for an unknown run (naming the runs).
  Flight finish(const std::optional<std::string>& run = std::nullopt);

  Flight flight;
  // Asked while a line is read (it may throw to end the reading: Ctrl-C inside one huge line).
  json::Poll poll;
  std::size_t skipped_lines = 0;
  bool any_file = false;
  // The drone of each sample and command (records of several drones' links carry "drone_id" and
  // "drone_address"): an index into `drones`, kNoDrone for a record naming none, kOlderLayout for a
  // record of the layout before drones were named (neither key). Several drones in the run kept
  // make a page of the fleet (finish()).
  static constexpr int kNoDrone = -1, kOlderLayout = -2;
  std::vector<int> sample_drones, command_drones;
  std::vector<Drone> drones;

 private:
  int drone_of(const Value& record);
  // In the run kept: gives the records of the older layout their drone (finish()).
  void settle_older_layout();
  // Keyed as the value type's maps are (a random key a process): addresses and ids a journal
  // crafts cannot make lookups collide.
  struct KeyedHash {
    std::size_t operator()(const std::string& s) const { return key_hash(Value(std::string_view(s))); }
    std::size_t operator()(std::int64_t i) const { return key_hash(Value(static_cast<long long>(i))); }
  };
  std::unordered_map<std::string, int, KeyedHash> by_address_;
  // The first drone of each id; the drone of each id that had no address when made.
  std::unordered_map<std::int64_t, int, KeyedHash> first_by_id_, unaddressed_;
};

// Runs of a journals folder: the journals of one day hold every run of that day, one after the
// other. A silence of more than this in both journals parts two runs where telemetry comes on
// both sides of it or a `connect` call ends it (a pause between calls alone does not), whichever
// drone the records name or whether they name one at all. A flight of several runs says on its
// page which one it shows ("run 2 of 3" as its session, and a note).
inline constexpr double kRunSilenceSeconds = 60.0;

// ---- a store's runs ------------------------------------------------------------------------------

// A store's session as its run is found: its drone (id, address, session_id, start and end) and its
// span, from its start (or its first record, when earlier) to its end (or its last record).
struct StoreSession {
  Drone drone;
  double from = 0, to = 0;
};

// A store's run is its sessions that overlap in time, as a journal's run is its records that do: a
// session begun before the run's latest end (or at most this much after it: a drone connecting
// again) is of that run; one begun later starts the next run.
inline constexpr double kReconnectSeconds = 10.0;

// The run of `all[chosen]`: its sessions grouped by drone (one drone only where they name it alike,
// and, unless both name its id, do not overlap in time), the drones in order of id, then address, each drone's sessions in
// order of start. Sorting and one pass over hash maps: linear in the sessions but for the sort.
std::vector<std::vector<StoreSession>> store_run(const std::vector<StoreSession>& all, std::size_t chosen);

// Heads the page of a store's run: the chosen session's id; the run's drones (one Drone each, its
// sessions merged: their ids, the first start, the last session's end), a fleet's note naming its
// sessions, a note for each drone drawn from several sessions.
void head_store_run(Flight& f, const std::vector<std::vector<StoreSession>>& run, const StoreSession& chosen);

// Epoch seconds of a local ISO time text ("2025-03-04T09:30:12.504211", an offset allowed);
// nullopt when it is not one.
std::optional<double> local_seconds(std::string_view iso);

}  // namespace tarvik::logging::report
