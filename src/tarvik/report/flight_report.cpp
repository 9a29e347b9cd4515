#include "tarvik/report/flight_report.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <map>
#include <tuple>

#include "tarvik/core/json_read.hpp"
#include "tarvik/core/json_writer.hpp"
#include "tarvik/core/types.hpp"
#include "tarvik/core/utf8.hpp"
#include "tarvik/logging/journal/journal_file.hpp"
#include "tarvik/logging/journal/local_time.hpp"
#include "tarvik/core/secret_text.hpp"

namespace tarvik::logging::report {

namespace {

// Past this many bytes only a text's head is masked and kept: the page shows 200 characters of
// a text, so one long text (hundreds of MB on one journal line) costs no second copy and no pass
// of the masker that Ctrl-C cannot end.
constexpr std::size_t kMaskedHead = 1 << 20;

std::string masked(std::string_view text) {
  if (text.size() > kMaskedHead) text = text.substr(0, utf8_head(text, kMaskedHead));
  std::optional<std::string> m = secrets::masked_secrets(text);
  return m ? std::move(*m) : std::string(text);
}

void append_num(std::string& out, double v, int decimals = 1) {
  if (!std::isfinite(v)) v = 0;
  char buf[48];
  // Values no drone reaches (a store takes any real) stay short: 1.5e+12.
  int n = std::fabs(v) >= 1e9 ? std::snprintf(buf, sizeof buf, "%.3g", v) : std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  // "-0.0" reads oddly on a page
  if (n > 0 && buf[0] == '-' && std::strspn(buf + 1, "0.") == static_cast<std::size_t>(n - 1)) {
    out.append(buf + 1, static_cast<std::size_t>(n - 1));
    return;
  }
  out.append(buf, static_cast<std::size_t>(n));
}

std::string num(double v, int decimals = 1) {
  std::string s;
  append_num(s, v, decimals);
  return s;
}

// A short span as the note says it: "2.5 s", "30 ms" under 0.05 s, "less than 1 ms".
std::string span_text(double s) {
  if (s >= 0.05) return num(s) + " s";
  if (s >= 0.0005) return num(s * 1000.0, 0) + " ms";
  return "less than 1 ms";
}

// "12:03.4" or "1:02:03" for seconds since the flight's start; "unknown" past a century or
// for NaN. Rounded to the tenth shown, with the carry: 59.97 s is "1:00.0".
std::string clock_text(double s) {
  if (std::isnan(s) || s > 3.2e9) return "unknown";
  if (s < 0) s = 0;
  char buf[64];
  const long long tenths = std::llround(s * 10);
  if (tenths < 36000) {
    std::snprintf(buf, sizeof buf, "%lld:%02lld.%lld", tenths / 600, tenths / 10 % 60, tenths % 10);
  } else {
    const long long whole = std::llround(s);
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60, whole % 60);
  }
  return buf;
}

// A text of the page's table or hover texts: at most kShownChars characters (whole UTF-8
// sequences), the rest as "...". Masked before it is cut, so no half secret escapes the masker.
constexpr std::size_t kShownChars = 200;

std::string shown(std::string_view text) {
  std::size_t chars = 0, i = 0, cut = 0;
  for (; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == kShownChars - 3) cut = i;
    if (++chars > kShownChars) break;
  }
  if (chars <= kShownChars) return std::string(text);
  return std::string(text.substr(0, cut)) + "...";
}

// ---- masked JSON of parameters -----------------------------------------------------------------

constexpr int kParamsDepth = 64;
// The page shows kShownChars characters of a parameters text: past this many bytes (four a
// character at most) the text holds more than that, and the rest is left unmade.
constexpr std::size_t kParamsBytes = 4 * (kShownChars + 1);

struct ParamsOut {
  std::string text;
  const json::Poll& poll;
  bool full() const { return text.size() > kParamsBytes; }
};

// A JSON string of the text (masked already), made only as far as the page needs: a cut at a
// character's start escapes as the start of the whole text does.
void append_capped_string(ParamsOut& out, std::string_view text) {
  const std::size_t room = (out.text.size() < kParamsBytes ? kParamsBytes - out.text.size() : 0) + 8;
  json::append_string(out.text, text.substr(0, utf8_head(text, room)));
}

void append_masked_value(ParamsOut& out, const Value& v, int depth) {
  if (depth > kParamsDepth) {
    out.text += "\"...\"";
    return;
  }
  if (v.is_str()) {
    append_capped_string(out, masked(v.as_str()));
  } else if (v.is_map()) {
    out.text += '{';
    bool first = true;
    for (const auto& [k, item] : v.as_map()) {
      if (out.full()) return;  // cut by the page: the rest is never shown
      if (out.poll) out.poll();
      if (!first) out.text += ", ";
      first = false;
      const std::string key = masked(json::key_text(k));
      append_capped_string(out, key);
      out.text += ": ";
      if (is_secret_name(key) && !item.is_none() &&
          !(about_secret(key) && (item.is_number() || (item.is_str() && plain_about(key, item.as_str())))))
        json::append_string(out.text, kRedacted);
      else
        append_masked_value(out, item, depth + 1);
    }
    out.text += '}';
  } else if (v.is_list()) {
    out.text += '[';
    bool first = true;
    for (const Value& item : v.as_list()) {
      if (out.full()) return;
      if (out.poll) out.poll();
      if (!first) out.text += ", ";
      first = false;
      append_masked_value(out, item, depth + 1);
    }
    out.text += ']';
  } else if (v.is_bytes()) {
    out.text += "\"<bytes>\"";
  } else {
    try {
      json::append_value(out.text, v, json::kCompact);
    } catch (const std::exception&) {
      out.text += "null";
    }
  }
}

// ---- decimation for drawing ---------------------------------------------------------------------

struct Pt {
  double x, y;
};

// Per column of the time axis, the first, lowest, highest and last point: the line keeps its
// extremes and its shape at a few points a pixel.
std::vector<Pt> min_max(const std::vector<Pt>& pts, double x0, double x1, int columns) {
  if (pts.size() <= static_cast<std::size_t>(columns) * 4) return pts;
  std::vector<Pt> out;
  out.reserve(static_cast<std::size_t>(columns) * 4);
  const double span = x1 > x0 ? x1 - x0 : 1;
  std::size_t i = 0;
  while (i < pts.size()) {
    const long col = static_cast<long>((pts[i].x - x0) / span * columns);
    std::size_t lo = i, hi = i, j = i;
    while (j < pts.size() && static_cast<long>((pts[j].x - x0) / span * columns) == col) {
      if (pts[j].y < pts[lo].y) lo = j;
      if (pts[j].y > pts[hi].y) hi = j;
      ++j;
    }
    std::size_t keep[4] = {i, std::min(lo, hi), std::max(lo, hi), j - 1};
    for (int k = 0; k < 4; ++k)
      if (k == 0 || keep[k] != keep[k - 1]) out.push_back(pts[keep[k]]);
    i = j;
  }
  return out;
}

// A path from above: a point is kept once it lies `step` away from the last kept one.
std::vector<Pt> thinned(const std::vector<Pt>& pts, double step) {
  if (pts.size() <= 2) return pts;
  std::vector<Pt> out{pts.front()};
  for (std::size_t i = 1; i + 1 < pts.size(); ++i) {
    const Pt& last = out.back();
    if (std::fabs(pts[i].x - last.x) >= step || std::fabs(pts[i].y - last.y) >= step) out.push_back(pts[i]);
  }
  out.push_back(pts.back());
  return out;
}

// ---- charts --------------------------------------------------------------------------------------

struct Box {
  double left = 64, top = 16, width = 0, height = 0;  // the plot area inside the SVG
};

// Round tick steps (1, 2, 5 × 10^n) covering [lo, hi].
std::vector<double> ticks(double lo, double hi, int want) {
  std::vector<double> out;
  if (!(hi > lo) || !std::isfinite(lo) || !std::isfinite(hi)) return {lo};
  const double raw = (hi - lo) / want;
  const double mag = std::pow(10.0, std::floor(std::log10(raw)));
  double step = mag;
  for (double m : {1.0, 2.0, 5.0, 10.0})
    if (m * mag >= raw) {
      step = m * mag;
      break;
    }
  for (double v = std::ceil(lo / step) * step; v <= hi + step * 1e-9 && out.size() < 50; v += step) out.push_back(v);
  return out;
}

void widen(double& lo, double& hi, double least) {
  if (!std::isfinite(lo) || !std::isfinite(hi)) lo = 0, hi = least;
  if (hi - lo < least) {
    const double mid = (lo + hi) / 2;
    lo = mid - least / 2;
    hi = mid + least / 2;
  }
}

struct Scale {
  double lo, hi, a, b;  // value lo..hi onto pixel a..b
  double operator()(double v) const { return a + (v - lo) / (hi - lo) * (b - a); }
};

void open_svg(std::string& out, const char* id, double w, double h, const char* label) {
  out += "<svg id=\"";
  out += id;
  out += "\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 ";
  append_num(out, w, 0);
  out += ' ';
  append_num(out, h, 0);
  out += "\" width=\"";
  append_num(out, w, 0);
  out += "\" height=\"";
  append_num(out, h, 0);
  out += "\" role=\"img\" aria-label=\"";
  out += label;
  out += "\">\n";
}

