/*
 * Received bytes are appended to one vector and consumed through a read offset, so cutting a frame
 * moves no memory. Each step looks only at the head: it reports or drops one bad start byte,
 * copies out one complete frame, or leaves the offset alone until more bytes arrive. The wanted
 * length is kept between steps, and tells the caller how many bytes to fetch.
 */
#include "tarvik/orvo/mavlink/mavlink_parser.hpp"

namespace tarvik::orvo::mavlink {

void ParserState::feed(std::span<const std::uint8_t> bytes) {
  if (buf_index >= kCompactAt) {
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(buf_index));
    buf_index = 0;
  }
  buf.insert(buf.end(), bytes.begin(), bytes.end());
  total_bytes_received += bytes.size();
}

Cut ParserState::next() {
  Cut cut;
  const std::size_t avail = buf_len();
  const std::uint8_t* head = buf.data() + buf_index;
  const int header_len = (avail >= 1 && head[0] == kMarkerV2) ? kHeaderLenV2 : kHeaderLenV1;

  if (avail >= 1 && head[0] != kMarkerV1 && head[0] != kMarkerV2) {
    cut.byte = head[0];
    ++buf_index;
    if (robust_parsing) {
      expected_length = header_len + 2;
      ++total_receive_errors;
      cut.kind = Cut::Kind::BadPrefix;
    } else if (have_prefix_error) {
      cut.kind = Cut::Kind::Dropped;
    } else {
      have_prefix_error = true;
      ++total_receive_errors;
      cut.kind = Cut::Kind::BadPrefix;
    }
    return cut;
  }
  have_prefix_error = false;

  std::uint8_t magic = 0;
  std::uint8_t flags = 0;
  // The length byte and flags are used only once three bytes are in; with fewer, the minimum
  // length already exceeds what is available, so no frame is cut.
  if (avail >= 3) {
    magic = head[0];
    flags = head[2];
    expected_length = head[1];
    if (magic == kMarkerV2 && (flags & kIFlagSigned)) expected_length += kSignatureBlockLen;
    // With the standard 6-byte version 1 header, a length byte of 9 gives 9 + 6 + 2 = 17.
    expected_length += header_len + 2;
  }
  if (expected_length >= header_len + 2 && static_cast<std::size_t>(expected_length) <= avail) {
    cut.frame.assign(head, head + expected_length);
    buf_index += static_cast<std::size_t>(expected_length);
    expected_length = header_len + 2;
    if (magic == kMarkerV2 && (flags & ~kIFlagSigned) != 0) {
      cut.kind = Cut::Kind::BadFlags;
      cut.incompat_flags = flags;
    } else {
      cut.kind = Cut::Kind::Frame;
    }
  }
  return cut;
}

void ParserState::reclaim_if_drained() noexcept {
  if (buf_len() == 0 && buf_index != 0) {
    buf.clear();
    buf_index = 0;
  }
}

}  // namespace tarvik::orvo::mavlink
