// Receive-side state of a codec (byte-stream parser). Placeholder until the receive side
// defines it; the codec holds one as its member `parser`.
#pragma once

namespace tarvik::orvo::mavlink {

struct ParserState {};

}  // namespace tarvik::orvo::mavlink
