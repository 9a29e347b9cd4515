#include "tarvik/video/credentials.hpp"

namespace tarvik::video {

std::string redact_credentials(std::string text) {
  std::size_t pos = 0;
  while ((pos = text.find("://", pos)) != std::string::npos) {
    std::size_t start = pos + 3;
    std::size_t end = start;
    // The authority ends at the first '/', '?', '#' or blank; credentials end at its last '@'.
    while (end < text.size() && text[end] != '/' && text[end] != '?' && text[end] != '#' && text[end] != ' ' &&
           text[end] != '\n' && text[end] != '\'' && text[end] != '"')
      ++end;
    std::size_t at = text.rfind('@', end - 1);
    if (at != std::string::npos && at >= start && at < end) text.replace(start, at - start, "***");
    // On from the authority's start: its last ':' may begin another "://".
    pos = start;
  }
  return text;
}

}  // namespace tarvik::video
