// What the frame readers' fuzz targets share. The input becomes a stream of garbage runs, each
// followed by a good frame, and a tail of good frames. The stream is read whole and in pieces,
// and what comes out is checked: frames are bytes of the stream in order, the tail's last frame
// comes out, the pieces change nothing, and every good frame is delivered as soon as the good
// frame after it has arrived, or, when a start byte before it claims a frame that covers it,
// once the bytes of that claim have arrived, without waiting for more bytes. (The reader gives
// such a head a short time bound, or a longer one when the good frame lies in the head's text;
// no time passes here, so the head is judged once it is whole.)
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "tarvik/core/timeout.hpp"
#include "tarvik/system/controllers/buffer.hpp"

namespace reader_fuzz {

using Bytes = std::vector<std::uint8_t>;

struct Stream {
  Bytes bytes;
  struct Good {
    std::size_t start, end;
    Bytes frame;
    Bytes carried;  // a whole frame its text holds (data, never delivered), or empty
  };
  std::vector<Good> good;
  void add_good(const Bytes& frame) {
    good.push_back({bytes.size(), bytes.size() + frame.size(), frame});
    bytes.insert(bytes.end(), frame.begin(), frame.end());
  }
};

// The input as garbage runs (a length byte, then that many bytes modulo 64), each followed by
// good_frame(k), the k-th good frame (every one different, none holding a byte that may begin
// a frame past its first but for a frame its text carries); then `tail` more good frames.
template <class GoodFrame>
Stream make_stream(const std::uint8_t* data, std::size_t size, GoodFrame good_frame, std::size_t tail) {
  Stream s;
  std::size_t k = 0;
  for (std::size_t at = 0; at < size;) {
    const std::size_t want = data[at] % 64;
    ++at;
    const std::size_t n = std::min(want, size - at);
    s.bytes.insert(s.bytes.end(), data + at, data + at + n);
    at += n;
    s.add_good(good_frame(k++));
  }
  for (std::size_t i = 0; i < tail; ++i) s.add_good(good_frame(k++));
  return s;
}

// A frame delivered, and how many bytes of the stream had arrived by then.
struct Delivered {
  Bytes frame;
  std::size_t arrived;
};

// No time passes for `reader` from here on (its bounds judged at one moment, however slow the
// machine), as the checks below assume.
template <class Reader>
void stop_the_clock(Reader& reader) {
  const auto moment = tarvik::WaitClock::now();
  reader.set_clock([moment] { return moment; });
}

// Feeds the stream to `buffer` in pieces of `piece` bytes and after each takes every frame
// `reader` has complete (`bytes_of` gives a frame's bytes).
template <class Reader, class BytesOf>
std::vector<Delivered> read_in_pieces(tarvik::system::Buffer& buffer, Reader& reader, const Bytes& stream,
                                      std::size_t piece, BytesOf bytes_of) {
  std::vector<Delivered> out;
  stop_the_clock(reader);
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    std::size_t n = std::min(piece, stream.size() - at);
    buffer.set_data(std::span<const std::uint8_t>(stream.data() + at, n));
    while (auto m = reader.next(tarvik::WaitClock::now())) out.push_back({bytes_of(*m), at + n});
  }
  return out;
}

inline std::vector<Bytes> frames(const std::vector<Delivered>& d) {
  std::vector<Bytes> out;
  for (const Delivered& x : d) out.push_back(x.frame);
  return out;
}

// Every frame handed out is bytes of the stream, in order, and the last is the last good one.
inline bool frames_of_stream(const Stream& s, const std::vector<Bytes>& frames) {
  std::size_t at = 0;
  for (const Bytes& f : frames) {
    auto it = std::search(s.bytes.begin() + static_cast<std::ptrdiff_t>(at), s.bytes.end(), f.begin(), f.end());
    if (it == s.bytes.end()) return false;
    at = static_cast<std::size_t>(it - s.bytes.begin()) + f.size();
  }
  return !frames.empty() && frames.back() == s.good.back().frame;
}

// `verified(bytes, i)`: the length of a whole frame whose check holds at bytes[i], or 0. Frames
// of that kind in the garbage (the fuzzer may well make them) are taken as the reader takes
// them; what they overlap is excused.
template <class Verified>
struct Garbage {
  bool has_verified = false;            // a verified frame that is no good frame of ours
  std::vector<bool> good_overlapped;    // a verified frame of the garbage runs into good[k]

  Garbage(const Stream& s, Verified verified) : good_overlapped(s.good.size(), false) {
    std::size_t g = 0;
    for (std::size_t i = 0; i < s.bytes.size(); ++i) {
      while (g < s.good.size() && s.good[g].end <= i) ++g;
      if (g < s.good.size() && s.good[g].start <= i) continue;  // our own, and what it carries
      const std::size_t len = verified(s.bytes, i);
      if (!len) continue;
      has_verified = true;
      for (std::size_t k = g; k < s.good.size() && s.good[k].start < i + len; ++k) good_overlapped[k] = true;
    }
  }
};