void plot_area(std::string& out, const Box& b) {
  out += "<rect class=\"plot-area\" x=\"";
  append_num(out, b.left);
  out += "\" y=\"";
  append_num(out, b.top);
  out += "\" width=\"";
  append_num(out, b.width);
  out += "\" height=\"";
  append_num(out, b.height);
  out += "\"/>\n";
}

void axes(std::string& out, const Box& b, const Scale& sx, const Scale& sy, const std::string& x_label,
          const std::string& y_label, double x_div = 1) {
  // Ticks at round steps of the unit the labels are in (minutes: 1, 2, 5, 10, ...), so every
  // label names the time it stands at.
  for (double u : ticks(sx.lo / x_div, sx.hi / x_div, 8)) {
    const double px = sx(u * x_div);
    out += "<line class=\"grid\" x1=\"" + num(px) + "\" y1=\"" + num(b.top) + "\" x2=\"" + num(px) + "\" y2=\"" +
           num(b.top + b.height) + "\"/><text class=\"tick\" x=\"" + num(px) + "\" y=\"" + num(b.top + b.height + 14) +
           "\" text-anchor=\"middle\">" + num(u, std::fabs(sx.hi - sx.lo) / x_div < 5 ? 1 : 0) + "</text>\n";
  }
  for (double v : ticks(sy.lo, sy.hi, 5)) {
    const double py = sy(v);
    out += "<line class=\"grid\" x1=\"" + num(b.left) + "\" y1=\"" + num(py) + "\" x2=\"" + num(b.left + b.width) +
           "\" y2=\"" + num(py) + "\"/><text class=\"tick\" x=\"" + num(b.left - 6) + "\" y=\"" + num(py + 4) +
           "\" text-anchor=\"end\">" + num(v, std::fabs(sy.hi - sy.lo) < 5 ? 1 : 0) + "</text>\n";
  }
  out += "<text class=\"axis-label\" x=\"" + num(b.left + b.width / 2) + "\" y=\"" + num(b.top + b.height + 32) +
         "\" text-anchor=\"middle\">" + x_label + "</text>\n";
  out += "<text class=\"axis-label\" transform=\"translate(14 " + num(b.top + b.height / 2) +
         ") rotate(-90)\" text-anchor=\"middle\">" + y_label + "</text>\n";
}

// The colour of drone k on a fleet page: a palette, then hues a golden angle apart (each drone
// its own colour however many there are), a darker and a lighter shade in turn.
std::string drone_colour(int k) {
  static const char* const kPalette[] = {"#1f6fb4", "#d2691e", "#2a9d3a", "#8e44ad", "#c62828", "#00838f", "#b8860b", "#5d4037"};
  constexpr int kNamed = sizeof kPalette / sizeof kPalette[0];
  if (k < 0) return "#888";
  if (k < kNamed) return kPalette[k];
  const int n = k - kNamed;
  const double hue = std::fmod(20.0 + n * 137.50776405003785, 360.0) / 60.0;
  const double light = n % 2 ? 0.55 : 0.38, chroma = (1 - std::fabs(2 * light - 1)) * 0.75;
  const double x = chroma * (1 - std::fabs(std::fmod(hue, 2.0) - 1));
  double rgb[3] = {0, 0, 0};
  const int sector = static_cast<int>(hue);
  const int big[] = {0, 1, 1, 2, 2, 0}, mid[] = {1, 0, 2, 1, 0, 2};
  rgb[big[sector]] = chroma;
  rgb[mid[sector]] = x;
  char out[8];
  auto byte = [&](double c) { return static_cast<unsigned>(std::lround((c + light - chroma / 2) * 255)); };
  std::snprintf(out, sizeof out, "#%02x%02x%02x", byte(rgb[0]), byte(rgb[1]), byte(rgb[2]));
  return out;
}

void polyline(std::string& out, const char* cls, const std::vector<Pt>& pts, const Scale& sx, const Scale& sy,
              const std::string& colour = {}, int drone = -1) {
  if (pts.empty()) return;
  out += "<polyline class=\"";
  out += cls;
  out += '"';
  if (!colour.empty()) {
    out += " data-drone=\"" + std::to_string(drone) + "\" style=\"stroke:";
    out += colour;
    out += '"';
  }
  out += " points=\"";
  bool first = true;
  for (const Pt& p : pts) {
    if (!first) out += ' ';
    first = false;
    append_num(out, sx(p.x));
    out += ',';
    append_num(out, sy(p.y));
  }
  if (pts.size() == 1) {  // a lone point still shows
    out += ' ';
    append_num(out, sx(pts[0].x) + 0.5);
    out += ',';
    append_num(out, sy(pts[0].y));
  }
  out += "\"/>\n";
}

// Whether the step from sample a to the next one, b, is one of the flight (a line joins them, the
// distance counts it): no gap, and no stamp that goes back (a clock set back).
bool joined(const Sample& a, const Sample& b) { return a.drone == b.drone && b.t >= a.t && b.t - a.t <= kGapSeconds; }

// Runs of samples of one drone without a gap or a step back in time, as index ranges [begin, end)
// (check() puts a fleet's samples drone by drone, each drone's in the order written).
std::vector<std::pair<std::size_t, std::size_t>> runs(const std::vector<Sample>& s) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::size_t begin = 0;
  for (std::size_t i = 1; i <= s.size(); ++i) {
    if (i == s.size() || !joined(s[i - 1], s[i])) {
      if (i > begin) out.emplace_back(begin, i);
      begin = i;
    }
  }
  return out;
}

constexpr double kChartWidth = 900;
// The page builder asks its poll (Ctrl-C) at least once this many samples.
constexpr std::size_t kPollEvery = 65536;
// The command table lists every command up to kTableAll; past that the first and last
// kTableEnds and at most kTableFailed failed ones.
constexpr std::size_t kTableAll = 1000, kTableEnds = 250, kTableFailed = 1000;
constexpr int kColumns = 860;

bool fleet(const Flight& f) { return f.drones.size() > 1; }

std::string drone_text(const Flight& f, int k) {
  if (k < 0 || static_cast<std::size_t>(k) >= f.drones.size()) return "no drone named";
  return drone_label(f.drones[static_cast<std::size_t>(k)]);
}

std::string command_title(const Flight& f, const Command& c, double t0) {
  std::string t;
  if (fleet(f)) {
    append_escaped(t, shown(masked(drone_text(f, c.drone))));
    t += ": ";
  }
  append_escaped(t, shown(masked(c.name)));
  t += " at " + clock_text(c.t - t0) + ": ";
  append_escaped(t, shown(masked(c.result)));
  if (c.duration_ms) t += " (" + num(*c.duration_ms, 0) + " ms)";
  return t;
}

