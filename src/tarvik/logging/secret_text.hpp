// Secrets inside free text: connection strings and key/value settings written into messages,
// journal values and error texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvik::logging {

// The text with every recognisable secret replaced by kRedacted ("***"): the password of a URL's
// user information ("postgres://bob:***@host/db") and the value of a key/value setting whose key
// is a secret name ("password=***", "db_password = '***'", "?psk=***&x=1"). nullopt when the text
// holds none, so the common case copies nothing.
std::optional<std::string> masked_secrets(std::string_view text);

// Bytes of wide text with their secrets masked, in the same width and byte order: UTF-16 or UTF-32
// with a byte order mark, or without one when at least half of the units are below U+0100 (so the
// zero bytes show the width and order), a lone surrogate and a last unit cut short included;
// nullopt for other bytes or when nothing is masked.
std::optional<std::string> masked_utf16(std::string_view bytes);

// Bytes with their secrets masked: wide text in its own width and order (masked_utf16), then the
// text rules over the bytes as they are (real line breaks, not their escapes); nullopt when
// nothing is masked.
std::optional<std::string> masked_bytes(std::string_view bytes);

// The text of a bytearray, "bytearray(b'...')", its secrets masked in its bytes (masked_bytes; of a
// frame, its payload on its own, so that wide text is read from the payload's first byte, then the
// whole frame), never in the escaped text. Both message journals write an unknown frame this way.
std::string masked_bytearray_repr(std::string_view bytes);

// Bytes that are not UTF-8 as hexadecimal, their secrets masked first (UTF-16 text too) (so that the hexadecimal
// cannot be read back into "password=hunter2").
std::string masked_hex(std::string_view bytes);

// masked_secrets, then every occurrence of `password` that stands as a whole word (not inside a
// longer run of letters, digits or '_'), for error texts of a connection that knows its password.
std::string redact_password(std::string text, std::string_view password);

}  // namespace tarvik::logging
