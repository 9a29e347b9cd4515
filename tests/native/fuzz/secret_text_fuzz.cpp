// Masking secrets in arbitrary text: it never fails hard and settles when masked again; the
// whole-word redaction of a password leaves no whole-word occurrence of it. The input's bytes also
// serve as a password inside every connection-string form (URL, with '@', '/', '?', '#', '<', '>'
// and blanks in the password, a blank after an '@' only before a word that holds one; a "://"
// inside it; user:password@host without a scheme, ODBC, key: value, YAML, Authorization with a
// blank, a tab or a folded line, Cookie headers, a URL's user alone; without a scheme with
// ( ) , ; < > [ ] { } or blanks in the password, quoted or not; an unquoted value over blanks and
// '&'; a value after a line break of any kind; a password holding those or a quote and then a ':';
// a pair of a secret name and its value as a tuple, a list or a dict's bytes shows it; an unquoted
// value holding quotes, brackets and commas; digits, a
// closing mark and words; '@', a blank and "x:"), which must not survive the masking, and as the
// parts of texts that hold no secret (a host and port, e-mail addresses, key:digits before an
// address, a URL's port before words), which must come out unchanged. The rows of the journals'
// tests are checked once.
#include <cstddef>
#include <cstdint>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarvik/core/secret_text.hpp"