void time_chart(std::string& out, const Flight& f, double t0, double t1, const char* id, const char* label,
                const std::string& y_label, double (*value)(const Sample&), bool commands_and_heights,
                const json::Poll& poll) {
  Box b;
  b.width = kChartWidth - b.left - 16;
  b.height = 220;
  double lo = INFINITY, hi = -INFINITY;
  for (const Sample& s : f.samples) lo = std::min(lo, value(s)), hi = std::max(hi, value(s));
  if (commands_and_heights)
    for (const Command& c : f.commands)
      if (c.commanded_height) lo = std::min(lo, *c.commanded_height), hi = std::max(hi, *c.commanded_height);
  if (!std::isfinite(lo)) lo = 0, hi = 100;
  lo = std::min(lo, 0.0);
  widen(lo, hi, 10);
  hi += (hi - lo) * 0.05;
  const double span = t1 - t0;
  const double div = span > 600 ? 60 : 1;
  const std::string x_label = span > 600 ? "time (min)" : "time (s)";
  Scale sx{0, span > 0 ? span : 1, b.left, b.left + b.width};
  Scale sy{lo, hi, b.top + b.height, b.top};
  open_svg(out, id, kChartWidth, b.top + b.height + 44, label);
  plot_area(out, b);
  axes(out, b, sx, sy, x_label, y_label, div);
  for (auto [begin, end] : runs(f.samples)) {
    if (poll) poll();
    std::vector<Pt> pts;
    pts.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
      if (poll && (i - begin) % kPollEvery == kPollEvery - 1) poll();
      pts.push_back({f.samples[i].t - t0, value(f.samples[i])});
    }
    const int d = f.samples[begin].drone;
    polyline(out, "series", min_max(pts, 0, sx.hi, kColumns), sx, sy, fleet(f) ? drone_colour(d) : std::string(), d);
  }
  if (commands_and_heights) {
    // The commanded height holds from its command until the next one of its drone.
    // Each drone's steps in one pass over the commands (linear in the number of drones).
    const std::size_t drone_count = fleet(f) ? f.drones.size() : 1;
    std::vector<std::vector<Pt>> steps_of(drone_count);
    for (const Command& c : f.commands) {
      if (!c.commanded_height) continue;
      const int d = fleet(f) ? c.drone : 0;
      if (d < 0 || static_cast<std::size_t>(d) >= drone_count) continue;
      std::vector<Pt>& steps = steps_of[static_cast<std::size_t>(d)];
      const double t = std::clamp(c.t - t0, 0.0, sx.hi);
      if (!steps.empty()) steps.push_back({t, steps.back().y});
      steps.push_back({t, *c.commanded_height});
    }
    for (int d = 0; d < static_cast<int>(drone_count); ++d) {
      std::vector<Pt>& steps = steps_of[static_cast<std::size_t>(d)];
      if (!steps.empty()) {
        steps.push_back({sx.hi, steps.back().y});
        polyline(out, "commanded", min_max(steps, 0, sx.hi, kColumns), sx, sy, fleet(f) ? drone_colour(d) : std::string(), d);
      }
    }
    // Stick frames: a band over each stretch of them, with their count; stretches a pixel apart
    // or less make one band (at most one a pixel column, however many stretches a long flight has).
    const std::vector<double>& mf = f.manual_frames;
    auto column_of = [&](double t) { return std::floor(sx(std::clamp(t - t0, 0.0, sx.hi))); };
    for (std::size_t i = 0; i < mf.size();) {
      std::size_t j = i + 1;
      while (j < mf.size() && (mf[j] - mf[j - 1] <= kManualGapSeconds || column_of(mf[j]) <= column_of(mf[j - 1]) + 1)) ++j;
      const double x0 = sx(std::clamp(mf[i] - t0, 0.0, sx.hi)), x1 = sx(std::clamp(mf[j - 1] - t0, 0.0, sx.hi));
      out += "<g class=\"manual\"><title>manual control: " + std::to_string(j - i) + " frame(s) from " +
             clock_text(mf[i] - t0) + " to " + clock_text(mf[j - 1] - t0) + "</title><rect x=\"" + num(x0) + "\" y=\"" +
             num(b.top + b.height - 10) + "\" width=\"" + num(std::max(x1 - x0, 2.0)) + "\" height=\"10\"/></g>\n";
      i = j;
    }
    // A marker a command; past kColumns commands, one marker a pixel column, saying how many it
    // stands for and red when one of them failed (an hour at 20 Hz stays a few hundred markers).
    const std::vector<Command>& cs = f.commands;
    const bool grouped = cs.size() > static_cast<std::size_t>(kColumns);
    if (poll) poll();
    for (std::size_t i = 0; i < cs.size();) {
      const double px = sx(std::clamp(cs[i].t - t0, 0.0, sx.hi));
      const double column = std::floor(px);
      std::size_t j = i + 1;
      const Command* first_failed = cs[i].failed ? &cs[i] : nullptr;
      while (grouped && j < cs.size() && std::floor(sx(std::clamp(cs[j].t - t0, 0.0, sx.hi))) == column) {
        if (!first_failed && cs[j].failed) first_failed = &cs[j];
        ++j;
      }
      std::string title;
      if (j - i == 1) {
        title = command_title(f, cs[i], t0);
      } else {
        std::size_t failed = 0;
        for (std::size_t k = i; k < j; ++k) failed += cs[k].failed;
        title = std::to_string(j - i) + " commands from " + clock_text(cs[i].t - t0) + " to " +
                clock_text(cs[j - 1].t - t0) + ", " + std::to_string(failed) + " failed";
        if (first_failed) title += "; the first failed: " + command_title(f, *first_failed, t0);
      }
      out += "<g class=\"marker";
      if (first_failed) out += " failed";
      out += '"';
      // On a fleet page a marker is drawn in its drone's colour (a failed one keeps its red line).
      if (fleet(f) && j - i == 1) out += " data-drone=\"" + std::to_string(cs[i].drone) + "\"";
      out += "><title>" + title + "</title><line x1=\"" + num(px) + "\" y1=\"" + num(b.top) + "\" x2=\"" + num(px) +
             "\" y2=\"" + num(b.top + b.height) + "\"/><circle cx=\"" + num(px) + "\" cy=\"" + num(b.top + 5) + "\" r=\"4\"";
      if (fleet(f) && j - i == 1) out += std::string(" style=\"fill:") + drone_colour(cs[i].drone) + "\"";
      out += "/></g>\n";
      i = j;
    }
  }
  out += "</svg>\n";
}

void path_chart(std::string& out, const Flight& f, const json::Poll& poll) {
  double x0 = INFINITY, x1 = -INFINITY, y0 = INFINITY, y1 = -INFINITY;
  for (const Sample& s : f.samples) x0 = std::min(x0, s.x), x1 = std::max(x1, s.x), y0 = std::min(y0, s.y), y1 = std::max(y1, s.y);
  widen(x0, x1, 20);
  widen(y0, y1, 20);
  // One scale for both axes: the path keeps its shape.
  const double side = 520;
  const double range = std::max(x1 - x0, y1 - y0) * 1.08;
  const double cx = (x0 + x1) / 2, cy = (y0 + y1) / 2;
  Box b;
  b.width = side;
  b.height = side;
  Scale sx{cx - range / 2, cx + range / 2, b.left, b.left + b.width};
  Scale sy{cy - range / 2, cy + range / 2, b.top + b.height, b.top};  // y grows upwards
  open_svg(out, "path", b.left + b.width + 16, b.top + b.height + 44, "Path seen from above");
  plot_area(out, b);
  axes(out, b, sx, sy, "x (cm)", "y (cm)");
  const double step = range / side * 0.75;  // under a pixel
  for (auto [begin, end] : runs(f.samples)) {
    if (poll) poll();
    std::vector<Pt> pts;
    pts.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
      if (poll && (i - begin) % kPollEvery == kPollEvery - 1) poll();
      pts.push_back({f.samples[i].x, f.samples[i].y});
    }
    pts = thinned(pts, step);
    if (pts.size() > 6000) {  // a path that wanders everywhere: every k-th point
      std::vector<Pt> fewer;
      const std::size_t k = pts.size() / 6000 + 1;
      for (std::size_t i = 0; i < pts.size(); i += k) fewer.push_back(pts[i]);
      fewer.push_back(pts.back());
      pts.swap(fewer);
    }
    const int d = f.samples[begin].drone;
    polyline(out, "track", pts, sx, sy, fleet(f) ? drone_colour(d) : std::string(), d);
  }
  if (fleet(f)) {
    // Each drone's start and end, in its colour (its samples are together, in time order).
    for (std::size_t i = 0; i < f.samples.size();) {
      std::size_t j = i;
      while (j < f.samples.size() && f.samples[j].drone == f.samples[i].drone) ++j;
      const Sample& s = f.samples[i];
      const Sample& e = f.samples[j - 1];
      const std::string who = drone_text(f, s.drone);
      std::string name;
      append_escaped(name, masked(who));
      const std::string colour = drone_colour(s.drone);
      out += "<circle class=\"start\" cx=\"" + num(sx(s.x)) + "\" cy=\"" + num(sy(s.y)) + "\" r=\"7\" style=\"fill:" +
             colour + "\"><title>" + name + ": start</title></circle>\n";
      out += "<rect class=\"end\" x=\"" + num(sx(e.x) - 6) + "\" y=\"" + num(sy(e.y) - 6) +
             "\" width=\"12\" height=\"12\" style=\"fill:" + colour + "\"><title>" + name + ": end</title></rect>\n";
      i = j;
    }
  } else if (!f.samples.empty()) {
    const Sample& s = f.samples.front();
    const Sample& e = f.samples.back();
    out += "<circle id=\"start\" cx=\"" + num(sx(s.x)) + "\" cy=\"" + num(sy(s.y)) +
           "\" r=\"7\"><title>start</title></circle>\n";
    out += "<rect id=\"end\" x=\"" + num(sx(e.x) - 6) + "\" y=\"" + num(sy(e.y) - 6) +
           "\" width=\"12\" height=\"12\"><title>end</title></rect>\n";
  }
  out += "</svg>\n";
}

