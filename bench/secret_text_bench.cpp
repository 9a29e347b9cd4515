// Masking speed: tarvik::secrets::masked_secrets over 1 MiB and 2 MiB of each kind of text (log
// lines, texts made of what begins or continues a secret, random texts), best of five, the two
// sizes in turn. Prints the time of each and fails (exit 1) unless twice the text costs at most
// three times the time (plus 5 ms) for every kind: linear, also for texts made of the characters
// that begin or continue a secret.
//   secret_text_bench [MiB]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>

#include "tarvik/core/secret_text.hpp"

namespace {

std::string repeated(std::string_view unit, std::size_t size) {
  std::string s;
  s.reserve(size + unit.size());
  while (s.size() < size) s += unit;
  s.resize(size);
  return s;
}

// Random characters of an alphabet (a fixed seed: the same text every run).
std::string random_text(std::string_view alphabet, std::size_t size) {
  std::mt19937 gen(1);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string s(size, ' ');
  for (char& c : s) c = alphabet[pick(gen)];
  return s;
}

struct Kind {
  const char* name;
  std::string (*make)(std::size_t size);
};

const Kind kKinds[] = {
    {"log lines, a few secrets",
     [](std::size_t n) {
       return repeated("2026-12-15 10:00:01 INFO link up at 192.168.4.1:8889, battery 87%, token: 42\n"
                       "connect postgres://bob:hunter2X@db/app user=bob password=hun ter2X\n",
                       n);
     }},
    {"@ : = and brackets", [](std::size_t n) { return repeated("@:=[]{}()<>,;@a:b=c@[::1]", n); }},
    {"brackets before one @", [](std::size_t n) { return repeated("b:(x),[y]{z}<w>;", n) + "@db"; }},
    {"user:pw words @", [](std::size_t n) { return repeated("u:p a b c@d ", n); }},
    {"value over blanks", [](std::size_t n) { return "password=" + repeated("a1 ", n); }},
    {"values and &", [](std::size_t n) { return repeated("password=a&b ", n); }},
    {"keys inside a value", [](std::size_t n) { return repeated("password:x ", n); }},
    {"@ and brackets in one password", [](std::size_t n) { return "b:" + repeated("a@b,{c}", n) + "@db"; }},
    {"quoted passwords with blanks", [](std::size_t n) { return repeated("b:'x y'@d ", n); }},
    {"keys and line breaks", [](std::size_t n) { return repeated("api_key:\v", n); }},
    {"keys then a long line", [](std::size_t n) { return repeated("password:\n", n / 2) + repeated("x", n / 2); }},
    {"pairs of a secret name", [](std::size_t n) { return repeated("('password', '(", n); }},
    {"passwords cut before a ':'", [](std::size_t n) { return repeated("b:x(c:d@h,", n); }},
    {"quoted pairs before one @", [](std::size_t n) { return repeated("'a:b \"c:d ", n) + "e:f@db"; }},
    {"pairs before one @", [](std::size_t n) { return repeated("k:Zq ", n) + "e:f@db"; }},
    {"user:pw words with blanks @", [](std::size_t n) { return repeated("bob:Zq a\"b lh:x@db ", n); }},
    {"keys and '=' over line breaks", [](std::size_t n) { return repeated("password\n=\n", n); }},
    // Texts that once cost the square of their size (a URL's port read to the end of a text
    // without blanks, users of one run read again per '@', a password read back per quote...).
    {"rtsp URLs joined by commas",
     [](std::size_t n) {
       std::string s;
       for (int i = 0; s.size() < n; ++i)
         (s += i ? "," : "") += "rtsp://10.0." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + ":554/live";
       return s;
     }},
    {"port then slash", [](std::size_t n) { return repeated("x://h:1/", n); }},
    {"word holding @ after a blank", [](std::size_t n) { return repeated("x://b:p@w x@", n); }},
    {"keys before CR", [](std::size_t n) { return repeated("password:\r", n); }},
    {"quotes in one password", [](std::size_t n) { return "x://b:" + repeated("'", n) + "@h"; }},
    {"quoted pairs holding @", [](std::size_t n) { return repeated("'a':'@'", n); }},
    {"quote and @", [](std::size_t n) { return repeated("'@", n); }},
    {"IPv6 hosts after user:pw", [](std::size_t n) { return repeated("b:p@[::1", n); }},
    {"words with blanks and @", [](std::size_t n) { return "b:p@" + repeated("x y@", n); }},
    {"user:pw@ words with blanks", [](std::size_t n) { return repeated("u:p@a b@", n); }},
    {"user:pw@ and commas", [](std::size_t n) { return repeated("b:a@,", n); }},
    {"host:port runs before one @", [](std::size_t n) { return repeated("h:1,", n) + "x@db"; }},
    {"IPv6 groups before one @", [](std::size_t n) { return repeated("fe80::", n) + "x@db"; }},
    {"URLs inside words before one @", [](std::size_t n) { return repeated("1x://", n) + "@db"; }},
    {"byte-string secret names", [](std::size_t n) { return repeated("[b'token', 1", n); }},
    {"words and pairs before @", [](std::size_t n) { return repeated("b:x1 y2 c:d@h ", n); }},
    {"quotes and : in one password", [](std::size_t n) { return "b:" + repeated("x'y:", n) + "@db"; }},
    {"one quoted password of blanks", [](std::size_t n) { return "b:'" + repeated("a ", n) + "'@d"; }},
    {"a value then a pair", [](std::size_t n) { return repeated("password=x a:b ", n); }},
    {"keys inside a value's run", [](std::size_t n) { return repeated("password=a,password=b;", n); }},
    {"empty value then a key", [](std::size_t n) { return repeated("password=;token:x", n); }},
    {"keys in calls", [](std::size_t n) { return repeated("f(password=x), ", n); }},
    // Random texts: masking reads some of them several times over (a masked part joins others).
    {"random printable",
     [](std::size_t n) {
       std::string printable;
       for (char c = ' '; c <= '~'; ++c) printable += c;
       return random_text(printable, n);
     }},
    {"random letters, blanks, : @", [](std::size_t n) { return random_text("abcdefghijKLMNOP      ::@@", n); }},
    {"random with = , ; ( ) quotes",
     [](std::size_t n) { return random_text("abcdefghXYZ0123     ::@@==,,;()'\"", n); }},
    {"random hex, : @ . ,", [](std::size_t n) { return random_text("0123456789abcdef:@ .,", n); }},
};

double best_time(const std::string& text) {
  double best = 1e9;
  for (int k = 0; k < 5; ++k) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto masked = tarvik::secrets::masked_secrets(text);
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (masked && masked->empty()) std::abort();  // keep the call
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? static_cast<std::size_t>(std::atoi(argv[1])) : 1;
  const std::size_t size = std::max<std::size_t>(mib, 1) << 20;
  bool linear = true;
  std::printf("%-32s %12s %12s %8s\n", "text", "1x (ms)", "2x (ms)", "ratio");
  for (const Kind& kind : kKinds) {
    const std::string small = kind.make(size), large = kind.make(2 * size);
    double t1 = 1e9, t2 = 1e9;
    for (int round = 0; round < 2; ++round) {
      t1 = std::min(t1, best_time(small));
      t2 = std::min(t2, best_time(large));
    }
    const bool ok = t2 <= 3 * t1 + 0.005;
    linear = linear && ok;
    std::printf("%-32s %12.1f %12.1f %7.1fx%s\n", kind.name, t1 * 1e3, t2 * 1e3, t2 / t1, ok ? "" : "  MISSED");
  }
  std::printf("twice the text within three times the time: %s\n", linear ? "met" : "MISSED");
  return linear ? 0 : 1;
}
