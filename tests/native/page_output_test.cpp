// The report's file rules without Python: what an output path names, the refusals to write over
// the source, the page written by the rename road, and a journal file read whole.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tarvik/core/errors.hpp"
#include "tarvik/report/page_output.hpp"
#include "test_util.hpp"

namespace rp = tarvik::logging::report;
namespace fs = std::filesystem;

namespace {

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the caller looks at it. An existing file is truncated.
void put(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The names in a folder other than `keep`.
std::vector<std::string> names_besides(const std::string& dir, const std::string& keep) {
  // Directory iteration has no fixed order, so callers compare a single name or just the count.
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename() != keep) out.push_back(e.path().filename().string());
  return out;
}

// The error a call throws: "report: <text>", "os: <errno>", or "none".
template <class Fn>
std::string outcome_of(Fn&& fn) {
  // Turning errors into text lets a table hold successes and failures in one column. An exception
  // of another type passes through to GoogleTest and fails the test.
  try {
    fn();
  } catch (const rp::ReportError& e) {
    return std::string("report: ") + e.what();
  } catch (const tarvik::OSError& e) {
    return "os: " + std::to_string(e.code());
  }
  return "none";
}

}  // namespace

TEST(PageOutput, DsnTexts) {
  // A keyword must match as a whole: "host=h" counts, while "myhost=h", which merely ends in it,
  // does not. The URL form needs both slashes, so "postgresql:/x" is no DSN.
  const struct {
    const char* text;
    bool dsn;
  } cases[] = {
      {"postgresql://u@h/db", true}, {"postgres://h", true},      {"host=h dbname=d", true},
      {"sslmode=require user=u", true}, {"service=s", true},     {"store.db", false},
      {"myhost=h", false},           {"postgresql:/x", false},    {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(rp::is_dsn(c.text), c.dsn) << c.text;
}

TEST(PageOutput, DescriptorNames) {
  test_util::TempDir dir;
  const std::string link = dir.path() + "/out";
  // Following this link to its very end would lead past /dev/stdout to whatever descriptor 1 has
  // open. The expected answer is the number 1, so the walk has to stop at the descriptor's name.
  fs::create_symlink("/dev/stdout", link);
  const std::string chain = dir.path() + "/chain";
  fs::create_symlink("out", chain);  // relative, through another link
  const std::string plain = dir.path() + "/plain";
  put(plain, "x");
  const std::string pid = std::to_string(::getpid());
  // The raw system call gives the thread id without needing a gettid wrapper in the C library. The
  // /task/ row needs the id of a thread of this very process.
  const std::string tid = std::to_string(static_cast<long>(::syscall(SYS_gettid)));
  // A descriptor of process 1 is still named, but is not our own. The eleven-digit number does not
  // fit a 32-bit int and must be turned down rather than wrapped into some other descriptor, and
  // fdinfo only resembles fd.
  const struct {
    std::string path;
    bool named;
    bool own;
    int fd;
  } cases[] = {
      {"/dev/stdout", true, true, 1},
      {"/dev/stderr", true, true, 2},
      {"/dev/fd/5", true, true, 5},
      {"/proc/self/fd/7", true, true, 7},
      {"/proc/" + pid + "/fd/3", true, true, 3},
      {"/proc/" + pid + "/task/" + tid + "/fd/4", true, true, 4},
      {"/proc/1/fd/3", true, false, 3},
      {link, true, true, 1},
      {chain, true, true, 1},
      {plain, false, false, 0},
      {dir.path() + "/missing", false, false, 0},
      {"/no/such/folder/1", false, false, 0},
      {"/proc/self/fd/12345678901", false, false, 0},
      {"/proc/self/fdinfo/1", false, false, 0},
  };
  for (const auto& c : cases) {
    const std::optional<rp::NamedDescriptor> got = rp::descriptor_named(c.path);
    // This is an ASSERT because the lines below dereference the result. Rows that name no
    // descriptor leave at the continue, so their own and fd columns are not compared.
    ASSERT_EQ(got.has_value(), c.named) << c.path;
    if (!got) continue;
    EXPECT_EQ(got->own, c.own) << c.path;
    EXPECT_EQ(got->fd, c.fd) << c.path;
  }
}

TEST(PageOutput, PagePlaces) {
  test_util::TempDir dir;
  const std::string d = dir.path();
  put(d + "/page.html", "old");
  // The link's text is relative, so it resolves against the folder the link is in. The expected
  // target is the page behind it: a rename onto that path replaces the page and leaves the link
  // standing.
  fs::create_symlink("page.html", d + "/to_page");
  fs::create_symlink("nothing", d + "/dangling");
  fs::create_directory(d + "/sub");
  ASSERT_EQ(::mkfifo((d + "/fifo").c_str(), 0600), 0);
  const std::string sock = d + "/sock";
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address field is small, 108 bytes on Linux, and a longer path is cut to fit. The temporary
  // folder's path must be short enough for the node to appear at the path the table uses.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  // Binding alone creates the socket's node in the folder; nothing has to listen on it.
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const struct {
    std::string out;
    std::string outcome;  // "file <target>", "stream", or the error
  } cases[] = {
      {d + "/new.html", "file " + d + "/new.html"},
      {d + "/page.html", "file " + d + "/page.html"},
      {d + "/to_page", "file " + fs::canonical(d + "/page.html").string()},
      {d + "/dangling", "report: the output " + d + "/dangling is a symbolic link to nothing: choose another output path"},
      {d + "/sub", "os: " + std::to_string(EISDIR)},
      {d + "/fifo", "stream"},
      {"/dev/null", "stream"},
      {sock, "report: the output " + sock + " is neither a file, a FIFO nor a character device: choose another output path"},
      {d + "/page.html/x", "os: " + std::to_string(ENOTDIR)},
  };
  for (const auto& c : cases) {
    std::string got;
    // got is filled only when page_place returns. When it throws, the error text is compared
    // instead, so each row checks exactly one of the two.
    const std::string error = outcome_of([&] {
      const rp::PagePlace p = rp::page_place(c.out);
      got = p.kind == rp::PagePlace::file ? "file " + p.target : "stream";
    });
    EXPECT_EQ(error == "none" ? got : error, c.outcome) << c.out;
  }
  ::close(s);
}

TEST(PageOutput, RefusesToWriteOverTheSource) {
  test_util::TempDir dir;
  const std::string d = dir.path();
  put(d + "/s.db", "store");
  // A second name for the same inode: comparing paths, even resolved ones, would not show that
  // both are the source, so the file's identity has to be compared.
  fs::create_hard_link(d + "/s.db", d + "/hard.db");
  fs::create_directory(d + "/logs");
  put(d + "/logs/drone_1.jsonl", "{}");
  put(d + "/logs/notes.txt", "n");
  put(d + "/logs/old.html", "page");
  const std::string replace = ": choose another output path";
  // The -wal, -journal and drone_2.jsonl outputs are not on disk, so those refusals rest on the
  // name alone. In a journals folder notes.txt is refused because it exists, while new.txt, which
  // does not, passes, and so does the existing old.html. The logs-page.html row shares the
  // folder's text as a prefix but lies beside it. A missing output folder is no matter for this
  // check. Messages keep the path as given, with its "/./".
  const struct {
    std::string src, out;
    bool folder;
    std::string outcome;
  } cases[] = {
      {d + "/s.db", d + "/s.db", false, "report: the output " + d + "/s.db is the source itself" + replace},
      {d + "/s.db", d + "/hard.db", false, "report: the output " + d + "/hard.db is the source itself" + replace},
      {d + "/s.db", d + "/s.db-wal", false,
       "report: the output " + d + "/s.db-wal would replace the source store (its -wal file)" + replace},
      {d + "/s.db", d + "/./s.db-journal", false,
       "report: the output " + d + "/./s.db-journal would replace the source store (its -journal file)" + replace},
      {d + "/s.db", d + "/page.html", false, "none"},
      {d + "/logs", d + "/logs/drone_2.jsonl", true,
       "report: the output " + d + "/logs/drone_2.jsonl would replace a file of the journals folder it is made "
       "from" + replace},
      {d + "/logs", d + "/logs/notes.txt", true,
       "report: the output " + d + "/logs/notes.txt would replace a file of the journals folder it is made from" + replace},
      {d + "/logs", d + "/logs/old.html", true, "none"},
      {d + "/logs", d + "/logs/new.txt", true, "none"},
      {d + "/logs", d + "/logs-page.html", true, "none"},
      {d + "/logs", d + "/missing/page.html", true, "none"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome_of([&] { rp::refuse_overwriting_source(c.src, c.out, c.folder); }), c.outcome) << c.out;
}

TEST(PageOutput, CanonicalOfAPathNotThereYet) {
  test_util::TempDir dir;
  // The temporary folder may itself be reached through a symbolic link, so the expected texts
  // start from its resolved path.
  const std::string real = fs::canonical(dir.path()).string();
  // The last name need not exist: the folder is resolved and the name is put back after it.
  EXPECT_EQ(rp::canonical(dir.path() + "/./new.html"), real + "/new.html");
  EXPECT_EQ(rp::canonical(dir.path()), real);
  EXPECT_EQ(rp::canonical(dir.path() + "/no/new.html"), "");
  EXPECT_EQ(rp::canonical("/"), "/");
}

TEST(PageOutput, WritesByTheRenameRoadAndLeavesNoPart) {
  test_util::TempDir dir;
  const std::string page = dir.path() + "/page.html";
  rp::write_atomically(page, "first");
  put(dir.path() + "/keep", "k");
  // The second write goes over an existing page, so the rename must replace it. The neighbour
  // "keep" has to survive, and a part file left under whatever name would turn up in the list
  // beside it.
  rp::write_atomically(page, "second");
  EXPECT_EQ(file_text(page), "second");
  EXPECT_EQ(names_besides(dir.path(), "page.html"), std::vector<std::string>{"keep"});
  // A name at the system's limit: the part file's name is cut to fit.
  const std::string longest = dir.path() + "/" + std::string(250, 'p') + ".html";
  // 250 letters and ".html" make 255 bytes, the usual limit for one name on Linux file systems.
  // Adding anything to the full name for the part file would fail with ENAMETOOLONG.
  rp::write_atomically(longest, "long");
  EXPECT_EQ(file_text(longest), "long");
  // A folder that is not there: the error names the page, nothing is left.
  EXPECT_EQ(outcome_of([&] { rp::write_atomically(dir.path() + "/no/page.html", "x"); }), "os: " + std::to_string(ENOENT));
  // The two names are "keep" and the long page; a leftover from the failed write would make three.
  EXPECT_EQ(names_besides(dir.path(), "page.html").size(), 2u);
}

TEST(PageOutput, ReadsAFileWholeAndStops) {
  test_util::TempDir dir;
  const std::string big = dir.path() + "/drone_1.jsonl";
  std::string text;
  // The text grows past 3 MiB so that reading takes more than one piece, which the stop check
  // below depends on. Numbered lines make a lost, repeated or swapped piece show up as a
  // difference.
  for (int i = 0; text.size() < (3u << 20); ++i) text += "{\"n\": " + std::to_string(i) + "}\n";
  put(big, text);
  const rp::StopCheck never = [] { return false; };
  EXPECT_EQ(rp::read_whole_file(big, never), text);
  EXPECT_EQ(rp::read_whole_file(dir.path() + "/missing", never), std::nullopt);
  EXPECT_EQ(rp::read_whole_file(dir.path(), never), std::nullopt);  // a folder cannot be read
  // A FIFO without a writer never holds the read.
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A plain blocking open of a FIFO for reading waits for a writer. Here the read has to come back
  // with empty text, which is a result and differs from the nullopt of an unreadable path.
  EXPECT_EQ(rp::read_whole_file(fifo, never), "");
  // Asked before each piece: the second ask stops it.
  int asks = 0;
  // The first ask answers false and lets a piece be read; the second answers true and ends the
  // read with Stopped. The count of 2 afterwards shows that nothing was asked again.
  EXPECT_THROW(rp::read_whole_file(big, [&] { return ++asks == 2; }), rp::Stopped);
  EXPECT_EQ(asks, 2);
}

TEST(PageOutput, FileOfADescriptor) {
  test_util::TempDir dir;
  const std::string a = dir.path() + "/a", b = dir.path() + "/b";
  put(a, "a");
  put(b, "b");
  const int fd = ::open(a.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(rp::is_file_of_descriptor(a, fd));
  EXPECT_FALSE(rp::is_file_of_descriptor(b, fd));
  EXPECT_FALSE(rp::is_file_of_descriptor(dir.path() + "/missing", fd));
  ::close(fd);
  // The path still exists, but the number no longer refers to an open file, so the answer is false
  // rather than an error. This has to come before anything else is opened, since the system hands
  // out the lowest free number again.
  EXPECT_FALSE(rp::is_file_of_descriptor(a, fd));
}

TEST(PageOutput, AnotherProcessDescriptor) {
  test_util::TempDir dir;
  const std::string file = dir.path() + "/f";
  put(file, "old");
  const int fd = rp::open_other_descriptor(file);
  ASSERT_GE(fd, 0);
  // The old text is still there in front of the new, so the open neither truncates the file nor
  // starts at its beginning.
  ASSERT_EQ(::write(fd, "+new", 4), 4);  // at the file's end
  ::close(fd);
  EXPECT_EQ(file_text(file), "old+new");
  ASSERT_EQ(::mkfifo((dir.path() + "/fifo").c_str(), 0600), 0);
  // A FIFO or a device gives -1 without an exception, while a folder or a missing path throws the
  // system's error. Callers have to handle both ways.
  EXPECT_EQ(rp::open_other_descriptor(dir.path() + "/fifo"), -1);
  EXPECT_EQ(rp::open_other_descriptor("/dev/null"), -1);
  EXPECT_EQ(outcome_of([&] { rp::open_other_descriptor(dir.path()); }), "os: " + std::to_string(EISDIR));
  EXPECT_EQ(outcome_of([&] { rp::open_other_descriptor(dir.path() + "/missing"); }), "os: " + std::to_string(ENOENT));
}

TEST(PageOutput, WritesIntoADescriptorInSlices) {
  int p[2];
  // Non-blocking at both ends: a full pipe cannot hold the writer past its deadline, and the read
  // loops below end when an empty pipe returns -1 instead of waiting.
  ASSERT_EQ(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
  // 1,048,576 bytes against the usual Linux pipe capacity of 65,536, so the first slice cannot
  // finish while nobody reads.
  const std::string text(1 << 20, 'h');  // more than the pipe holds
  tarvik::diag::DescriptorOut out(p[1]);
  std::string_view rest(text);
  std::string got;
  int err = 0, slices = 0;
  // A slice with nobody reading ends at its bound with the rest kept; the reader then takes the
  // bytes and the next slice goes on from where the last stopped.
  while (!rp::write_until(out, rest, tarvik::WaitClock::now() + std::chrono::milliseconds(20), err)) {
    // The body runs only after an unfinished slice, so this counts the slices cut off by their
    // deadline.
    ++slices;
    char buf[65536];
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  }
  // The slice that finishes ends the loop without entering its body, so its bytes are still in the
  // pipe and are collected here.
  char buf[65536];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  EXPECT_GT(slices, 0);
  EXPECT_EQ(err, 0);
  EXPECT_TRUE(rest.empty());
  EXPECT_EQ(got, text);
  ::close(p[0]);
  ::close(p[1]);
  // A descriptor that cannot be written: done at once, its errno kept.
  tarvik::diag::DescriptorOut closed(p[1]);
  std::string_view more("x");
  // True means there is nothing more to try, not that the bytes went out: the caller has to look
  // at err. It was 0 before this call, so the EBADF comes from here.
  EXPECT_TRUE(rp::write_until(closed, more, tarvik::WaitClock::now() + std::chrono::seconds(5), err));
  EXPECT_EQ(err, EBADF);
}

TEST(PageOutput, OpensAFifoOnceItHasAReader) {
  test_util::TempDir dir;
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int fd = -1, err = 0;
  // Nobody reads: the slice ends, nothing open.
  EXPECT_FALSE(rp::open_until(fifo, true, tarvik::WaitClock::now() + std::chrono::milliseconds(50), fd, err));
  EXPECT_EQ(fd, -1);
  // ENXIO is what the system answers when a FIFO is opened for writing without blocking and has no
  // reader. It stays in err as the reason the slice ended empty-handed.
  EXPECT_EQ(err, ENXIO);
  // O_NONBLOCK lets the reading end open at once; without it this call would wait for a writer
  // that comes only on the next lines.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  EXPECT_TRUE(rp::open_until(fifo, true, tarvik::WaitClock::now() + std::chrono::seconds(5), fd, err));
  EXPECT_GE(fd, 0);
  ::close(fd);
  ::close(reader);
  const struct {
    std::string path;
    bool fifo;
    int err;
  } done_at_once[] = {{"/dev/null", false, 0}, {dir.path() + "/missing", false, ENOENT}, {dir.path(), false, EISDIR}};
  for (const auto& c : done_at_once) {
    EXPECT_TRUE(rp::open_until(c.path, c.fifo, tarvik::WaitClock::now() + std::chrono::seconds(5), fd, err)) << c.path;
    EXPECT_EQ(err, c.err) << c.path;
    // fd and err are carried over from the calls before, and fd still holds the number of a closed
    // descriptor. A failing call must therefore set fd back below zero, or the caller would take a
    // stale number for an open one.
    EXPECT_EQ(fd >= 0, c.err == 0) << c.path;
    if (fd >= 0) ::close(fd);
  }
}

// A journals folder: only drone_*.jsonl and commands_*.jsonl regular files are read.
TEST(PageOutput, ReadsTheJournalFilesOfAFolder) {
  test_util::TempDir dir;
  const std::string d = dir.path();
  const std::string call =
      "{\"timestamp\":\"2025-01-01T10:00:00.500\",\"method\":\"takeoff\",\"success\":true,\"elapsed_sec\":0.01}\n";
  fs::create_directory(d + "/drone_dir.jsonl");
  put(d + "/notes.txt", call);
  put(d + "/commands_b.txt", call);
  // Each name fails for its own reason: wrong prefix, wrong extension, a folder with a fitting
  // name, and a file that is not there. With none left to read, the folder counts as having no
  // journals.
  const std::vector<std::string> names{"notes.txt", "commands_b.txt", "drone_dir.jsonl", "commands_gone.jsonl"};
  EXPECT_EQ(outcome_of([&] { rp::read_journals(d, names, std::nullopt, {}); }),
            "report: no journals (drone_*.jsonl, commands_*.jsonl) in " + d);
  put(d + "/commands_a.jsonl", call);
  // notes.txt holds the same call, so a count of one shows that it was passed over even though it
  // was listed.
  const rp::Flight f = rp::read_journals(d, {"commands_a.jsonl", "notes.txt"}, std::nullopt, {});
  ASSERT_EQ(f.commands.size(), 1u);
  EXPECT_EQ(f.commands[0].name, "takeoff");
  EXPECT_THROW(rp::read_journals(d, {"commands_a.jsonl"}, std::nullopt, [] { return true; }), rp::Stopped);
}

// A path in a message: valid UTF-8 kept, other bytes and control characters as \xNN.
TEST(PageOutput, ShownPathEscapesWhatIsNotUtf8) {
  EXPECT_EQ(rp::shown_path("/tmp/caf\xc3\xa9.db"), "/tmp/caf\xc3\xa9.db");
  // The lone byte e9 opens a three-byte sequence that is never continued, so it is escaped; the
  // same letter written as c3 a9 above is valid and stays.
  EXPECT_EQ(rp::shown_path("/tmp/caf\xe9.db"), "/tmp/caf\\xe9.db");
  // ed a0 80 has the shape of a three-byte character but encodes a surrogate, which UTF-8 forbids,
  // so each of its bytes is escaped. The newline becomes \x0a and cannot break a message into two
  // lines.
  EXPECT_EQ(rp::shown_path("a\nb\xed\xa0\x80"), "a\\x0ab\\xed\\xa0\\x80");
  // A four-byte character cut after its third byte: no part of it is kept.
  EXPECT_EQ(rp::shown_path("\xf0\x9f\x98"), "\\xf0\\x9f\\x98");
}

// A folder or file that is there wins over a text that reads as a DSN; the page never replaces it.
TEST(PageOutput, TellsWhatASourceNames) {
  test_util::TempDir dir;
  const std::string d = dir.path();
  put(d + "/s.db", "store");
  fs::create_directory(d + "/host=x");
  const std::string page = d + "/page.html", over = d + "/s.db";
  const struct {
    std::string src;
    // A pointer, so that a row can leave the output out: nullptr stands for no output path, as in
    // the row with the DSN that is not UTF-8.
    const std::string* out;
    std::string outcome;  // the source's kind, or the error
  } cases[] = {
      {d + "/host=x", &page, "journals"},
      {d + "/s.db", &page, "sqlite"},
      {d + "/s.db", &over, "report: the output " + over + " is the source itself: choose another output path"},
      {"host=db.example dbname=flights", &page, "postgres"},
      {"postgresql://db.example/fl\xe9", nullptr, "report: the PostgreSQL DSN is not UTF-8 text"},
      {d + "/missing.db", &page, "report: no such store file or journals folder: " + d + "/missing.db"},
  };
  for (const auto& c : cases) {
    std::string got;
    const std::string error = outcome_of([&] {
      // Besides telling the kind, this call makes the overwrite check when an output is given:
      // s.db as its own output is refused here.
      const rp::Source s = rp::source_of(c.src, c.out);
      got = s == rp::Source::journals ? "journals" : s == rp::Source::sqlite ? "sqlite" : "postgres";
    });
    EXPECT_EQ(error == "none" ? got : error, c.outcome) << c.src;
  }
}
