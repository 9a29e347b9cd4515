// The lines' front: every line masked, then handed to say() (diag_writer.cpp in the library, the
// video runtime's entry in that module).
#include "tarvik/core/diag.hpp"

#include <optional>
#include <string>

#include "tarvik/core/secret_text.hpp"

namespace tarvik::diag {
namespace {
thread_local int t_library_voice = 0;

// Every line with the secrets it holds masked, as the journals write them.
void emit(std::string_view text, bool to_stderr) {
  std::optional<std::string> masked = secrets::masked_secrets(text);
  say(masked ? std::string_view(*masked) : text, to_stderr);
}
}  // namespace

LibraryVoice::LibraryVoice() noexcept { ++t_library_voice; }
LibraryVoice::~LibraryVoice() { --t_library_voice; }
bool library_voice() noexcept { return t_library_voice > 0; }

void library_line(std::string_view text) {
  LibraryVoice voice;
  emit(text, false);
}

void library_error_line(std::string_view text) {
  LibraryVoice voice;
  emit(text, true);
}

void line(std::string_view text) { emit(text, false); }

void error_line(std::string_view text) { emit(text, true); }

void masked_line(std::string_view text) { say(text, false); }

}  // namespace tarvik::diag
