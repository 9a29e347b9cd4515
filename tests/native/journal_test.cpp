/*
 * Checks the daily JSON-lines files and the message records that go into them, with printed lines
 * and the clock both replaced by globals. The fixture gives each of its tests a new temporary
 * directory and a fixed day, so file names and timestamps are known in advance. The file tests
 * mostly pass a date to a `DailyFile`, then compare the outcome, the bytes on disk and the
 * captured lines. The record tests need no disk: they pack and decode a message, turn it into text
 * with a given time and compare that text. The threaded tests let the journal take its date from
 * the replaced clock, which must not be changed while they run.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tarvik/core/diag.hpp"
#include "tarvik/logging/journal/journal_file.hpp"
#include "tarvik/logging/journal/message_journal.hpp"
#include "tarvik/orvo/mavlink/mavlink_codec.hpp"
#include "tarvik/orvo/mavlink/mavlink_decode.hpp"

namespace fs = std::filesystem;
namespace lg = tarvik::logging;
namespace mav = tarvik::orvo::mavlink;
using tarvik::Value;

namespace {

// Printed lines, and the journals' clock, captured for one test.
std::mutex g_lines_mu;
// The mutex covers the additions in `capture`; `lines()` hands out the vector without it, so read
// it when no other thread can print.
std::vector<std::string> g_lines;
// A plain global with no lock: set it before starting threads that write, since the clock reads it
// from whichever thread asks.
lg::LocalTime g_now;

// The prefix lets one string comparison check both the stream and the text. The view is copied
// because it need not outlive the call.
void capture(std::string_view text, bool to_stderr) {
  std::lock_guard<std::mutex> lock(g_lines_mu);
  g_lines.push_back(std::string(to_stderr ? "err: " : "out: ") + std::string(text));
}

class Journal : public ::testing::Test {
 protected:
  void SetUp() override {
    // `mkdtemp` writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/tarvik_journal_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    set_day(2025, 3, 7);
    lg::set_wall_clock([] { return g_now; });
    tarvik::diag::set_sink(&capture);
    // The vector is global and outlives a test; lines left from the previous one would upset the
    // counts.
    lines().clear();
  }
  void TearDown() override {
    // Sink and clock belong to the whole process, so they are reset here and not left to the next
    // test.
    tarvik::diag::set_sink(nullptr);
    lg::set_wall_clock({});
    // A directory without owner rights could not be emptied, so they are given back before the
    // removal.
    fs::permissions(root, fs::perms::owner_all);
    fs::remove_all(root);
  }
  // The default time has a microsecond part that is not zero, so timestamps made from it carry a
  // fraction.
  static void set_day(int y, int m, int d, int hh = 9, int mm = 30, int ss = 12, int us = 504211) {
    g_now.date = {y, m, d};
    g_now.hour = hh;
    g_now.minute = mm;
    g_now.second = ss;
    g_now.microsecond = us;
  }
  static std::vector<std::string>& lines() { return g_lines; }
  // Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty
  // string, the same as an empty file.
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path root;
};

}  // namespace

TEST_F(Journal, FirstRecordMakesDirectoryAndOwnerOnlyFile) {
  std::string dir = (root / "a" / "b").string();
  lg::DailyFile f("[FileLogger] ", dir, "drone_");
  EXPECT_FALSE(fs::exists(dir));  // construction touches nothing
  EXPECT_EQ(f.write_line("{\"n\":1}\n", g_now.date), lg::DailyFile::Outcome::Written);
  EXPECT_EQ(f.write_line("{\"n\":2}\n", g_now.date), lg::DailyFile::Outcome::Written);
  fs::path file = fs::path(dir) / "drone_2025-03-07.jsonl";
  EXPECT_EQ(read(file), "{\"n\":1}\n{\"n\":2}\n");
  // Exactly 0600: the mask keeps the set-id and sticky bits out of the comparison.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // Two records but one line: the message belongs to opening the file, not to writing.
  EXPECT_EQ(lines(), std::vector<std::string>{"out: [FileLogger] Logging to " + file.string()});
  ASSERT_TRUE(f.current_date());
  EXPECT_EQ(*f.current_date(), (lg::Date{2025, 3, 7}));
}

// Opening must append: truncating would lose what an earlier run wrote that day.
TEST_F(Journal, ExistingFileIsContinued) {
  fs::path file = root / "commands_2025-03-07.jsonl";
  std::ofstream(file) << "old\n";
  lg::DailyFile f("[CommandLogger] ", root.string(), "commands_");
  f.write_line("new\n", g_now.date);
  EXPECT_EQ(read(file), "old\nnew\n");
}

TEST_F(Journal, DateChangeMovesToTheNewDaysFile) {
  lg::DailyFile f("[FileLogger] ", root.string(), "drone_");
  f.write_line("one\n", g_now.date);
  // One microsecond past midnight. The date handed to `write_line` picks the file, so the next
  // record moves on without a close in between.
  set_day(2025, 3, 8, 0, 0, 0, 1);
  f.write_line("two\n", g_now.date);
  EXPECT_EQ(read(root / "drone_2025-03-07.jsonl"), "one\n");
  EXPECT_EQ(read(root / "drone_2025-03-08.jsonl"), "two\n");
  ASSERT_EQ(lines().size(), 2u);
  EXPECT_EQ(lines()[1], "out: [FileLogger] Logging to " + (root / "drone_2025-03-08.jsonl").string());
}

// Making the directory gives EEXIST (17) because a regular file has its name. Both records print
// the error, so failures are not remembered or silenced. Once the obstacle is gone the next record
// succeeds, and the file holds just "c": dropped records are not kept for later.
TEST_F(Journal, DirectoryThatIsAFileDropsEachRecordUntilRemoved) {
  fs::path dir = root / "logs";
  std::ofstream(dir) << "not a directory";
  lg::DailyFile f("[FileLogger] ", dir.string(), "drone_");
  EXPECT_EQ(f.write_line("a\n", g_now.date), lg::DailyFile::Outcome::Dropped);
  EXPECT_EQ(f.write_line("b\n", g_now.date), lg::DailyFile::Outcome::Dropped);
  std::string expected = "err: [FileLogger] Cannot create log directory: [Errno 17] File exists: '" + dir.string() + "'";
  EXPECT_EQ(lines(), (std::vector<std::string>{expected, expected}));
  EXPECT_FALSE(f.current_date());
  fs::remove(dir);
  EXPECT_EQ(f.write_line("c\n", g_now.date), lg::DailyFile::Outcome::Written);
  EXPECT_EQ(read(dir / "drone_2025-03-07.jsonl"), "c\n");
}

TEST_F(Journal, FileThatCannotBeOpenedIsRetriedOnEveryRecord) {
  fs::path blocker = root / "drone_2025-03-07.jsonl";
  // A directory under the file's own name makes the open fail with EISDIR (21), a failure that
  // comes after the log directory itself was found good.
  fs::create_directory(blocker);
  lg::DailyFile f("[FileLogger] ", root.string(), "drone_");
  EXPECT_EQ(f.write_line("a\n", g_now.date), lg::DailyFile::Outcome::Dropped);
  EXPECT_EQ(f.write_line("b\n", g_now.date), lg::DailyFile::Outcome::Dropped);
  ASSERT_EQ(lines().size(), 2u);
  EXPECT_EQ(lines()[0], "err: [FileLogger] Cannot open log file: [Errno 21] Is a directory: '" + blocker.string() + "'");
  fs::remove(blocker);
  EXPECT_EQ(f.write_line("c\n", g_now.date), lg::DailyFile::Outcome::Written);
  EXPECT_EQ(read(blocker), "c\n");
  EXPECT_EQ(lines().back(), "out: [FileLogger] Logging to " + blocker.string());
}

// Errno 40 is ELOOP, which Linux gives when a link is met by an open told not to follow it.
// Following it would append records to whatever file the link names.
TEST_F(Journal, SymbolicLinkInTheFilesPlaceIsNotFollowed) {
  fs::path target = root / "elsewhere.txt";
  std::ofstream(target) << "keep\n";
  fs::create_symlink(target, root / "drone_2025-03-07.jsonl");
  lg::DailyFile f("[FileLogger] ", root.string(), "drone_");
  EXPECT_EQ(f.write_line("a\n", g_now.date), lg::DailyFile::Outcome::Dropped);
  EXPECT_EQ(read(target), "keep\n");
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_NE(lines()[0].find("Cannot open log file: [Errno 40]"), std::string::npos) << lines()[0];
}

// The old file is closed before the new one is known to open, yet the old date stays. It still
// differs from the record's date, so the next record tries the change again. "two" and "three" are
// dropped and do not slip into the previous day's file.
TEST_F(Journal, FailedChangeOfDayKeepsTheOldDateAndRetries) {
  lg::DailyFile f("[FileLogger] ", root.string(), "drone_");
  f.write_line("one\n", g_now.date);
  fs::create_directory(root / "drone_2025-03-08.jsonl");
  set_day(2025, 3, 8);
  EXPECT_EQ(f.write_line("two\n", g_now.date), lg::DailyFile::Outcome::Dropped);
  EXPECT_FALSE(f.is_open());
  EXPECT_EQ(*f.current_date(), (lg::Date{2025, 3, 7}));
  EXPECT_EQ(f.write_line("three\n", g_now.date), lg::DailyFile::Outcome::Dropped);
  fs::remove(root / "drone_2025-03-08.jsonl");
  EXPECT_EQ(f.write_line("four\n", g_now.date), lg::DailyFile::Outcome::Written);
  EXPECT_EQ(read(root / "drone_2025-03-07.jsonl"), "one\n");
  EXPECT_EQ(read(root / "drone_2025-03-08.jsonl"), "four\n");
  f.close();  // a failed rotation's date is only cleared by a close of an open file
  EXPECT_FALSE(f.current_date());
}

// Closing with nothing open does nothing, before the first record as well as twice in a row. A
// close after writing clears the date, and the next record opens the same file again and appends.
TEST_F(Journal, CloseIsQuietAndTheNextRecordReopens) {
  lg::DailyFile f("[FileLogger] ", root.string(), "drone_");
  f.close();
  f.close();
  EXPECT_TRUE(lines().empty());
  f.write_line("a\n", g_now.date);
  f.close();
  f.close();
  EXPECT_FALSE(f.current_date());
  f.write_line("b\n", g_now.date);
  EXPECT_EQ(read(root / "drone_2025-03-07.jsonl"), "a\nb\n");
  EXPECT_EQ(lines().size(), 2u);  // the file-opened line again
}

// A write that fails part of the way leaves nothing of its line in the file.
TEST_F(Journal, FailedWriteLeavesNoHalfLine) {
  lg::DailyFile f("[FileLogger] ", root.string(), "drone_");
  fs::path file = root / "drone_2025-03-07.jsonl";
  f.write_line("first\n", g_now.date);
  struct sigaction ignore{}, old{};
  // Going over the file size limit raises SIGXFSZ, whose default action ends the process. Ignored,
  // it lets the write fail with EFBIG (27) instead.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &old);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  // The hard limit stays as it was, so an unprivileged process can raise the soft one again
  // afterwards.
  rlimit small = saved;
  small.rlim_cur = 10;  // room for 4 more bytes
  ::setrlimit(RLIMIT_FSIZE, &small);
  // 101 bytes meet a file of 6 with a limit of 10, so at most 4 can land before the error. Those
  // must be gone again when the file is read below. The limit is restored before any check, as it
  // would hold for other files the process writes too.
  auto outcome = f.write_line(std::string(100, 'x') + "\n", g_now.date);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &old, nullptr);
  EXPECT_EQ(outcome, lg::DailyFile::Outcome::Failed);
  EXPECT_EQ(read(file), "first\n");
  ASSERT_EQ(lines().size(), 2u);
  EXPECT_EQ(lines()[1], "err: [FileLogger] Write error: [Errno 27] File too large");
  // The failure does not spoil the file: the next line starts right after "first", with no gap or
  // leftover.
  EXPECT_EQ(f.write_line("next\n", g_now.date), lg::DailyFile::Outcome::Written);
  EXPECT_EQ(read(file), "first\nnext\n");
}

TEST_F(Journal, WriteFailedPrintsOnlyWithAnOpenFile) {
  lg::DailyFile f("[CommandLogger] ", root.string(), "c_");
  // No record came before, so this call opens the file itself: the first line is the opening
  // message, the second the error. The file exists but gets no bytes.
  EXPECT_EQ(f.write_failed("Object of type set is not JSON serializable", g_now.date), lg::DailyFile::Outcome::Failed);
  ASSERT_EQ(lines().size(), 2u);
  EXPECT_EQ(lines()[1], "err: [CommandLogger] Write error: Object of type set is not JSON serializable");
  EXPECT_EQ(read(root / "c_2025-03-07.jsonl"), "");
}

TEST_F(Journal, ThreadsNeverInterleaveLines) {
  lg::DailyFile f("[FileLogger] ", root.string(), "drone_");
  constexpr int kThreads = 8, kEach = 500;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&f, t] {
      for (int i = 0; i < kEach; ++i) {
        // The padding is 200 + t characters, so a line mixed from two threads matches neither
        // thread's text.
        std::string line = "{\"t\":" + std::to_string(t) + ",\"pad\":\"" + std::string(200 + t, 'p') + "\"}\n";
        // Without a date argument the day comes from the replaced clock, hence the file of
        // 2025-03-07 below.
        f.write_line(line);
        // Closes after every 100th line make the other threads' next writes reopen the file, so
        // opening and closing race with writing too.
        if (i % 100 == 99) f.close();
      }
    });
  for (auto& t : ts) t.join();
  std::ifstream in(root / "drone_2025-03-07.jsonl");
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    // The digit follows the five characters `{"t":`; one digit is enough while there are fewer
    // than ten threads.
    int t = line[5] - '0';
    ASSERT_EQ(line, "{\"t\":" + std::to_string(t) + ",\"pad\":\"" + std::string(200 + t, 'p') + "\"}");
  }
  EXPECT_EQ(n, kThreads * kEach);
}

struct DirCase {
  const char* in;
  const char* out;
};
class NormaliseDir : public ::testing::TestWithParam<DirCase> {};
TEST_P(NormaliseDir, AsThePathObjectPrintsIt) { EXPECT_EQ(lg::normalise_dir(GetParam().in), GetParam().out); }
// Exactly two leading slashes are kept, since POSIX lets them mean something special, while three
// or more become one. ".." stays because removing it could change the target when links are
// involved. An empty path becomes ".".
INSTANTIATE_TEST_SUITE_P(Paths, NormaliseDir,
                         ::testing::Values(DirCase{"logs", "logs"}, DirCase{"logs/", "logs"}, DirCase{"./logs", "logs"},
                                           DirCase{"a//b/./c", "a/b/c"}, DirCase{"", "."}, DirCase{".", "."},
                                           DirCase{"/", "/"}, DirCase{"/var/log/", "/var/log"},
                                           DirCase{"//net/x", "//net/x"}, DirCase{"///x", "/x"},
                                           DirCase{"../up", "../up"}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(JournalTexts, TimestampsDatesAndErrors) {
  lg::LocalTime t{{2025, 3, 4}, 9, 30, 12, 504211};
  EXPECT_EQ(lg::iso_timestamp(t), "2025-03-04T09:30:12.504211");
  // A zero microsecond drops the whole fraction; any other value is padded to six digits, so 7
  // gives ".000007".
  t.microsecond = 0;
  EXPECT_EQ(lg::iso_timestamp(t), "2025-03-04T09:30:12");
  t.microsecond = 7;
  EXPECT_EQ(lg::iso_timestamp(t), "2025-03-04T09:30:12.000007");
  EXPECT_EQ(lg::iso_date({987, 12, 31}), "0987-12-31");
  EXPECT_EQ(lg::os_error_text(13, "logs/x.jsonl"), "[Errno 13] Permission denied: 'logs/x.jsonl'");
  EXPECT_EQ(lg::os_error_text(28), "[Errno 28] No space left on device");
  // The length is given because a view made from the bare literal would end at the NUL and hold
  // just "a".
  EXPECT_THROW(lg::normalise_dir(std::string_view("a\0b", 3)), tarvik::ValueError);
}

// Case does not matter, and a telling part inside a longer name is enough, as in "db_Password".
// The second list holds near misses: "pass", "key" and "private" alone do not count.
TEST(JournalTexts, SecretNames) {
  for (const char* n : {"psk", "PSK", "password", "db_Password", "passwd", "client_secret", "dsn", "pg_DSN",
                        "credentials", "wifi_psk", "passphrase", "PWD", "token", "access_Token", "api_key", "APIKEY",
                        "X-Api-Key", "Authorization", "private_key", "private-key"})
    EXPECT_TRUE(lg::is_secret_name(n)) << n;
  for (const char* n : {"ssid", "pass", "dsp", "name", "", "ps", "api", "key", "private"})
    EXPECT_FALSE(lg::is_secret_name(n)) << n;
  // A bare "token" passes both tests, while one with a prefix is a secret but no sequence token.
  EXPECT_TRUE(lg::is_sequence_token("Token"));
  EXPECT_FALSE(lg::is_sequence_token("access_token"));
}

// ---- message records ------------------------------------------------------------------------

namespace {

// Packing and decoding gives the record the values a received frame would carry, not the ones the
// test typed in.
mav::Message decoded(const char* name, std::vector<Value> fields) {
  mav::Codec codec(1, 2);
  mav::Message m = mav::Message::make(name, std::move(fields));
  mav::Bytes frame = codec.pack(m);
  mav::SigningState s;
  return mav::decode(frame, s);
}

}  // namespace

TEST(MessageRecord, LocalPositionInDegrees) {
  lg::LocalTime t{{2025, 3, 4}, 9, 30, 12, 504211};
  // 4500 hundredths of a degree become 45.0; the other fields stay whole numbers as sent.
  mav::Message m = decoded("LOCAL_POSITION", {4500, 3, -2, 0, 120, -35, 80});
  EXPECT_EQ(lg::MessageJournal::record(m, t),
            "{\"timestamp\":\"2025-03-04T09:30:12.504211\",\"msg_type\":\"MAVLink_local_position_message\","
            "\"msg_id\":72,\"data\":{\"yaw\":45.0,\"vel_x\":3,\"vel_y\":-2,\"vel_z\":0,\"x\":120,\"y\":-35,\"z\":80}}");
  t.microsecond = 0;
  // 37 characters reach just past the closing quote of the time, which shows that no fraction was
  // added.
  EXPECT_EQ(lg::MessageJournal::record(m, t).substr(0, 37), "{\"timestamp\":\"2025-03-04T09:30:12\",\"m");
}

TEST(MessageRecord, ScalingGoesByNameInEveryMessage) {
  lg::LocalTime t{{2025, 3, 4}, 9, 30, 12, 0};
  std::string ps = lg::MessageJournal::record(decoded("PLANE_STATUS", {1, 2, 3, 4, 5, 6, 7, 8, 9, 5, 10, 11, Value::bytes("ext")}), t);
  EXPECT_NE(ps.find("\"pitch\":0.05,"), std::string::npos) << ps;
  EXPECT_NE(ps.find("\"extend\":\"ext\"}"), std::string::npos) << ps;
  // 9000.0 becomes 90.0, but `yaw_rate` stays 8: the whole field name has to match, not a part of
  // it.
  std::string sp = lg::MessageJournal::record(decoded("POSITION_CONTROL_SETPOINT", {1.5, 2.0, 3.0, 9000.0, 7, 8}), t);
  EXPECT_NE(sp.find("\"data\":{\"x\":1.5,\"y\":2.0,\"z\":3.0,\"yaw\":90.0,\"speed\":7,\"yaw_rate\":8}"), std::string::npos) << sp;
  // Not scaled: a value that is absent stays null.
  mav::Message absent(*mav::find_message("LOCAL_POSITION"));
  std::string a = lg::MessageJournal::record(absent, t);
  EXPECT_NE(a.find("\"data\":{\"yaw\":null,\"vel_x\":null"), std::string::npos) << a;
}

TEST(MessageRecord, PassphraseIsNeverWritten) {
  lg::LocalTime t{{2025, 3, 4}, 9, 30, 12, 0};
  Value ssid = Value::list({'n', 'e', 't', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  Value psk = Value::list({'h', 'u', 'n', 't', 'e', 'r', '2', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  std::string r = lg::MessageJournal::record(decoded("WIFI_SETS", {1, 2, 3, 4, ssid, psk}), t);
  // The network name is written as its character codes: n, e, t are 110, 101, 116.
  EXPECT_NE(r.find("\"ssid\":[110,101,116,0,"), std::string::npos) << r;
  EXPECT_NE(r.find("\"psk\":\"***\""), std::string::npos) << r;
  // 104,117,110 would be the first three characters of the passphrase in that same form. The fixed
  // mask also hides its length.
  EXPECT_EQ(r.find("104,117,110"), std::string::npos) << r;
}

TEST(MessageRecord, UnknownMessageKeepsItsWholeFrame) {
  lg::LocalTime t{{2025, 3, 4}, 9, 30, 12, 0};
  // The payload bytes 0x27 and 0x5C are an apostrophe and a backslash, so they have to survive two
  // rounds of escaping: the bytearray text, then JSON.
  mav::Bytes frame = {0xFE, 0x02, 0x00, 0x01, 0x02, 0xAD, 0x27, 0x5C, 0x00, 0x00};
  std::uint16_t crc = mav::frame_crc(frame.data(), 8, 0);
  // The checksum goes in low byte first, as MAVLink has it; the expected text shows it as 9b, then
  // b9.
  frame[8] = static_cast<std::uint8_t>(crc & 0xFF);
  frame[9] = static_cast<std::uint8_t>(crc >> 8);
  mav::SigningState s;
  // An id without a definition is no error here: decoding yields a message holding the frame, and
  // its record has id -2, not the frame's 0xAD.
  mav::Message m = mav::decode(frame, s);
  // The host's text of that bytearray, escaped for JSON.
  std::string expected = "{\"timestamp\":\"2025-03-04T09:30:12\",\"msg_type\":\"MAVLink_unknown\",\"msg_id\":-2,"
                         "\"data\":{\"data\":\"bytearray(b\\\"\\\\xfe\\\\x02\\\\x00\\\\x01\\\\x02\\\\xad\\\\'\\\\\\\\\\\\x9b\\\\xb9\\\")\"}}";
  std::string r = lg::MessageJournal::record(m, t);
  EXPECT_EQ(r, expected);
}

TEST_F(Journal, MessageJournalWritesFromManyThreads) {
  lg::MessageJournal j(root.string());
  mav::Message m = decoded("LOCAL_POSITION", {4500, 3, -2, 0, 120, -35, 80});
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      // The clock stands still and the message is shared, so all 1000 records are the same text
      // and any torn line differs from the first.
      for (int i = 0; i < 250; ++i) j.write(m);
    });
  for (auto& t : ts) t.join();
  j.close();
  std::ifstream in(root / "drone_2025-03-07.jsonl");
  std::string line, first;
  int n = 0;
  while (std::getline(in, line)) {
    if (n++ == 0) first = line;
    ASSERT_EQ(line, first);
  }
  EXPECT_EQ(n, 1000);
  // `rfind` with position 0 can match at the start alone, so this tests a prefix.
  EXPECT_EQ(first.rfind("{\"timestamp\":\"2025-03-07T09:30:12.504211\",\"msg_type\":\"MAVLink_local_position_message\",\"msg_id\":72,", 0), 0u);
}