const char kStyle[] = R"(<style>
body{font-family:system-ui,sans-serif;margin:24px;color:#222;max-width:960px}
h1{font-size:1.5em;margin:0 0 4px}h2{font-size:1.15em;margin:28px 0 8px}
.meta{color:#555;margin:0 0 12px}.notes{background:#fff4e0;border:1px solid #e0a040;padding:8px 12px;margin:12px 0}
.notes li{margin:2px 0}dl.figures{display:grid;grid-template-columns:max-content auto;gap:2px 16px;margin:8px 0}
dl.figures dt{color:#555}dl.figures dd{margin:0}
svg{display:block;max-width:100%;height:auto;font-size:11px}
.plot-area{fill:#fafafa;stroke:#999}.grid{stroke:#e4e4e4}.tick{fill:#555}.axis-label{fill:#333;font-size:12px}
.series,.track,.commanded{fill:none;stroke-linejoin:round}.series{stroke:#1f6fb4;stroke-width:1.5}
.track{stroke:#1f6fb4;stroke-width:2}.commanded{stroke:#d2691e;stroke-width:1.5;stroke-dasharray:6 4}
#battery .series{stroke:#2a9d3a}#start{fill:#2a9d3a}#end{fill:#c62828}
.marker line{stroke:#888;stroke-dasharray:2 3}.marker circle{fill:#888}.marker.failed line{stroke:#c62828}
.marker.failed circle{fill:#c62828}.manual rect{fill:#7b5ea7;fill-opacity:.45}.legend span{margin-right:16px}.key{display:inline-block;width:18px;height:3px;vertical-align:middle;margin-right:4px}
table{border-collapse:collapse;width:100%;font-size:13px}th,td{border-bottom:1px solid #ddd;padding:4px 6px;text-align:left;vertical-align:top}
td.params{font-family:monospace;word-break:break-all}tr.failed td{background:#fdecea}tr.failed td.result{color:#c62828;font-weight:600}
tr.left-out td{color:#555;font-style:italic}
</style>
)";

}  // namespace

void append_escaped(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default:
          if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f) out += "\xEF\xBF\xBD";
          else out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // One whole UTF-8 sequence, or U+FFFD for the byte.
    std::size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
    if (n && i + n <= text.size() && json::valid_utf8(text.substr(i, n))) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
}

std::string result_name(long long code) {
  switch (code) {
#define TARVIK_REPORT_RESULT(NAME, VALUE) \
  case VALUE: return #NAME;
    TARVIK_COMMANDRESULT(TARVIK_REPORT_RESULT)
#undef TARVIK_REPORT_RESULT
    default: return "code " + std::to_string(code);
  }
}

std::string params_text(const Value& params, const json::Poll& poll) {
  ParamsOut out{{}, poll};
  if (poll) poll();
  append_masked_value(out, params, 0);
  return std::move(out.text);
}

std::optional<double> real_number(const Value& v, std::size_t* unreadable) {
  if (!v.is_number() || v.is_bool()) return std::nullopt;
  if (v.kind() == Value::Kind::BigInt) {
    try {
      return v.as_float();
    } catch (const OverflowError&) {  // past the double range: dropped, counted
      if (unreadable) ++*unreadable;
      return std::nullopt;
    }
  }
  return v.as_float();
}

std::optional<double> commanded_height(std::string_view name, const Value& params, std::size_t* unreadable) {
  auto number = [&](const char* key) -> std::optional<double> {
    if (!params.is_map()) return std::nullopt;
    const Value* v = params.as_map().find(Value(std::string(key)));
    if (!v) return std::nullopt;
    const std::optional<double> d = real_number(*v, unreadable);
    return d && std::isfinite(*d) ? d : std::nullopt;
  };
  if (name == "land" || name == "emergency_stop") return 0.0;
  if (name.find("takeoff") != std::string_view::npos) {
    if (auto h = number("height")) return h;
    if (auto h = number("height_cm")) return h;
    if (auto h = number("altitude")) return h;
    return std::nullopt;
  }
  if (name.find("fly_to") != std::string_view::npos || name.find("go_to") != std::string_view::npos)
    return number("z");
  return std::nullopt;
}

void check(Flight& f, const json::Poll& poll) {
  std::erase_if(f.commands, [&](const Command& c) {
    if (c.name != kManualFrame) return false;
    if (std::isfinite(c.t)) f.manual_frames.push_back(c.t);
    return true;
  });
  std::sort(f.manual_frames.begin(), f.manual_frames.end());
  if (f.samples.empty() && f.commands.empty() && f.manual_frames.empty())
    throw ReportError("the session holds no telemetry and no commands: nothing to draw");
  std::size_t bad = 0;
  std::erase_if(f.samples, [&](const Sample& s) {
    const bool drop = !(std::isfinite(s.t) && std::isfinite(s.x) && std::isfinite(s.y) && std::isfinite(s.z) &&
                        std::isfinite(s.altitude) && std::isfinite(s.battery));
    bad += drop;
    return drop;
  });
  if (bad) f.notes.push_back(std::to_string(bad) + " telemetry sample(s) with a value that is not a number were left out.");
  std::erase_if(f.commands, [](const Command& c) { return !std::isfinite(c.t); });
  // A fleet's samples drone by drone, each drone's in the order written (a stamp that goes back,
  // a clock set back, is the flight's next sample all the same: noted below, never sorted in).
  std::stable_sort(f.samples.begin(), f.samples.end(), [](const Sample& a, const Sample& b) { return a.drone < b.drone; });
  std::stable_sort(f.commands.begin(), f.commands.end(), [](const Command& a, const Command& b) { return a.t < b.t; });
  if (f.samples.empty()) f.notes.push_back("No telemetry: the path, height and battery cannot be drawn.");
  // The flight's start: its drones' first samples as written (a stamp set back mid-flight, even
  // before 1970, moves no note's place).
  double t0 = INFINITY;
  for (std::size_t i = 0; i < f.samples.size(); ++i)
    if (i == 0 || f.samples[i].drone != f.samples[i - 1].drone) t0 = std::min(t0, f.samples[i].t);
  if (!std::isfinite(t0)) t0 = 0;
  std::size_t gaps = 0, jumps = 0, back = 0;
  for (std::size_t i = 1; i < f.samples.size(); ++i) {
    if (poll && i % kPollEvery == 0) poll();
    const Sample& a = f.samples[i - 1];
    const Sample& b = f.samples[i];
    if (a.drone != b.drone) continue;
    auto who = [&] { return fleet(f) ? drone_text(f, b.drone) + ": " : std::string(); };
    if (b.t - a.t > kGapSeconds && ++gaps <= 5)
      f.notes.push_back(who() + "Telemetry gap of " + num(b.t - a.t) + " s at " + clock_text(a.t - t0) + ": the lines break there.");
    if (b.t < a.t && a.part == b.part && ++back <= 5)
      f.notes.push_back(who() + "Telemetry time went back " + span_text(a.t - b.t) + " at " + clock_text(a.t - t0) +
                        " (the clock was set back): the lines break there, and that step is left out of the distance.");
    if (std::fabs(b.battery - a.battery) >= kBatteryJump && ++jumps <= 5)
      f.notes.push_back(who() + "Battery jumped from " + num(a.battery, 0) + " % to " + num(b.battery, 0) + " % at " +
                        clock_text(b.t - t0) + ".");
  }
  if (f.commands.size() > kTableAll)
    f.notes.push_back(std::to_string(f.commands.size()) + " commands: the table lists the first and last " +
                      std::to_string(kTableEnds) + " and the failed ones (up to " + std::to_string(kTableFailed) +
                      "); the height chart shows one marker a pixel column. The figures count every command.");
  if (gaps > 5) f.notes.push_back(std::to_string(gaps - 5) + " more telemetry gap(s).");
  if (back > 5) f.notes.push_back(std::to_string(back - 5) + " more step(s) back in telemetry time.");
  if (f.unreadable_values)
    f.notes.push_back(std::to_string(f.unreadable_values) + " value(s) that could not be read (a number past the range of a real) were left out.");
  if (jumps > 5) f.notes.push_back(std::to_string(jumps - 5) + " more battery jump(s).");
}

std::string render_html(const Flight& f, const json::Poll& poll) {
  std::string out;
  out.reserve(256 * 1024 + f.commands.size() * 256);
  double t0 = INFINITY, t1 = -INFINITY;
  for (const Sample& s : f.samples) t0 = std::min(t0, s.t), t1 = std::max(t1, s.t);
  for (const Command& c : f.commands) t0 = std::min(t0, c.t), t1 = std::max(t1, c.t);
  for (double t : f.manual_frames) t0 = std::min(t0, t), t1 = std::max(t1, t);
  if (!std::isfinite(t0)) t0 = t1 = 0;
  if (t1 - t0 < 1) t1 = t0 + 1;

  out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  out += "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">\n";
  out += "<title>Flight report ";
  append_escaped(out, masked(f.session_id));
  out += "</title>\n";
  out += kStyle;
  out += "</head>\n<body>\n<h1>Flight report</h1>\n<p class=\"meta\">Session <span id=\"session\">";
  append_escaped(out, masked(f.session_id));
  out += "</span>";
  if (fleet(f)) out += " · <span id=\"drone-count\">" + std::to_string(f.drones.size()) + "</span> drones";
  else if (f.drone_id) out += " · drone " + std::to_string(*f.drone_id);
  out += " · from a ";
  append_escaped(out, f.source);
  if (!f.started_text.empty()) {
    out += "<br>Started ";
    append_escaped(out, f.started_text);
    if (!f.ended_text.empty()) {
      out += ", ended ";
      append_escaped(out, f.ended_text);
    }
  }
  out += "</p>\n";
  if (!f.notes.empty() || !f.fleet_note.empty()) {
    out += "<div class=\"notes\" id=\"notes\"><strong>Notes</strong><ul>\n";
    for (std::size_t i = f.fleet_note.empty() ? 1 : 0; i <= f.notes.size(); ++i) {
      const std::string& n = i == 0 ? f.fleet_note : f.notes[i - 1];
      out += "<li>";
      append_escaped(out, masked(n));
      out += "</li>\n";
    }
    out += "</ul></div>\n";
  }

  // Figures over every sample.
  out += "<dl class=\"figures\" id=\"figures\">\n";
  out += "<dt>Duration</dt><dd>" + clock_text(t1 - t0) + "</dd>\n";
  out += "<dt>Telemetry samples</dt><dd id=\"sample-count\">" + std::to_string(f.samples.size()) + "</dd>\n";
  out += "<dt>Commands</dt><dd id=\"command-count\">" + std::to_string(f.commands.size()) + "</dd>\n";
  if (!f.manual_frames.empty())
    out += "<dt>Manual control</dt><dd id=\"manual-count\">" + std::to_string(f.manual_frames.size()) + " frame(s)</dd>\n";
  // The figures of each drone (its samples are together, in time order).
  for (std::size_t from = 0; from < f.samples.size();) {
    if (poll) poll();
    std::size_t to = from;
    while (to < f.samples.size() && f.samples[to].drone == f.samples[from].drone) ++to;
    double top = -INFINITY, distance = 0, low_battery = INFINITY;
    for (std::size_t i = from; i < to; ++i) {
      if (poll && (i - from) % kPollEvery == kPollEvery - 1) poll();
      const Sample& s = f.samples[i];
      top = std::max(top, s.altitude);
      low_battery = std::min(low_battery, s.battery);
      if (i > from && joined(f.samples[i - 1], s))
        distance += std::hypot(s.x - f.samples[i - 1].x, s.y - f.samples[i - 1].y, s.z - f.samples[i - 1].z);
    }
    std::string who;
    if (fleet(f)) {
      who = " <span class=\"key\" style=\"background:" + std::string(drone_colour(f.samples[from].drone)) + "\"></span>";
      append_escaped(who, masked(drone_text(f, f.samples[from].drone)));
    }
    out += "<dt>Highest (time of flight)" + who + "</dt><dd>" + num(top) + " cm</dd>\n";
    out += "<dt>Distance flown" + who + "</dt><dd>" + num(distance) + " cm</dd>\n";
    out += "<dt>Battery" + who + "</dt><dd>" + num(f.samples[from].battery, 0) + " % → " + num(f.samples[to - 1].battery, 0) +
           " % (lowest " + num(low_battery, 0) + " %)</dd>\n";
    from = to;
  }
  std::size_t failed = 0;
  for (const Command& c : f.commands) failed += c.failed;
  out += "<dt>Failed commands</dt><dd id=\"failed-count\">" + std::to_string(failed) + "</dd>\n</dl>\n";

  std::string drones_legend;
  if (fleet(f)) {
    drones_legend = "<p class=\"legend drones\">";
    for (std::size_t k = 0; k < f.drones.size(); ++k) {
      drones_legend += "<span data-drone=\"" + std::to_string(k) + "\"><span class=\"key\" style=\"background:" +
                       std::string(drone_colour(static_cast<int>(k))) + "\"></span>";
      append_escaped(drones_legend, masked(drone_label(f.drones[k])));
      drones_legend += "</span>";
    }
    drones_legend += "</p>\n";
  }
  // The fleet's legend above each chart; the first is #drones.
  bool legend_named = false;
  auto legend = [&] {
    if (drones_legend.empty() || legend_named) return drones_legend;
    legend_named = true;
    return "<p id=\"drones\"" + drones_legend.substr(2);
  };
  if (!f.samples.empty()) {
    // On a fleet page the start and end marks take their drone's colour.
    const char* start_colour = fleet(f) ? "#888" : "#2a9d3a";
    const char* end_colour = fleet(f) ? "#888" : "#c62828";
    out += "<h2>Path seen from above</h2>\n" + legend() + "<p class=\"legend\"><span><span class=\"key\" style=\"background:" +
           start_colour + ";height:10px;width:10px;border-radius:5px\"></span>start</span><span><span class=\"key\" style=\"background:" +
           end_colour + ";height:10px;width:10px\"></span>end</span></p>\n";
    path_chart(out, f, poll);
  }
  out += "<h2>Height over time</h2>\n" + legend();
  if (fleet(f))  // each drone's colour: its time of flight solid, its commanded heights dashed
    out += "<p class=\"legend\"><span><span class=\"key\" style=\"background:#888\"></span>time of flight</span><span><span "
           "class=\"key\" style=\"background:repeating-linear-gradient(90deg,#888 0 6px,transparent 6px 10px)\"></span>"
           "commanded</span><span><span class=\"key\" style=\"background:#888;height:8px;width:8px;border-radius:4px\"></span>"
           "command (its drone's colour; a red line: failed)</span>";
  else
    out += "<p class=\"legend\"><span><span class=\"key\" style=\"background:#1f6fb4\"></span>time of flight</span><span><span class=\"key\" style=\"background:#d2691e\"></span>commanded</span><span><span class=\"key\" style=\"background:#888\"></span>command (red: failed)</span>";
  if (!f.manual_frames.empty()) out += "<span><span class=\"key\" style=\"background:#7b5ea7;height:8px\"></span>manual control</span>";
  out += "</p>\n";
  time_chart(out, f, t0, t1, "height", "Height over time", "height (cm)", [](const Sample& s) { return s.altitude; }, true, poll);
  if (!f.samples.empty()) {
    out += "<h2>Battery over time</h2>\n" + legend();
    time_chart(out, f, t0, t1, "battery", "Battery over time", "battery (%)", [](const Sample& s) { return s.battery; }, false, poll);
  }

  out += "<h2>Commands</h2>\n<table id=\"commands\">\n<thead><tr><th>#</th><th>time</th>";
  if (fleet(f)) out += "<th>drone</th>";
  out += "<th>command</th><th>parameters</th><th>result</th><th>duration</th></tr></thead>\n<tbody>\n";
  const std::string columns = fleet(f) ? "7" : "6";
  // Past kTableAll commands: the first and last kTableEnds and the failed ones (up to
  // kTableFailed); a row in place of each run left out names what it held.
  const std::size_t count = f.commands.size();
  const bool capped = count > kTableAll;
  std::size_t failed_rows = 0, n = 0;
  std::map<std::string, std::size_t> left_out;
  std::size_t left_out_count = 0;
  auto close_run = [&] {
    if (!left_out_count) return;
    out += "<tr class=\"left-out\"><td colspan=\"" + columns + "\">" + std::to_string(left_out_count) + " command(s) not listed:";
    bool first = true;
    std::size_t listed = 0;
    for (const auto& [name, k] : left_out) {
      out += first ? " " : ", ";
      first = false;
      append_escaped(out, shown(masked(name)));
      out += " \xC3\x97 " + std::to_string(k);  // ×
      listed += k;
    }
    if (listed < left_out_count) out += ", others \xC3\x97 " + std::to_string(left_out_count - listed);
    out += "</td></tr>\n";
    left_out.clear();
    left_out_count = 0;
  };
  for (const Command& c : f.commands) {
    if (poll && n % 1024 == 0) poll();
    ++n;
    if (capped && n > kTableEnds && n <= count - kTableEnds && !(c.failed && ++failed_rows <= kTableFailed)) {
      ++left_out_count;
      if (left_out.size() < 8 || left_out.count(c.name)) ++left_out[c.name];
      continue;
    }
    close_run();
    out += c.failed ? "<tr class=\"failed\">" : "<tr>";
    out += "<td>" + std::to_string(n) + "</td><td>" + clock_text(c.t - t0) + "</td>";
    if (fleet(f)) {
      out += "<td class=\"drone\"><span class=\"key\" style=\"background:" + std::string(drone_colour(c.drone)) + "\"></span>";
      append_escaped(out, shown(masked(drone_text(f, c.drone))));
      out += "</td>";
    }
    out += "<td class=\"name\">";
    append_escaped(out, shown(masked(c.name)));
    out += "</td><td class=\"params\">";
    append_escaped(out, shown(c.params));
    out += "</td><td class=\"result\">";
    if (c.failed) out += "✗ ";
    append_escaped(out, shown(masked(c.result)));
    out += "</td><td>";
    if (c.duration_ms) out += num(*c.duration_ms, 0) + " ms";
    out += "</td></tr>\n";
  }
  close_run();
  out += "</tbody></table>\n</body>\n</html>\n";
  return out;
}

// ---- journals --------------------------------------------------------------------------------------

std::optional<double> local_seconds(std::string_view iso) {
  std::optional<IsoTime> t = parse_iso(iso);
  if (!t) return std::nullopt;
  std::int64_t us = t->offset_us ? calendar_us(t->time) - *t->offset_us : local_to_utc_us(t->time);
  return static_cast<double>(us) / 1e6;
}

namespace {

const Value* member(const Value& v, const char* key) {
  if (!v.is_map()) return nullptr;
  return v.as_map().find(Value(std::string(key)));
}

std::optional<double> number_member(const Value& v, const char* key, std::size_t* unreadable = nullptr) {
  const Value* m = member(v, key);
  return m ? real_number(*m, unreadable) : std::nullopt;
}

// Splits a file into lines; calls each(line) for whole lines, and reports a last line without
// its line feed.
template <class Each>
bool each_line(std::string_view bytes, Each&& each) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t nl = bytes.find('\n', at);
    if (nl == std::string_view::npos) return true;  // the last line lacks its end
    each(bytes.substr(at, nl - at));
    at = nl + 1;
  }
  return false;
}

std::optional<Value> object_of(std::string_view line, const json::Poll& poll) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  if (line.empty()) return std::nullopt;
  try {
    Value v = json::parse_file(line, poll);
    if (v.is_map()) return v;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::string half_line_note(std::string_view name) {
  return "The last line of " + std::string(name) + " was half-written and was left out.";
}

// The result of a call-journal record as a name: an enumeration member's name, a text, or JSON.
std::string result_text(const Value& r, const json::Poll& poll) {
  if (const Value* v = member(r, "value"); v && v->is_str()) return v->as_str();
  if (r.kind() == Value::Kind::Int) {  // a CommandResult journalled as its value
    std::string name = result_name(r.as_int());
    if (!name.starts_with("code ")) return name;
  }
  if (r.is_str()) return r.as_str();
  if (r.is_none()) return "";
  return shown(params_text(r, poll));
}

}  // namespace

void JournalReader::add_message_file(std::string_view name, std::string_view bytes) {
  any_file = true;
  const bool half = each_line(bytes, [&](std::string_view line) {
    // Other messages need no parsing: a flight-data record names its type.
    if (line.find("report_flight_data") == std::string_view::npos && line.find("REPORT_FLIGHT_DATA") == std::string_view::npos)
      return;
    std::optional<Value> rec = object_of(line, poll);
    if (!rec) {
      ++skipped_lines;
      return;
    }
    const Value* type = member(*rec, "msg_type");
    const Value* id = member(*rec, "msg_id");
    const bool flight_data = (type && type->is_str() && type->as_str() == "MAVLink_report_flight_data_message") ||
                             (id && id->is_int() && !id->is_bool() && id->kind() == Value::Kind::Int && id->as_int() == 206);
    if (!flight_data) return;
    const Value* ts = member(*rec, "timestamp");
    const Value* data = member(*rec, "data");
    std::optional<double> t = ts && ts->is_str() ? local_seconds(ts->as_str()) : std::nullopt;
    if (!t || !data) {
      ++skipped_lines;
      return;
    }
    auto x = number_member(*data, "x"), y = number_member(*data, "y"), z = number_member(*data, "z");
    auto d = number_member(*data, "distance"), bat = number_member(*data, "battery_volumn");
    if (!x || !y || !z || !d || !bat) {
      ++skipped_lines;
      return;
    }
    flight.samples.push_back({*t, *x, *y, *z, *d, *bat});
    sample_drones.push_back(drone_of(*rec));
  });
  if (half) flight.notes.push_back(half_line_note(name));
}

void JournalReader::add_call_file(std::string_view name, std::string_view bytes) {
  any_file = true;
  const bool half = each_line(bytes, [&](std::string_view line) {
    std::optional<Value> rec = object_of(line, poll);
    if (!rec) {
      ++skipped_lines;
      return;
    }
    const Value* ts = member(*rec, "timestamp");
    const Value* method = member(*rec, "method");
    std::optional<double> t = ts && ts->is_str() ? local_seconds(ts->as_str()) : std::nullopt;
    if (!t || !method || !method->is_str()) {
      ++skipped_lines;
      return;
    }
    const std::string& m = method->as_str();
    // Queries are not commands: the page shows what was sent.
    if (m.starts_with("get_") || m.starts_with("is_") || m.starts_with("list_") || m == "manual_control_frame") return;
    Command c;
    c.t = *t;
    c.name = m;
    const Value* args = member(*rec, "args");
    c.params = args ? params_text(*args, poll) : "{}";
    if (args) c.commanded_height = commanded_height(m, *args, &flight.unreadable_values);
    const Value* success = member(*rec, "success");
    const Value* exc = member(*rec, "exception");
    const Value* result = member(*rec, "result");
    if (exc) {
      const Value* type = member(*exc, "type");
      const Value* message = member(*exc, "message");
      c.result = (type && type->is_str() ? type->as_str() : std::string("error")) +
                 (message && message->is_str() ? ": " + message->as_str() : std::string());
      c.failed = true;
    } else {
      c.result = result ? result_text(*result, poll) : "";
      if (c.result.empty()) c.result = success && success->is_bool() && !success->as_bool() ? "failed" : "done";
      // A CommandResult (a member, or its value) other than SUCCESS is a failure.
      const bool command_result =
          result && (member(*result, "_enum") || (result->kind() == Value::Kind::Int && !c.result.starts_with("code ") &&
                                                  c.result != result->int_text()));
      c.failed = (success && success->is_bool() && !success->as_bool()) || (command_result && c.result != "SUCCESS") ||
                 (result && result->is_bool() && !result->as_bool());
    }
    if (auto e = number_member(*rec, "elapsed_sec", &flight.unreadable_values)) c.duration_ms = *e * 1000.0;
    flight.commands.push_back(std::move(c));
    command_drones.push_back(drone_of(*rec));
  });
  if (half) flight.notes.push_back(half_line_note(name));
}

int JournalReader::drone_of(const Value& record) {
  const Value* id = member(record, "drone_id");
  const Value* address = member(record, "drone_address");
  // A record of the older layout names no drone at all (settle_older_layout()).
  if (!id && !address) return kOlderLayout;
  Drone d;
  if (id && id->kind() == Value::Kind::Int) d.id = id->as_int();
  if (address && address->is_str()) d.address = address->as_str();
  if (!d.id && d.address.empty()) return kNoDrone;
  // Told apart by the address where the record has one; a record without one (an older journal
  // line) is the drone of its id. Looked up by hash, so a journal of many drones reads in linear time.
  if (!d.address.empty()) {
    if (auto it = by_address_.find(d.address); it != by_address_.end()) return it->second;
    if (d.id) {
      if (auto it = unaddressed_.find(*d.id); it != unaddressed_.end()) {
        const int k = it->second;
        unaddressed_.erase(it);
        drones[static_cast<std::size_t>(k)].address = d.address;
        by_address_.emplace(d.address, k);
        return k;
      }
    }
  } else if (auto it = first_by_id_.find(*d.id); it != first_by_id_.end()) {
    return it->second;
  }
  const int k = static_cast<int>(drones.size());
  if (d.id) first_by_id_.try_emplace(*d.id, k);
  if (d.address.empty()) unaddressed_.emplace(*d.id, k);
  else by_address_.emplace(d.address, k);
  drones.push_back(std::move(d));
  return k;
}

std::string drone_label(const Drone& d) {
  std::string t;
  if (!d.id) {
    t = d.address.empty() ? std::string("unnamed drone") : "drone at " + d.address;
  } else {
    t = "drone " + std::to_string(*d.id);
    if (!d.address.empty()) t += " (" + d.address + ")";
  }
  return shown(masked(t));
}

std::string line_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char hex[12];
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
      ++i;
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    const std::size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
    if (n && i + n <= text.size() && json::valid_utf8(text.substr(i, n))) {
      // C1 control characters (U+0080 to U+009F) are escaped too.
      if (c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
        std::snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned char>(text[i + 1]));
        out += hex;
      } else {
        out.append(text.substr(i, n));
      }
      i += n;
    } else {
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
      ++i;
    }
  }
  return out;
}

void keep_drone(Flight& f, const std::string& which) {
  std::vector<Drone> all = f.drones;
  if (all.empty()) all.push_back(Drone{.id = f.drone_id, .session_id = f.session_id});
  std::vector<int> match;
  for (std::size_t k = 0; k < all.size(); ++k) {
    const Drone& d = all[k];
    if ((!d.address.empty() && d.address == which) || (d.id && std::to_string(*d.id) == which))
      match.push_back(static_cast<int>(k));
  }
  // The drones there are, for an error line: each label masked, cut and its control characters
  // escaped; past kNamedInError, their count.
  auto names = [&] {
    std::string t;
    const std::size_t named = std::min(all.size(), kNamedInError);
    for (std::size_t k = 0; k < named; ++k) t += (k ? ", " : "") + line_text(drone_label(all[k]));
    if (all.size() > named) t += " and " + std::to_string(all.size() - named) + " more";
    return t;
  };
  const std::string asked = line_text(shown(masked(which.substr(0, utf8_head(which, 40)))));
  if (match.empty()) throw ReportError("no drone '" + asked + "' in this flight: it holds " + names());
  if (match.size() > 1)
    throw ReportError("several drones have the id '" + asked + "': name one by its address (" + names() + ")");
  if (all.size() == 1) return;
  const int k = match.front();
  std::erase_if(f.samples, [&](const Sample& s) { return s.drone != k; });
  std::erase_if(f.commands, [&](const Command& c) { return c.drone != k; });
  for (Sample& s : f.samples) s.drone = 0;
  for (Command& c : f.commands) c.drone = 0;
  const Drone kept = all[static_cast<std::size_t>(k)];
  // Notes naming a drone: the kept one's lose its name, the others' go.
  std::unordered_map<std::string, bool> labels;
  for (std::size_t d = 0; d < all.size(); ++d) labels.emplace(drone_label(all[d]) + ": ", static_cast<int>(d) == k);
  std::vector<std::string> notes;
  for (std::string& n : f.notes) {
    const std::size_t colon = n.find(": ");
    const auto it = colon == std::string::npos ? labels.end() : labels.find(n.substr(0, colon + 2));
    if (it == labels.end()) notes.push_back(std::move(n));
    else if (it->second) notes.push_back(n.substr(colon + 2));
  }
  f.notes = std::move(notes);
  f.drones = {kept};
  f.drone_id = kept.id;
  if (!kept.session_id.empty()) f.session_id = kept.session_id;
  if (!kept.started_text.empty()) {
    f.started = kept.started;
    f.started_text = kept.started_text;
    f.ended = kept.ended;
    f.ended_text = kept.ended_text;
  }
  if (!f.fleet_note.empty())
    f.fleet_note = "One of the " + std::to_string(all.size()) + " drones of this flight, drawn alone: " + drone_label(kept) + ".";
}

namespace {

struct Run {
  double from = 0, to = 0;
};

// One record's time and kind (0 a sample, 1 a call, 2 a connect call).
struct Stamp {
  double t;
  int kind;
  bool operator<(const Stamp& o) const { return std::tie(t, kind) < std::tie(o.t, o.kind); }
};

// A silence parts two runs where a connect call ends it, or telemetry comes on both sides (a
// pause between calls alone is part of one run). `times`, sorted: the index of each run's first.
std::vector<std::size_t> run_starts(const std::vector<Stamp>& times) {
  std::vector<bool> sample_after(times.size() + 1, false);
  for (std::size_t i = times.size(); i-- > 0;) sample_after[i] = sample_after[i + 1] || times[i].kind == 0;
  std::vector<std::size_t> starts;
  bool sample_in_run = false;
  for (std::size_t i = 0; i < times.size(); ++i) {
    const bool silence = i > 0 && times[i].t - times[i - 1].t > kRunSilenceSeconds;
    if (i == 0 || (silence && (times[i].kind == 2 || (sample_in_run && sample_after[i])))) {
      starts.push_back(i);
      sample_in_run = false;
    }
    sample_in_run = sample_in_run || times[i].kind == 0;
  }
  return starts;
}

// The runs found by time, joined where the telemetry in the order written goes on from one to
// another: a stamp going back (a clock set back: one run, the step noted by check()), or a forward
// jump with no connect call stamped within it (one connection's records, the clock set forward).
// Journals holding no connect call cannot tell connections apart: there a silence still parts.
// Runs are disjoint spans in time order, so a join marks the boundaries between two runs' indexes.
std::vector<Run> joined_by_written_order(const std::vector<Run>& runs, const std::vector<Sample>& samples,
                                         const std::vector<Stamp>& times) {
  if (runs.size() < 2) return runs;
  std::vector<double> connects;  // sorted, as `times` is
  for (const Stamp& x : times)
    if (x.kind == 2) connects.push_back(x.t);
  auto run_of = [&](double t) {
    const auto it = std::upper_bound(runs.begin(), runs.end(), t, [](double v, const Run& r) { return v < r.from; });
    return static_cast<std::size_t>(it - runs.begin()) - 1;  // runs.front().from is the earliest stamp
  };
  std::vector<int> joins(runs.size() + 1, 0);  // +1 at a first joined boundary, -1 past the last
  const Sample* last = nullptr;
  for (const Sample& b : samples) {
    if (!std::isfinite(b.t)) continue;
    if (last) {
      const double a = last->t;
      const bool back = b.t < a;
      const bool one_connection =
          !back && !connects.empty() && std::upper_bound(connects.begin(), connects.end(), a) == std::upper_bound(connects.begin(), connects.end(), b.t);
      if (back || one_connection) {
        const std::size_t x = run_of(std::min(a, b.t)), y = run_of(std::max(a, b.t));
        if (x < y) ++joins[x], --joins[y];  // the boundaries after runs x .. y-1
      }
    }
    last = &b;
  }
  std::vector<Run> out{runs.front()};
  int open = 0;
  for (std::size_t r = 1; r < runs.size(); ++r) {
    open += joins[r - 1];
    if (open > 0) out.back().to = runs[r].to;
    else out.push_back(runs[r]);
  }
  return out;
}

// How far before its first report and after its last an older program's calls still go with the
// drone naming no drone (a connect comes a moment before the first report).
constexpr double kOlderCallsLeadSeconds = 3.0;

struct Span {
  double from = INFINITY, to = -INFINITY;
  void add(double t) { from = std::min(from, t), to = std::max(to, t); }
  bool holds(double t) const { return t >= from && t <= to; }
};

}  // namespace

void JournalReader::settle_older_layout() {
  // The drones named in the run and each one's stretch (its telemetry; its telemetry and calls).
  std::unordered_map<int, Span> telemetry, stretch;
  Span older;
  for (std::size_t i = 0; i < flight.samples.size(); ++i) {
    const int d = sample_drones[i];
    if (d >= 0) telemetry[d].add(flight.samples[i].t), stretch[d].add(flight.samples[i].t);
    else if (d == kOlderLayout) older.add(flight.samples[i].t);
  }
  for (std::size_t i = 0; i < flight.commands.size(); ++i)
    if (command_drones[i] >= 0) stretch[command_drones[i]].add(flight.commands[i].t);
  if (stretch.empty()) return;  // nothing named: the run is one flight of the older layout
  // Telemetry naming no drone is the one named drone's when none of it falls within that drone's
  // own track; beside another track, or beside several drones, it is a drone of its own.
  int own = -1;
  if (older.from <= older.to) {
    bool joins = stretch.size() == 1;
    if (joins) {
      const Span& named = telemetry[stretch.begin()->first];
      for (std::size_t i = 0; joins && i < flight.samples.size(); ++i)
        joins = sample_drones[i] != kOlderLayout || !named.holds(flight.samples[i].t);
    }
    own = joins ? stretch.begin()->first : static_cast<int>(drones.size());
    if (!joins) drones.push_back(Drone{});
    for (int& d : sample_drones)
      if (d == kOlderLayout) d = own;
    if (joins) own = -1;
  }
  // A call naming no drone (an older call journal) goes with the drone of its own while that one
  // flies (its telemetry, with the moments its connect and last calls take around it: an older
  // program's calls and telemetry are one drone's); else with the one named drone flying then
  // (whose stretch holds the call); none or several: listed unmarked.
  const Span around{older.from - kOlderCallsLeadSeconds, older.to + kOlderCallsLeadSeconds};
  std::vector<std::size_t> calls;
  for (std::size_t i = 0; i < flight.commands.size(); ++i) {
    int& d = command_drones[i];
    if (d != kOlderLayout) continue;
    const double t = flight.commands[i].t;
    d = own >= 0 && around.holds(t) ? own : stretch.size() == 1 ? stretch.begin()->first : kNoDrone;
    if (d == kNoDrone && std::isfinite(t)) calls.push_back(i);
  }
  if (calls.empty()) return;
  // One sweep over the stretches' ends, so many drones cost no more.
  struct Edge {
    double t;
    int order;  // a start, then calls, then an end of the same moment
    int drone;
  };
  std::vector<Edge> edges;
  edges.reserve(2 * stretch.size() + calls.size());
  for (const auto& [drone, span] : stretch)
    if (span.from <= span.to) edges.push_back({span.from, 0, drone}), edges.push_back({span.to, 2, drone});
  for (std::size_t c = 0; c < calls.size(); ++c) edges.push_back({flight.commands[calls[c]].t, 1, static_cast<int>(c)});
  std::sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) { return std::tie(a.t, a.order) < std::tie(b.t, b.order); });
  std::size_t flying = 0;
  long long sum = 0;  // of the drones flying: the one drone when one is
  for (const Edge& e : edges) {
    if (e.order == 0) ++flying, sum += e.drone;
    else if (e.order == 2) --flying, sum -= e.drone;
    else if (flying == 1) command_drones[calls[static_cast<std::size_t>(e.drone)]] = static_cast<int>(sum);
  }
}

Flight JournalReader::finish(const std::optional<std::string>& which) {
  if (!any_file) throw ReportError("the folder holds no journal (drone_*.jsonl, commands_*.jsonl)");
  if (flight.samples.empty() && flight.commands.empty())
    throw ReportError("the journals hold no flight data and no command");
  if (skipped_lines) flight.notes.push_back(std::to_string(skipped_lines) + " journal line(s) that could not be read were left out.");
  flight.source = "journals folder";

  // Runs: all records, whichever layout, parted by silences.
  std::vector<Run> runs;
  {
    std::vector<Stamp> times;
    times.reserve(flight.samples.size() + flight.commands.size());
    for (const Sample& s : flight.samples)
      if (std::isfinite(s.t)) times.push_back({s.t, 0});
    for (const Command& c : flight.commands)
      if (std::isfinite(c.t)) times.push_back({c.t, c.name == "connect" ? 2 : 1});
    std::sort(times.begin(), times.end());
    const std::vector<std::size_t> starts = run_starts(times);
    for (std::size_t r = 0; r < starts.size(); ++r) {
      const std::size_t last = (r + 1 < starts.size() ? starts[r + 1] : times.size()) - 1;
      runs.push_back({times[starts[r]].t, times[last].t});
    }
    runs = joined_by_written_order(runs, flight.samples, times);
  }
  const std::size_t count = runs.size();
  std::size_t k = count;  // 1-based; the last by default
  if (which) {
    const std::string& w = *which;
    std::size_t n = 0;
    bool digits = !w.empty() && w.size() <= 9;
    for (char c : w) digits = digits && c >= '0' && c <= '9', n = n * 10 + static_cast<std::size_t>(c - '0');
    if (!digits || n < 1 || n > count) {
      throw ReportError("no run '" + line_text(masked(w.substr(0, utf8_head(w, 40)))) + "' in the journals folder: it holds " +
                        std::to_string(count) + " run(s), --session 1" +
                        (count > 1 ? " to " + std::to_string(count) : std::string()));
    }
    k = n;
  }
  if (count > 1) {
    const Run run = runs[k - 1];
    auto in_run = [&](double t) { return t >= run.from && t <= run.to; };
    std::size_t w = 0;
    for (std::size_t i = 0; i < flight.samples.size(); ++i)
      if (in_run(flight.samples[i].t)) flight.samples[w] = flight.samples[i], sample_drones[w++] = sample_drones[i];
    flight.samples.resize(w), sample_drones.resize(w);
    w = 0;
    for (std::size_t i = 0; i < flight.commands.size(); ++i)
      if (in_run(flight.commands[i].t)) {
        if (w != i) flight.commands[w] = std::move(flight.commands[i]);
        command_drones[w++] = command_drones[i];
      }
    flight.commands.resize(w), command_drones.resize(w);
    flight.session_id = "run " + std::to_string(k) + " of " + std::to_string(count);
    char started[32] = "";
    const std::time_t whole = static_cast<std::time_t>(std::floor(run.from));
    std::tm local{};
    if (localtime_r(&whole, &local)) std::strftime(started, sizeof started, "%Y-%m-%d %H:%M:%S", &local);
    flight.started = run.from;
    flight.started_text = started;
    flight.notes.push_back("The journals hold " + std::to_string(count) + " runs (parted by silences of more than " +
                           num(kRunSilenceSeconds, 0) + " s of telemetry or before a connect): this page shows run " + std::to_string(k) + ", from " + started +
                           (which ? "" : " (the last)") + "; --session 1 to " + std::to_string(count) + " picks one.");
  }

  settle_older_layout();

  // The drones of the run kept: one makes a page of that drone; several a page of the fleet,
  // drones in order of id, then address.
  std::vector<int> place(drones.size(), -1);
  for (int d : sample_drones)
    if (d >= 0) place[static_cast<std::size_t>(d)] = 0;
  for (int d : command_drones)
    if (d >= 0) place[static_cast<std::size_t>(d)] = 0;
  std::vector<int> order;
  for (std::size_t d = 0; d < drones.size(); ++d)
    if (place[d] == 0) order.push_back(static_cast<int>(d));
  if (order.size() == 1) {
    flight.drone_id = drones[static_cast<std::size_t>(order[0])].id;
    flight.drones = {drones[static_cast<std::size_t>(order[0])]};
  } else if (order.size() > 1) {
    std::sort(order.begin(), order.end(), [&](int a, int b) {
      const Drone& x = drones[static_cast<std::size_t>(a)];
      const Drone& y = drones[static_cast<std::size_t>(b)];
      return std::make_pair(x.id.value_or(INT64_MAX), x.address) < std::make_pair(y.id.value_or(INT64_MAX), y.address);
    });
    for (std::size_t k2 = 0; k2 < order.size(); ++k2) {
      place[static_cast<std::size_t>(order[k2])] = static_cast<int>(k2);
      flight.drones.push_back(drones[static_cast<std::size_t>(order[k2])]);
    }
    // A sample naming no drone may be any drone's: left out (noted); a command naming none is
    // listed unmarked.
    std::size_t unnamed = 0, w = 0;
    for (std::size_t i = 0; i < flight.samples.size(); ++i) {
      if (sample_drones[i] < 0) {
        ++unnamed;
        continue;
      }
      flight.samples[w] = flight.samples[i];
      flight.samples[w++].drone = place[static_cast<std::size_t>(sample_drones[i])];
    }
    flight.samples.resize(w);
    for (std::size_t i = 0; i < flight.commands.size(); ++i)
      flight.commands[i].drone = command_drones[i] < 0 ? -1 : place[static_cast<std::size_t>(command_drones[i])];
    if (unnamed)
      flight.notes.push_back(std::to_string(unnamed) + " telemetry sample(s) naming no drone were left out (the journals hold several drones).");
  }
  return std::move(flight);
}

namespace {
// Keyed as the value type's maps are: addresses and ids a store holds cannot make lookups collide.
struct KeyedHash {
  std::size_t operator()(const std::string& s) const { return key_hash(Value(std::string_view(s))); }
  std::size_t operator()(std::int64_t i) const { return key_hash(Value(static_cast<long long>(i))); }
};
}  // namespace

std::vector<std::vector<StoreSession>> store_run(const std::vector<StoreSession>& all, std::size_t chosen) {
  std::vector<std::size_t> order(all.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return all[a].from < all[b].from; });
  // Runs in one sweep: a session begun past the run's reach (plus a reconnect's moment) starts the next.
  std::vector<std::size_t> run_of(all.size());
  std::size_t run = 0;
  double reach = -INFINITY;
  for (std::size_t n = 0; n < order.size(); ++n) {
    const StoreSession& s = all[order[n]];
    if (n > 0 && !(s.from <= reach + kReconnectSeconds)) ++run, reach = -INFINITY;
    reach = std::max(reach, s.to);
    run_of[order[n]] = run;
  }
  // Its sessions by drone. Two sessions are one drone only when they name it alike: equal ids where
  // both have one, equal addresses where both have one. Where a session or the drone has no id, an
  // address alone (each drone's default on its own Wi-Fi) does not tell drones apart, so it joins
  // only a drone whose sessions have all ended by its start (a reconnect). Each session asks at most
  // three hash lookups (its id and address; its id alone; the latest drone at its address), so the
  // grouping stays linear in the sessions however many drones share an address or an id.
  std::vector<std::vector<StoreSession>> drones;
  std::vector<Drone> names;     // each drone's name as its sessions have given it
  std::vector<double> reaches;  // each drone's latest end
  auto named = [](std::optional<std::int64_t> id, const std::string& address) {
    return (id ? std::to_string(*id) : std::string("-")) + '\n' + address;
  };
  std::unordered_map<std::string, std::size_t, KeyedHash> by_name, latest_at;  // (id, address); address
  std::unordered_map<std::int64_t, std::size_t, KeyedHash> first_by_id;
  std::optional<std::size_t> latest_unnamed;  // the drone of sessions naming neither
  auto fits = [&](std::size_t k, const StoreSession& s) {
    const Drone &n = names[k], &d = s.drone;
    if (n.id && d.id && *n.id != *d.id) return false;
    if (!n.address.empty() && !d.address.empty() && n.address != d.address) return false;
    return (n.id && d.id) || s.from >= reaches[k];  // an id both name is the drone's own
  };
  for (std::size_t i : order) {
    if (run_of[i] != run_of[chosen]) continue;
    const StoreSession& s = all[i];
    const Drone& d = s.drone;
    std::optional<std::size_t> k;
    auto look = [&](auto& map, const auto& key) {
      if (k) return;
      if (auto it = map.find(key); it != map.end() && fits(it->second, s)) k = it->second;
    };
    if (d.id) {
      if (!d.address.empty()) look(by_name, named(d.id, d.address));
      look(by_name, named(d.id, ""));
      if (d.address.empty()) look(first_by_id, *d.id);
    }
    if (!d.address.empty()) look(latest_at, d.address);
    if (!k && !d.id && d.address.empty() && latest_unnamed && fits(*latest_unnamed, s)) k = latest_unnamed;
    if (!k) {
      k = drones.size();
      drones.emplace_back();
      names.emplace_back();
      reaches.push_back(-INFINITY);
      by_name.emplace(named(d.id, d.address), *k);
    }
    Drone& n = names[*k];
    if ((n.address.empty() && !d.address.empty()) || (!n.id && d.id)) {  // the drone's name grows
      by_name.erase(named(n.id, n.address));
      if (n.address.empty()) n.address = d.address;
      if (!n.id) n.id = d.id;
      by_name[named(n.id, n.address)] = *k;
    }
    if (n.id) first_by_id.try_emplace(*n.id, *k);
    if (!n.address.empty()) latest_at[n.address] = *k;
    if (!n.id && n.address.empty()) latest_unnamed = k;
    reaches[*k] = std::max(reaches[*k], s.to);
    drones[*k].push_back(s);
  }
  std::stable_sort(drones.begin(), drones.end(), [](const std::vector<StoreSession>& a, const std::vector<StoreSession>& b) {
    const Drone &x = a.front().drone, &y = b.front().drone;
    return std::make_pair(x.id.value_or(INT64_MAX), x.address) < std::make_pair(y.id.value_or(INT64_MAX), y.address);
  });
  // A drone named by address in a later session only is named so on the page.
  for (std::vector<StoreSession>& sessions : drones)
    for (const StoreSession& x : sessions)
      if (!x.drone.address.empty()) {
        for (StoreSession& y : sessions)
          if (y.drone.address.empty()) y.drone.address = x.drone.address;
        break;
      }
  return drones;
}

void head_store_run(Flight& f, const std::vector<std::vector<StoreSession>>& run, const StoreSession& chosen) {
  f.session_id = chosen.drone.session_id;
  f.drone_id = chosen.drone.id;
  f.drones.clear();
  std::string sessions;
  std::optional<double> started, ended;
  bool open = false;
  for (const std::vector<StoreSession>& of : run) {
    // The drone's sessions as one: their ids, the first start, the last session's end.
    Drone d = of.front().drone;
    const Drone& last = of.back().drone;
    d.ended = last.ended;
    d.ended_text = last.ended_text;
    std::string ids;
    bool overlapping = false;  // sessions naming this drone alike open at once: no reconnect
    double reach = -INFINITY;
    for (const StoreSession& x : of) {
      ids += (ids.empty() ? "" : ", ") + x.drone.session_id;
      overlapping = overlapping || x.from < reach;
      reach = std::max(reach, x.to);
    }
    d.session_id = ids;
    if (d.started && (!started || *d.started < *started)) started = d.started, f.started_text = d.started_text;
    open = open || !d.ended;
    if (d.ended && (!ended || *d.ended > *ended)) ended = d.ended, f.ended_text = d.ended_text;
    sessions += (sessions.empty() ? "" : ", ") + ids + " (" + drone_label(d) + ")";
    if (of.size() > 1)
      f.notes.push_back((run.size() > 1 ? drone_label(d) + ": " : std::string()) + std::to_string(of.size()) +
                        (overlapping ? " sessions of this flight naming this drone, open at once, drawn as one: "
                                     : " sessions of this flight (the drone connected again) drawn as one: ") +
                        ids + ".");
    f.drones.push_back(std::move(d));
  }
  f.started = started;
  f.ended = open ? std::nullopt : ended;
  if (open) f.ended_text.clear();
  if (run.size() < 2) {
    if (!f.drones.empty() && f.drones.front().session_id == f.session_id) f.drones.clear();  // one drone, one session
    return;
  }
  f.fleet_note = "The flight of " + std::to_string(run.size()) + " drones (sessions that overlap in time): " + sessions +
                 "; --drone ID draws one alone.";
}

}  // namespace tarvik::logging::report
