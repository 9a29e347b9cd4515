// The call journal's rules that need no Python (call_journal.hpp).
#include <gtest/gtest.h>

#include <string>

#include "tarvik/logging/journal/call_journal.hpp"

namespace call_journal_test {

namespace cj = tarvik::logging::call_journal;

TEST(CallJournal, APrefixNamesNoOtherFolder) {
  // A leading dot and single dots inside a name pass; what is refused is a slash, a backslash or
  // two dots in a row.
  for (const char* ok : {"commands", "drone-7_calls", ".hidden", "a.b"}) EXPECT_NO_THROW(cj::check_prefix(ok)) << ok;
  // The last name needs its explicit length of 3: built from the bare literal, the string would
  // end at the NUL and be just "a", a good prefix.
  for (std::string bad : {std::string("a/b"), std::string("a\\b"), std::string(".."), std::string("x..y"),
                          std::string("a\0b", 3)}) {
    try {
      cj::check_prefix(bad);
      ADD_FAILURE() << bad;
    } catch (const tarvik::ValueError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("prefix must not hold a path separator or '..': ", 0), 0u) << e.what();
    }
  }
}

TEST(CallJournal, TheReadingCallsAreLeftOutByDefault) {
  auto names = cj::default_excluded();
  // Fatal on purpose, since the lines below index up to names[5].
  ASSERT_EQ(names.size(), 6u);
  EXPECT_STREQ(names[0], "get_position");
  EXPECT_STREQ(names[5], "get_state");
}

TEST(CallJournal, AnErrorTextIsMaskedAndCutAtAWholeCharacter) {
  EXPECT_EQ(cj::journal_text("no secret here"), "no secret here");
  const std::string masked = cj::journal_text("bad dsn 'postgresql://u:hunter2@h/db'");
  EXPECT_EQ(masked.find("hunter2"), std::string::npos) << masked;
  // A text longer than the limit, whose limit falls inside a two-byte character.
  std::string long_text(static_cast<std::size_t>(cj::kTextBudget) - 1, 'a');
  // The first 0xc3 byte is the last one within the limit and 0xa9 the first beyond it, so a cut by
  // bytes would leave half a character. The whole character goes, and the marker follows the 'a's.
  long_text += "\xc3\xa9tail";
  const std::string cut = cj::journal_text(long_text);
  EXPECT_EQ(cut, std::string(static_cast<std::size_t>(cj::kTextBudget) - 1, 'a') + cj::kBudgetMarker);
  // A text of exactly the limit comes back unchanged, with no marker.
  const std::string exact(static_cast<std::size_t>(cj::kTextBudget), 'b');
  EXPECT_EQ(cj::journal_text(exact), exact);
}

TEST(CallJournal, ALibraryErrorIsDescribedByTheHostsClassName) {
  const std::pair<tarvik::ErrorKind, const char*> kinds[] = {
      {tarvik::ErrorKind::Value, "ValueError"},       {tarvik::ErrorKind::Type, "TypeError"},
      {tarvik::ErrorKind::Key, "KeyError"},           {tarvik::ErrorKind::Overflow, "OverflowError"},
      {tarvik::ErrorKind::Index, "IndexError"},       {tarvik::ErrorKind::Runtime, "RuntimeError"},
      {tarvik::ErrorKind::OS, "OSError"},             {tarvik::ErrorKind::Timeout, "TimeoutError"}};
  for (auto [kind, name] : kinds) EXPECT_STREQ(cj::error_class_name(kind), name);
  const std::string d = cj::describe(tarvik::ValueError("no link to postgresql://u:hunter2@h/db"));
  EXPECT_EQ(d.rfind("ValueError: no link to ", 0), 0u) << d;
  EXPECT_EQ(d.find("hunter2"), std::string::npos) << d;
}

TEST(CallJournal, ElapsedSecondsRoundAsTheHostRounds) {
  // Four decimals are kept, and the comparison is exact. 0.00005 goes up to 0.0001 while 12.34565
  // goes down to 12.3456, so rounding the written digits half up would fit the first and miss the
  // second.
  const std::pair<double, double> cases[] = {
      {0.0, 0.0}, {1.23456, 1.2346}, {0.00004, 0.0}, {0.00005, 0.0001}, {2.5, 2.5}, {12.34565, 12.3456}};
  for (auto [in, out] : cases) EXPECT_EQ(cj::rounded_seconds(in), out) << in;
}

}  // namespace call_journal_test