// For each good frame, the count of stream bytes by which it must be out: the end of the good
// frame after it, or the end of the longest claim (`claim(bytes, i)`: how many bytes a frame
// begun at bytes[i] would take, 0 for none) of a start before it that covers its start.
template <class Claim>
std::vector<std::size_t> due_by(const Stream& s, Claim claim) {
  std::vector<std::size_t> reach(s.bytes.size() + 1, 0);  // reach[j]: the furthest claim end of a start before j
  for (std::size_t i = 0; i < s.bytes.size(); ++i) reach[i + 1] = std::max(reach[i], i + claim(s.bytes, i));
  std::vector<std::size_t> by(s.good.size(), s.bytes.size());
  for (std::size_t k = 0; k + 1 < s.good.size(); ++k) by[k] = std::max(s.good[k + 1].end, reach[s.good[k].start]);
  return by;
}

// Whether the frame good frame k carries is also in the stream outside good frame k.
inline bool elsewhere(const Stream& s, std::size_t k) {
  const Bytes& c = s.good[k].carried;
  for (auto it = s.bytes.begin(); (it = std::search(it, s.bytes.end(), c.begin(), c.end())) != s.bytes.end(); ++it) {
    const auto at = static_cast<std::size_t>(it - s.bytes.begin());
    if (at < s.good[k].start || at >= s.good[k].end) return true;
  }
  return false;
}

// Reads `s` whole and in pieces (read(piece) gives what the reader delivered) and aborts on
// any broken promise.
template <class Read, class Verified, class Claim>
void check(const Stream& s, std::size_t piece, Read read, Verified verified, Claim claim) {
  const Garbage<Verified> garbage(s, verified);
  const std::vector<Delivered> whole = read(s.bytes.size());
  const std::vector<Delivered> pieces = read(piece);
  if (!frames_of_stream(s, frames(whole)) || !frames_of_stream(s, frames(pieces))) std::abort();
  if (!garbage.has_verified && frames(whole) != frames(pieces)) std::abort();
  // A frame carried in a good frame's text is never delivered (unless garbage cut into it, or
  // holds the same bytes elsewhere).
  for (std::size_t k = 0; k < s.good.size(); ++k) {
    if (s.good[k].carried.empty() || garbage.good_overlapped[k] || elsewhere(s, k)) continue;
    for (const std::vector<Delivered>* d : {&whole, &pieces})
      for (const Delivered& x : *d)
        if (x.frame == s.good[k].carried) std::abort();
  }
  // Good frame k is out once good frame k + 1 (or the claim of a start before it) has arrived.
  const std::vector<std::size_t> due = due_by(s, claim);
  for (std::size_t k = 0; k + 1 < s.good.size(); ++k) {
    if (garbage.good_overlapped[k]) continue;
    const std::size_t by = due[k];
    bool out = false;
    for (const Delivered& d : pieces) {
      if (d.arrived > by && d.arrived - by >= piece) break;  // delivered only after more bytes came
      if (d.frame == s.good[k].frame) {
        out = true;
        break;
      }
    }
    if (!out) std::abort();
  }
}

// Whole datagrams (a reader told so): each garbage run and the good frame after it arrive as one
// datagram. Every good frame comes out before the next datagram arrives, whatever the garbage
// before it claims (a head that is not whole at a datagram's end is never completed), and what
// comes out is bytes of the stream in order. `read(ends)` feeds the datagrams ending at `ends`
// and gives what came out after each (Delivered::arrived: the end of the datagram fed last).
template <class Read, class Verified>
void check_datagrams(const Stream& s, Read read, Verified verified) {
  const Garbage<Verified> garbage(s, verified);
  std::vector<std::size_t> ends;
  for (const Stream::Good& g : s.good) ends.push_back(g.end);
  const std::vector<Delivered> got = read(ends);
  if (!frames_of_stream(s, frames(got))) std::abort();
  for (std::size_t k = 0; k < s.good.size(); ++k) {
    if (garbage.good_overlapped[k]) continue;
    bool out = false;
    for (const Delivered& d : got) {
      if (d.arrived > s.good[k].end) break;
      out = out || d.frame == s.good[k].frame;
    }
    if (!out) std::abort();
  }
}

// Feeds `stream` as the datagrams ending at `ends`, taking every frame `reader` has after each.
template <class Reader, class BytesOf>
std::vector<Delivered> read_datagrams(tarvik::system::Buffer& buffer, Reader& reader, const Bytes& stream,
                                      const std::vector<std::size_t>& ends, BytesOf bytes_of) {
  std::vector<Delivered> out;
  stop_the_clock(reader);
  std::size_t at = 0;
  for (std::size_t end : ends) {
    buffer.set_data(std::span<const std::uint8_t>(stream.data() + at, end - at));
    at = end;
    while (auto m = reader.next(tarvik::WaitClock::now())) out.push_back({bytes_of(*m), end});
  }
  return out;
}

}  // namespace reader_fuzz