namespace {

bool ends_host(char c) {
  return c == '/' || c == '?' || c == '#' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' ||
         c == '\v' || c == '\'' || c == '"' || c == '<' || c == '>';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool ends_port(char c) {
  return c == '/' || c == '?' || c == '#' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool is_quote(char c) { return c == '\'' || c == '"'; }

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool is_line_break(char c) { return static_cast<unsigned char>(c) < 0x20 && c != '\t'; }

bool closes_url(char c) { return c == ':' || c == ',' || c == ')' || c == '>' || c == '.' || c == ';' || c == '|'; }

// The text masked again until nothing changes (a few rounds for any text a program writes; a
// text made to feed the rules into each other may need more, and is left).
std::optional<std::string> settled(std::string text) {
  for (int round = 0; round < 64; ++round) {
    std::optional<std::string> again = tarvik::secrets::masked_secrets(text);
    if (!again) return text;
    text = std::move(*again);
  }
  return std::nullopt;
}

// The password taken into each form; bytes that the form cannot hold in a password are replaced.
std::string password_of(std::string_view in, std::string_view allowed_extra) {
  std::string p;
  for (char c : in.substr(0, 24)) {
    auto u = static_cast<unsigned char>(c);
    bool alnum = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
    p += alnum || allowed_extra.find(c) != std::string_view::npos ? c : 'Z';
  }
  if (!p.empty() && p[0] == '/') p[0] = 'Z';  // "user://..." would begin a URL of its own
  // Digits before a host end read as a port ("bob:8080/x@db" is a host and port): no password.
  std::size_t d = 0;
  while (d < p.size() && is_digit(p[d])) ++d;
  if (d > 0 && d < p.size() && (ends_port(p[d]) || closes_url(p[d]))) p[0] = 'Z';
  return p;
}

// A URL password whose blanks never end it: once it holds an '@', every word after a blank holds
// an '@' (the last one meets the form's own "@db"). A blank before a word without one becomes a
// letter.
std::string url_password(std::string p) {
  bool at_seen = false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '@') at_seen = true;
    if (p[i] != ' ' || !at_seen) continue;
    std::size_t e = i;
    while (e < p.size() && p[e] == ' ') ++e;
    while (e < p.size() && p[e] != ' ' && p[e] != '@') ++e;
    if (e < p.size() && p[e] == ' ') p[i] = 'Z';
  }
  return p;
}

void check_form(const std::string& before, const std::string& password, const std::string& after) {
  if (password.size() < 3) return;
  if (tarvik::secrets::missing_value(password)) return;  // "None", "null", "false": kept under any name
  // The password must be gone, unless the form's own text holds it anyway.
  std::string shell = before + "***" + after;
  if (shell.find(password) != std::string::npos) return;
  // Blanks that begin the password stay after a scheme word ("Bearer   ***").
  const std::string lead = password.substr(0, password.find_first_not_of(' '));
  if (!lead.empty() && (before + lead + "***" + after).find(password) != std::string::npos) return;
  // Quotes around the password are masked with it ("bob:'pw'@db" -> "bob:***@db").
  if (!before.empty() && !after.empty() && before.back() == after.front() && (after[0] == '\'' || after[0] == '"') &&
      (before.substr(0, before.size() - 1) + "***" + after.substr(1)).find(password) != std::string::npos)
    return;
  const std::string text = before + password + after;
  std::optional<std::string> out = tarvik::secrets::masked_secrets(text);
  if (!out || out->find(password) != std::string::npos || tarvik::secrets::masked_secrets(*out)) {
    // These forms are masked in one call.
    std::fprintf(stderr, "form left: %s\n  -> %s\n", text.c_str(), out ? out->c_str() : "(unchanged)");
    std::abort();
  }
}

// A text that holds no secret comes out unchanged.
void check_kept(const std::string& text) {
  if (std::optional<std::string> out = tarvik::secrets::masked_secrets(text)) {
    std::fprintf(stderr, "changed: %s\n  -> %s\n", text.c_str(), out->c_str());
    std::abort();
  }
}

// A password with blanks between its words, as a password without a scheme can hold them: not
// beginning with a blank or with digits alone before one (a host and port), at most four gaps,
// its last word a piece of a password (a digit at its end).
std::string spaced_password(std::string p) {
  if (!p.empty() && p[0] == ' ') p[0] = 'Z';
  std::size_t d = 0;
  while (d < p.size() && is_digit(p[d])) ++d;
  if (d > 0 && d < p.size() && p[d] == ' ') p[0] = 'Z';
  int gaps = 0;
  for (std::size_t i = 0; i < p.size(); ++i)
    if (p[i] == ' ' && (i == 0 || p[i - 1] != ' ') && ++gaps > 4) p[i] = 'Z';
  for (std::size_t i = 1; i < p.size(); ++i)
    if (p[i] == ' ' && p[i - 1] == 'Z' && gaps > 4) p[i] = 'Z';
  return p + "9";
}

void check_connection_forms(std::string_view in) {
  std::string url = url_password(password_of(in, "!$%*+-.=_~/?# <>@"));
  check_form("open postgresql://bob:", url, "@db:5432/app now");
  check_form("'postgres://bob:", url, "@db'");
  check_form("see postgresql://bob:", url, "@db/app, mail a@b.org");
  std::string token = password_of(in, "!$%*+-.=_~/?#@");
  check_form("dsn bob:", token, "@db:5432 x");
  check_form("SplitResult(scheme='postgres', netloc='bob:", token, "@db', path='/app')");
  // An IPv6 host in brackets; quotes around or inside the password; a blank inside one without a
  // scheme before a word that holds an '@'.
  check_form("dsn bob:", token, "@[::1]:5432 x");
  check_form("//bob:", token, "@[fe80::1%eth0]:5432");
  check_form("redis://:'", token, "'@cache:6379/0");
  check_form("postgres://bob:it's'", token, "@db/app");
  check_form("bob:'", token, "'@db:5432");
  check_form("connect user:p@ss ", password_of(in, "!$%*+-.=_~"), "@127.0.0.1 failed");
  // Without a scheme, ( ) , ; < > [ ] { } in the password, then blanks between its words too; with
  // a scheme alike.
  std::string soft = password_of(in, "!$%*+-.=_~/?#()[]{}<>,;");
  check_form("dsn bob:", soft, "@db:5432 x");
  check_form("//bob:", soft, "@[fe80::1%eth0]:5432/app");
  check_form("postgres://bob:", soft, "@db/app");
  // In a run without blanks, any of quotes, brackets, commas, ':' and '@' in it once it holds one
  // of those marks: from the user's ':' to the run's last '@'.
  std::string marked = password_of(in, "!$%*+-._~()[]{}<>,;:@'\"");
  if (marked.find_first_of("'\"()[]{}<>,;") == std::string::npos) marked += '"';
  check_form("connecting to bob:", marked, "@db.example.com");
  check_form("url='bob:", marked, "@db'");
  check_form("(bob:", marked, "@[::1]:5432)");
  // '@' among them: what stands between an '@' and them holds no '.' nor ':'.
  std::string soft_at = password_of(in, "!$%*+-=_~/?#()[]{}<>,;@");
  check_form("dsn bob:", soft_at, "@db:5432 x");
  check_form("//bob:", soft_at, "@[fe80::1%eth0]:5432/app");
  // Those, quotes and ':' after them or at the password's start: masked from the user's first ':'.
  // A pair of a secret name and its value as a tuple, a list or a dict's bytes shows it.
  struct Shell {
    const char* before;
    const char* after;
  };
  // Blanks in it: each word a piece of a password (a digit at its end), no more than four gaps,
  // no quote then (nor '*': "***" reads as masked already), and a ':' only in its last word.
  const std::string cut = [&] {
    std::string p = "Z" + password_of(in, "!$%*+-._~()[]{}<>,;:'\" ");
    if (const std::size_t last = p.rfind(' '); last != std::string::npos)
      for (std::size_t i = 0; i < p.size(); ++i)
        if (p[i] == '\'' || p[i] == '"' || p[i] == '*' || (p[i] == ':' && i < last)) p[i] = 'Z';
    for (std::size_t i = 1, gaps = 0; i < p.size(); ++i)
      if (p[i] == ' ' && (p[i - 1] == ' ' || ++gaps > 4 || i + 1 == p.size())) p[i] = 'Z';
      else if (p[i] == ' ') p.insert(i++, "9");
    return p.find(' ') == std::string::npos ? p : p + "9";
  }();
  const std::string paired = password_of(in, "!$%*+-._~/?#@:;,()[]{}<> =&");
  for (const auto& [password, shells] :
       {std::pair{&cut, std::vector<Shell>{{"dsn bob:", "@db:5432 x"}, {"in drone 0 (bob:", "@10.0.0.2) failed"},
                                           {"dsn bob::", "@db:5432 x"}}},
        std::pair{&paired, std::vector<Shell>{{"[('user', 'bob'), ('password', '", "')]"},
                                              {"dict_items([('api_key', '", "'), ('x', 1)])"},
                                              {"[[\"token\", \"", "\"]]"},
                                              {"{b'user': b'bob', b'password': b'", "'}"},
                                              {"[('Authorization', 'Bearer ", "')]"}}}})
    for (const Shell& shell : shells) check_form(shell.before, *password, shell.after);
  // Blanks and then a ':' in it, its words letters alone: masked from the user's first ':' (no
  // word of prose that leads to an address nor a plain word after a ':': here each word and what
  // follows each ':' begins with "qQ"; no ':' ending a word, no digits: a number after a ':' reads
  // as a port or a time; at most four words before the last).
  const std::string colons = [&] {
    std::string p = "qQ";
    int gaps = 0;
    for (char c : password_of(in, " ::")) {
      if ((c >= '0' && c <= '9') || (c == ' ' && (p.back() == ' ' || p.back() == ':' || ++gaps > 4))) c = 'Z';
      if ((p.back() == ' ' || p.back() == ':') && c != ' ' && c != ':') p += "qQ";
      p += c;
    }
    if (p.back() == ' ' || p.back() == ':') p += "qQ";
    return p + ":Q";
  }();
  check_form("connect bob:", colons, "@10.0.0.2 failed");
  check_form("connect bob:", "q'" + colons.substr(1), "@10.0.0.2 failed");  // a quote inside a word
  check_form("connect bob:", "qQ\"" + colons.substr(2), "@10.0.0.2 failed");
  check_form("dsn url=bob:", colons, "@db:5432 x");
  std::string spaced = spaced_password(password_of(in, "!$%*+-._~()[]{}<>,; "));
  check_form("connect bob:", spaced, "@127.0.0.1 failed");
  check_form("//bob:", spaced, "@[::1]:5432/app");
  check_form("postgres://bob:", url_password(spaced), "@db/app");
  // Quoted, with a scheme or without.
  if (spaced.find(' ') != std::string::npos) {
    check_form("connect bob:'", spaced, "'@127.0.0.1 failed");
    check_form("postgres://bob:\"", spaced, "\"@db/app");
  }
  // An unquoted value over blanks and '&' up to its last word that reads as a piece of a password
  // (here a digit at its end); a query's next pair stays.
  std::string words = password_of(in, "!$%*+-._~/?#@& ") + "9";
  if (words[0] == '#') words[0] = 'Z';  // a comment on the line below a key
  check_form("password=", words, "\nuser: bob");
  check_form("API_KEY=", words, " user=bob");
  if (std::string q = password_of(in, "!$%*+-._~/?#@"); q.size() >= 3) {
    const std::string text = "https://h/x?a=1&password=" + q + "&b=2";
    std::optional<std::string> out = tarvik::secrets::masked_secrets(text);
    if (q != "***" && !tarvik::secrets::missing_value(q) && (!out || *out != "https://h/x?a=1&password=***&b=2"))
      std::abort();
  }
  // A value after a line break of any kind, at the key's column or indented, under ':' and '='.
  std::string line = password_of(in, "!$%*+-._~/?@");
  for (const char* brk : {"\v", "\f", "\x1c", "\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xa9", "\n", "\r\n"}) {
    check_form(std::string("api_key:") + brk, line, std::string(brk) + "user: bob");
    check_form(std::string("db:") + brk + "  token:" + brk + "    ", line, std::string(brk) + "  user: bob");
    check_form(std::string("api_key:") + brk, words, std::string(brk) + "user: bob");
    check_form(std::string("password=") + brk, line, std::string(brk) + "user: bob");
    check_form(std::string("password") + brk + "=", line, std::string(brk) + "user: bob");
  }
  check_form("password=\v", line, "\vuser: bob");
  std::string value = password_of(in, "!$%*+-._~/?#:@");
  check_form("Driver={PG};Server=db;UID=bob;PWD=", value, ";Database=app");
  check_form("wifi password: ", value, "\nnext line");
  check_form("Authorization: Bearer ", value, "\r\nHost: h");
  check_form("Authorization: Bearer\t", value, "\r\nHost: h");
  check_form("Authorization: Bearer\r\n  ", value, "\r\nHost: h");
  check_form("Cookie: theme=dark; sid=", value, "\r\nHost: h");
  // An unquoted value holding quotes, brackets, commas, ';', '=' and ':' (not opening with a quote):
  // masked to the end of its run without blanks, on any side of the structure around it.
  const std::string run = "Z" + password_of(in, "!$%*+-._~/?#:@'\"()[]{},;<>=");
  for (const auto& [before, after] : {std::pair{"login failed password=", ""}, std::pair{"password=", " user=bob"},
                                      std::pair{"password: ", ""}, std::pair{"Authorization: Bearer ", "\r\nHost: h"},
                                      std::pair{"f(api_key=", ", x=1)"}, std::pair{"['password=", "', 'y']"}})
    check_form(before, run, after);
  check_form("Set-Cookie: sid=", value, "; Path=/; HttpOnly\r\n");
  check_form("API_KEY=", value, "&x=1");
  check_form("db:\n  password:\n    ", value, "\n  user: bob");
  std::string word = password_of(in, "");
  check_form("postgres://bob:", url_password(word + "://" + url), "@db/app");
  // Blanks in it, as a whole text or a quoted string that is "user:password@host": no blank, digit
  // or ':' first, no ':' nor '*' in it, every word after a blank a piece of a password (a digit at
  // its end); no quote in a quoted one.
  const std::string spaced_whole = [&] {
    std::string p = "Z" + password_of(in, "!$%+-._~()[]{}<>,;'\" ");
    std::string out;
    for (std::size_t i = 0; i < p.size(); ++i) {
      if (p[i] == ' ' && i > 0 && p[i - 1] != ' ') out += '9';
      out += p[i];
    }
    return out + "9";
  }();
  check_form("bob:", spaced_whole, "@db.example.com");
  std::string unquoted = spaced_whole;
  for (char& ch : unquoted)
    if (is_quote(ch)) ch = 'Z';
  check_form("connect('bob:", unquoted, "@db.example.com')");
  check_form("{\"dsn\": \"//bob:", unquoted, "@db:5432/app\"}");
  // A URL's user alone (a token given as one), masked from the scheme's ':'; so is a password
  // without a scheme that opens with "//" (no ':', path, query, fragment or quote after it).
  std::string user = password_of(in, "_-");
  if (user.size() >= 6) check_form("git clone https://", user + "9a", "@github.com/org/repo");
  check_form("connect bob://", password_of(in, "!$%*+-._~()[]{}<>,;@="), "@db.example.com now");
  // Hosts with ports, e-mail addresses, a mention of a handle: nothing to mask.
  if (in.size() < 9) return;
  std::string port, safe;
  for (char c : in.substr(0, 8)) port += static_cast<char>('0' + static_cast<unsigned char>(c) % 10);
  // Letters that spell no secret name.
  static constexpr std::string_view kLetters = "abhilmuvxyzABHILMUVXYZ";
  for (char c : in.substr(8, 24)) {
    auto u = static_cast<unsigned char>(c);
    safe += is_digit(c) || c == '.' || c == '-' ? c : kLetters[u % kLetters.size()];
  }
  if (port.empty() || safe.empty()) return;
  check_kept("https://api.example.com:" + port + "/users?email=" + safe + "@example.com");
  check_kept("Cannot reach http://192.168.4.153:" + port + "/media/list; mail " + safe + "@example.com");
  check_kept("{\"url\": \"http://h:" + port + "/x\", \"email\": \"" + safe + "@b.org\"}");
  check_kept("https://mastodon.example:" + port + "/@" + safe + "/statuses/1");
  check_kept("http://" + safe + ":" + port + " then " + safe + "@" + safe);
}

// Texts of the shapes the masking got wrong once, made from the input, and judged by what was made
// alone: every run of three letters or digits of a made password that the text around it does not
// hold is gone from the result; a made text that holds no secret comes out unchanged.
void check_made_shapes(std::string_view in) {
  if (in.size() < 4) return;
  std::size_t next = 0;
  auto pick = [&](std::size_t n) { return static_cast<unsigned char>(in[next++ % in.size()]) % n; };
  auto word = [&](std::string_view letters, std::size_t most) {
    std::string w;
    for (std::size_t n = 1 + pick(most); n > 0; --n) w += letters[pick(letters.size())];
    return w;
  };
  static constexpr std::string_view kAlnum = "abcdhkXYZ0123456789";
  static constexpr std::string_view kDigits = "0123456789";
  auto gone = [](const std::string& before, const std::string& password, const std::string& after) {
    const std::string text = before + password + after;
    const std::string out = tarvik::secrets::masked_secrets(text).value_or(text);
    for (std::size_t i = 0; i < password.size();) {
      std::size_t e = i;
      while (e < password.size() && std::isalnum(static_cast<unsigned char>(password[e]))) ++e;
      for (std::size_t k = i; e - i >= 3 && k + 3 <= e; ++k) {
        const std::string piece = password.substr(k, 3);
        if ((before + after).find(piece) == std::string::npos && out.find(piece) != std::string::npos) {
          std::fprintf(stderr, "shown: %s\n  -> %s\n", text.c_str(), out.c_str());
          std::abort();
        }
      }
      i = e + 1;
    }
  };
  struct Shell {
    const char* before;
    const char* after;
  };
  // Digits, a closing mark, blanks and one to three words before an '@'.
  static constexpr Shell kDigitShells[] = {
      {"bob:", "@db"},           {"connect bob:", "@10.0.0.2 failed"}, {"DATABASE_URL=bob:", "@db"},
      {"connect SA:", "@db failed"}, {"connect u:", "@db failed"},      {"connect db:", "@db failed"},
      {"dsn bob:", "@db:5432 x"},  {"line\nbob:", "@db\nend"},          {"postgresql://bob:", "@db/app"},
      {"{\"dsn\": \"bob:", "@db\"}"}};
  static constexpr std::string_view kMarks = ":,;.)>|";
  static constexpr std::string_view kBlanks[] = {" ", "\t", "  "};
  std::string digits_first = word(kDigits, 4) + kMarks[pick(kMarks.size())];
  for (std::size_t n = 1 + pick(3); n > 0; --n) digits_first += std::string(kBlanks[pick(3)]) + word(kAlnum, 8);
  digits_first += kDigits[pick(10)];
  const Shell& d = kDigitShells[pick(std::size(kDigitShells))];
  gone(d.before, digits_first, d.after);
  // A password holding '@', a blank and "x:" (a piece with a path or a port before the blank).
  static constexpr Shell kAtShells[] = {{"postgresql://bob:", "@db/app"}, {"bob:", "@db"},
                                        {"connect bob:", "@10.0.0.2 failed"}, {"{\"url\": \"mysql://root:", "@h:3306/x\"}"},
                                        {"x bob:", "@h2/db"}, {"dsn bob:", "@db:5432 x"}};
  std::string at_blank = word(kAlnum, 6) + "@" + word(kAlnum, 5);
  if (const unsigned k = pick(3); k == 1) at_blank += "/" + word(kAlnum, 4);
  else if (k == 2) at_blank += ":" + word(kDigits, 5);
  at_blank += std::string(" ") + "abcdXYZ"[pick(7)] + word(kAlnum, 4) + ":" + word(kAlnum, 6);
  const Shell& a = kAtShells[pick(std::size(kAtShells))];
  gone(a.before, at_blank, a.after);
  // Digits and words after a scheme's user before a host with a port or a path.
  std::string scheme_digits = word(kDigits, 4);
  if (pick(2)) scheme_digits += kMarks[pick(kMarks.size())];
  for (std::size_t n = 1 + pick(3); n > 0; --n) scheme_digits += " " + word(kAlnum, 6);
  gone("postgresql://bob:", scheme_digits, pick(2) ? "@db/app" : "@db:5432 now");
  // No secret: a key, digits, a blank and an address; a URL's port, words of digits and marks and an
  // address; an address after a time, a host and port or an IPv6 address.
  static constexpr std::string_view kKeys[] = {
      "port", "Port", "PORT", "ports", "id", "ids", "user_id", "udp", "tcp", "mode", "ticket", "job", "build",
      "status", "rc", "wp", "Throttle", "heading", "mavlink", "drone", "sitl", "h1", "GPS", "PR", "pin", "bob",
      "user", "errno", "gps1", "a"};
  static constexpr std::string_view kHosts[] = {"db", "base", "drone", "example.com", "10.0.0.2", "github.com", "sitl"};
  static constexpr std::string_view kSeps[] = {" ", "\t", "  "};
  const std::string address = word("abcdopsgilt", 6) + word(kDigits, 2) + "@" + std::string(kHosts[pick(std::size(kHosts))]);
  check_kept(std::string(kKeys[pick(std::size(kKeys))]) + ":" + word(kDigits, 6) + std::string(kSeps[pick(3)]) + address);
  static constexpr std::string_view kUrls[] = {"udp://:", "tcp://sitl:", "tcp://drone:", "http://db:", "udp://0.0.0.0:"};
  std::string url_words = std::string(kUrls[pick(std::size(kUrls))]) + word(kDigits, 5);
  for (std::size_t n = 1 + pick(3); n > 0; --n)  // "12:00:01", "4.5.1", "3"
    url_words += " " + word(kDigits, 2) + (pick(2) ? ":" + word(kDigits, 2) : "." + word(kDigits, 2) + ".1");
  check_kept(url_words + " " + address);
  static constexpr std::string_view kLeads[] = {"12:34:56", "at 12:34", "2024-05-01T10:00:01Z", "db.local:5432",
                                                "localhost:5432", "[fe80::1]:5432", "fe80::1:5432", "10.0.0.2:14550"};
  check_kept(std::string(kLeads[pick(std::size(kLeads))]) + " " + address);
}

struct Row {
  const char* in;
  const char* out;  // nullptr: unchanged
};

// The rows of the journals' tests.
void check_rows() {
  static constexpr Row kRows[] = {
      {"postgresql://bob:p@ss#word@db:5432/app", "postgresql://bob:***@db:5432/app"},
      {"postgresql://bob:p@ss?word@db:5432/app", "postgresql://bob:***@db:5432/app"},
      {"postgresql://bob:p@ss/word@db:5432/app", "postgresql://bob:***@db:5432/app"},
      {"postgresql://bob:p@ss<word@db:5432/app", "postgresql://bob:***@db:5432/app"},
      {"postgresql://bob:p@ss>word@db:5432/app", "postgresql://bob:***@db:5432/app"},
      {"postgresql://bob:p@ss word@db:5432/app", "postgresql://bob:***@db:5432/app"},
      {"postgresql://bob:Xy@7>k9@db:5432/app", "postgresql://bob:***@db:5432/app"},
      {"cannot reach postgres://bob:pw@db/app; mail dba@example.com",
       "cannot reach postgres://bob:***@db/app; mail dba@example.com"},
      {"postgres://bob:pw@db/app failed, ask @ops on slack", "postgres://bob:***@db/app failed, ask @ops on slack"},
      {"redis://:pw@cache:6379/0 and smtp user ops@example.com", "redis://:***@cache:6379/0 and smtp user ops@example.com"},
      {"postgres://bob:p@ss w0rd@db/app; mail dba@example.com", "postgres://bob:***@db/app; mail dba@example.com"},
      {"postgres://bob:p@ss my word@db/app", "postgres://bob:***@ss my word@db/app"},
      {"mysql://root:s3cr@t pass phrase@127.0.0.1:3306/x", "mysql://root:***@t pass phrase@127.0.0.1:3306/x"},
      {"postgresql://bob:ab@cd @ef@db:5432/app", "postgresql://bob:***@db:5432/app"},
      {"postgresql://bob:PjD@zj!2  @cNv@db:5432/app", "postgresql://bob:***@db:5432/app"},
      {"postgres://bob:pw@db failed for alice@example.com", "postgres://bob:***@db failed for alice@example.com"},
      {"amqp://guest:guest@rabbitmq unreachable from worker@node1", "amqp://guest:***@rabbitmq unreachable from worker@node1"},
      {"postgres://bob:pw@db and ops@example.com", "postgres://bob:***@db and ops@example.com"},
      {"password: !!str hunter2X", "password: ***"},
      {"privateKey: hunter2X", "privateKey: ***"},
      {"access_key=hunter2X", "access_key=***"},
      {"password=hun;ter2X", "password=***"},
      {"password=Bearer next", "password=***"},
      {"token: Bearer eyJhbGciOiJIUzI1NiJ9.payload.sig", "token: ***"},
      {"api_key: Bearer X9kQ", "api_key: ***"},
      {"password: Basic QWxhZGRpbjpvcGVu", "password: ***"},
      {"password=Bearer", "password=***"},
      {"Proxy-Authorization: Basic QWxhZGRpbjpvcGVu", "Proxy-Authorization: Basic ***"},
      {"password_max: hunter2X", "password_max: ***"},
      {"token_count: hunter2X", "token_count: ***"},
      {"db_password_policy: hunter2X", "db_password_policy: ***"},
      {"password_max: 64", nullptr},
      {"api_keys=4711", "api_keys=***"},
      {"passwords=4711", "passwords=***"},
      {"secrets: 1250 loaded", nullptr},
      {"password=password next", "password=***"},
      {"Drone password-tester: battery 80%", "Drone password-tester: ***"},
      {"secretary: Alice", nullptr},
      {"token_count: 42", nullptr},
      {"tokens=42", nullptr},
      {"passwords: 3 stored", nullptr},
      {"postgres://bob:pw@db failed, ask @ops on slack", "postgres://bob:***@db failed, ask @ops on slack"},
      {"postgres://bob:ab://cd@db/app", "postgres://bob:***@db/app"},
      {"https://ghp_abc123secret@github.com/org/repo", "https:***@github.com/org/repo"},
      {"Authorization: Bearer\tTOKEN", "Authorization: Bearer\t***"},
      {"password:\n  hunter2\nuser: bob", "password:\n  ***\nuser: bob"},
      {"https://api.example.com:443/users?email=bob@example.com", nullptr},
      {"Cannot reach http://192.168.4.153:8080/media/list; mail support@example.com", nullptr},
      {"{\"url\": \"http://h:80/x\", \"email\": \"a@b.org\"}", nullptr},
      {"https://mastodon.example:443/@bob/statuses/1", nullptr},
      {"PWD=/home/user OLDPWD=/tmp", "PWD=*** OLDPWD=/tmp"},
      {"WARNING:root:bob@example.com bounced", "WARNING:***@example.com bounced"},
      {"Contact:admin@example.com", "Contact:***@example.com"},
      {"max_tokens=100", nullptr},
      {"tokenizer: bert", nullptr},
      {"invalid token: unexpected EOF", "invalid token: ***"},
      {"SF_Plane_time data: {'token': 7, 'plane_id': 1}", nullptr},
      {"REPORT_STATS {aux_token : 0, time_token : 4294967295, x : 0}", nullptr},
      {"GET /x?token=12345 HTTP/1.1", "GET /x?token=***"},
      {"authtoken: 2abcDEF123ghi", "authtoken: ***"},
      {"authtoken=a1 accesstoken=a2 apitoken=a3 GITHUBTOKEN=a4 IDTOKEN=a5", "authtoken=*** accesstoken=*** apitoken=*** GITHUBTOKEN=*** IDTOKEN=***"},
      {"dbpwd=a1 wpapsk=a2 sentrydsn=a3 tokens=a4", "dbpwd=*** wpapsk=*** sentrydsn=*** tokens=***"},
      {"num_tokens=5 maxTokens=7 OLDPWD=/tmp", nullptr},
      {"postgres://bob:123/abc@db/app", "postgres://bob:***@db/app"},
      {"postgres://bob:2024#Secret@db:5432/app", "postgres://bob:***@db:5432/app"},
      {"postgres://bob:8080?x@db/app", "postgres://bob:***@db/app"},
      {"postgres://bob:1234 5678@db/app", "postgres://bob:***@db/app"},
      {"postgres://bob:pa'ss@db/app", "postgres://bob:***@db/app"},
      {"postgres://bob:pa\"ss@db/app", "postgres://bob:***@db/app"},
      {"bob:hunter2X@[::1]", "bob:***@[::1]"},
      {"//bob:hunter2X@[fe80::1%eth0]:5432", "//bob:***@[fe80::1%eth0]:5432"},
      {"redis://:'hunter2X'@cache:6379/0", "redis://:***@cache:6379/0"},
      {"postgres://bob:it's'hunter2X@db/app", "postgres://bob:***@db/app"},
      {"bob:'hunter2X'@db:5432", "bob:***@db:5432"},
      {"'postgres://bob:pw@db','x@y'", "'postgres://bob:***@y'"},
      {"user:p@ss hunter2X@127.0.0.1", "user:***@127.0.0.1"},
      {"see [::1]:8080 and a@b", nullptr},
      {"Contact:admin@example.com cc ops@example.com", "Contact:***@example.com"},
      {"token: 42, aux_token: 7, time_token: 3", nullptr},
      {"password:\n  hunter2X", "password:\n  ***"},
      {"token:\r\n  hunter2X", "token:\r\n  ***"},
      {"api_key:\t\n\thunter2X", "api_key:\t\n\t***"},
      {"Cannot reach http://192.168.4.153:8080: connection refused; contact support@example.com", nullptr},
      {"see http://localhost:8080, or mail admin@example.com", nullptr},
      {"[docs](http://localhost:8080) mail admin@example.com", nullptr},
      {"<http://localhost:8080> mail admin@example.com", nullptr},
      {"proxy http://proxy.corp:3128. Contact it@corp.com", nullptr},
      {"GET http://api.local:5000; user bob@example.com", nullptr},
      {"{\"token\":\"SuperSecretWord\"}", "{\"token\":\"***\"}"},
      {"{\"token\": \"abcdefghij\"}", "{\"token\": \"***\"}"},
      {"token: 'abcdefghij'", "token: '***'"},
      {"token: hunter", "token: ***"},
      {"Admin:Secret@db.example.com", "Admin:***@db.example.com"},
      {"Contact:hunter2@db.example.com", "Contact:***@db.example.com"},
      {"Admin:Hunter2@db.example.com", "Admin:***@db.example.com"},
      {"PWD=/s3cret", "PWD=***"},
      {"Server=db;PWD=/s3cret", "Server=db;PWD=***"},
      {"$db = ['password' => 'hunter2', 'host' => 'db'];", "$db = ['password' => '***', 'host' => 'db'];"},
      {"bob:hun ter2X@db", "bob:***@db"},
      {"bob:hu(nt)er2X@[::1]:5432", "bob:***@[::1]:5432"},
      {"bob:a;b,c@db/app", "bob:***@db/app"},
      {"bob:<x>{y}[z]@10.0.0.1", "bob:***@10.0.0.1"},
      {"//bob:a;b,c@db:5432/app", "//bob:***@db:5432/app"},
      {"//bob:hu(nt)er 2X@[fe80::1%eth0]:5432/app", "//bob:***@[fe80::1%eth0]:5432/app"},
      {"url=bob:a b c;d@db:5432 x", "url=bob:***@db:5432 x"},
      {"postgres://bob:a b;c@db/app", "postgres://bob:***@db/app"},
      {"time 12:30,ops@example.com", nullptr},
      {"[fe80::1]:22,bob@host", nullptr},
      {"status:ok, contact ops@example.com", "status:***@example.com"},
      {"Note:please contact admin@example.com", "Note:***@example.com"},
      {"password=hun ter2X", "password=***"},
      {"password=hunter&2X", "password=***"},
      {"?a=1&password=x&b=2", "?a=1&password=***&b=2"},
      {"10.0.0.1?password=hun ter2X&b=2", "10.0.0.1?password=***&b=2"},
      {"password=hun ter2X user=bob", "password=*** user=bob"},
      {"password: hun ter 2X\nuser: bob", "password: ***\nuser: bob"},
      {"password_len=8 token_count=12", nullptr},
      {"[('user', 'bob'), ('password', 'hunter2X')]", "[('user', 'bob'), ('password', '***')]"},
      {"{b'password': b'hunter2X'}", "{b'password': b'***'}"},
      {"{'token_count': 3}", nullptr},
      {"bob:Qx7(cd:e@db", "bob:***@db"},
      {"bob::Qx7(cd@db", "bob:***@db"},
      {"passwords: 3 tries", nullptr},
      {"api_key:\vhunter2X", "api_key:\v***"},
      {"token:\x1c  hunter2X", "token:\x1c  ***"},
      {"api_key:\xc2\x85hunter2X", "api_key:\xc2\x85***"},
      {"api_key:\xe2\x80\xa8hunter2X", "api_key:\xe2\x80\xa8***"},
      {"password:\nhunter2X", "password:\n***"},
      {"password:\vuser: bob", nullptr},
      {"-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEA\n-----END RSA PRIVATE KEY-----",
       "-----BEGIN RSA PRIVATE KEY-----\n***\n-----END RSA PRIVATE KEY-----"},
      {"-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIU\n-----END CERTIFICATE-----", nullptr},
      {"-----BEGIN PGP PRIVATE KEY BLOCK-----\nlQOYBF0abc\n-----END PGP PRIVATE KEY BLOCK-----",
       "-----BEGIN PGP PRIVATE KEY BLOCK-----\n***\n-----END PGP PRIVATE KEY BLOCK-----"},
      {"---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----\nP2/56wAAAi4A\n---- END SSH2 ENCRYPTED PRIVATE KEY ----",
       "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----\n***\n---- END SSH2 ENCRYPTED PRIVATE KEY ----"},
  };
  for (const Row& r : kRows) {
    std::optional<std::string> out = tarvik::secrets::masked_secrets(r.in);
    if (r.out ? (!out || *out != r.out) : out.has_value()) {
      std::fprintf(stderr, "row: %s\n  -> %s\n", r.in, out ? out->c_str() : "(unchanged)");
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool rows_checked = (check_rows(), true);
  (void)rows_checked;
  std::string in(reinterpret_cast<const char*>(data), size);
  std::optional<std::string> out = tarvik::secrets::masked_secrets(in);
  (void)settled(out ? *out : in);
  check_connection_forms(in);
  check_made_shapes(in);
  // The input as wide text: masked in its own byte order, its first unit kept; a password placed
  // in a wide setting is gone from it, in every width and order, with or without a byte order
  // mark, with a character above U+00FF, or cut one byte short.
  if (std::optional<std::string> u = tarvik::secrets::masked_utf16(in)) {
    if (in.size() >= 2 && u->compare(0, 2, in, 0, 2) != 0) std::abort();
  }
  (void)tarvik::secrets::masked_hex(in);
  // The input as a text that shows values by their repr: its escapes read, never cut into.
  if (std::optional<std::string> r = tarvik::secrets::masked_repr_secrets(in))
    if (r->find(tarvik::secrets::kRedacted) == std::string::npos) std::abort();
  // The input as a bytearray, and as the payload of a frame whose length byte may lie.
  (void)tarvik::secrets::masked_bytearray_repr(in);
  if (size > 0) (void)tarvik::secrets::masked_bytearray_repr(std::string("\xfe", 1) + in);
  if (std::string p = password_of(in, ""); p.size() >= 3) {
    struct Form {
      const char* mark;
      std::size_t mark_size;
      int width;
      bool little, wide_char, cut;
    };
    static constexpr Form kForms[] = {
        {"\xFF\xFE", 2, 2, true, false, false}, {"", 0, 2, true, false, true},  {"", 0, 2, false, true, false},
        {"", 0, 2, true, true, true},           {"", 0, 4, true, false, false}, {"\x00\x00\xFE\xFF", 4, 4, false, false, true},
    };
    auto encode = [](const std::u32string& text, const Form& f) {
      std::string out;
      for (char32_t c : text)
        for (int k = 0; k < f.width; ++k) out += static_cast<char>((c >> (8 * (f.little ? k : f.width - 1 - k))) & 0xFF);
      return out;
    };
    std::u32string password(p.begin(), p.end());
    for (const Form& f : kForms) {
      std::u32string text = std::u32string(f.wide_char ? U"\u20ac " : U"") + U"password=" + password + U" next";
      std::string bytes = std::string(f.mark, f.mark_size) + encode(text, f);
      if (f.cut) bytes.pop_back();
      std::optional<std::string> u = tarvik::secrets::masked_utf16(bytes);
      // Looked for after its '=': the password may also be a piece of the key or of " next".
      if (!u || u->find(encode(U"=" + password, f)) != std::string::npos) std::abort();
    }
    // Wide text among other bytes: after one binary byte, and followed by more one-byte text.
    for (bool little : {true, false}) {
      const Form f{"", 0, 2, little, false, false};
      const std::string wide = encode(U"password=" + password + U" next", f);
      for (const std::string& bytes : {std::string("\x01", 1) + wide, wide + std::string(3 * wide.size(), 'x')}) {
        std::optional<std::string> u = tarvik::secrets::masked_utf16(bytes);
        if (!u || u->find(encode(U"=" + password, f)) != std::string::npos) std::abort();
      }
    }
  }
  if (size > 2) {
    // The first bytes as a password, the rest as an error text.
    std::size_t n = data[0] % 8 + 1;
    if (n < size) {
      std::string password = in.substr(1, n);
      std::string redacted = tarvik::secrets::redact_password(in.substr(1 + n), password);
      (void)redacted;
    }
  }
  return 0;
}
