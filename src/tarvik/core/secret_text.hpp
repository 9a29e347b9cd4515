// The one masker of the library: every text that leaves the process (printed lines, both
// journals, log records, exception texts, the flight report) goes through it on its way out,
// as it came (before any escaping for its road). Connection strings and key/value settings
// written into messages, journal values and error texts; the names under which a value is a
// secret.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvik::secrets {

inline constexpr std::string_view kRedacted = "***";

// Names under which a value is a secret and is journalled as kRedacted: any name that contains
// "password", "passwd", "passphrase", "secret" (not "secretary"), "credential", "api_key",
// "apikey", "authorization", "private_key"/"privateKey" or "access_key"/"accessKey", or that has
// "token", "pwd", "psk", "dsn" or "cookie" as a word of its own ("access_token", "authToken",
// "DB_PWD", "Set-Cookie"; not "max_tokens", "tokenizer", "OLDPWD"); any case, '-' standing for '_'. A name about the secret
// ("token_count", "password-tester") is one too: its value is plain only when it reads as what the
// name tells (plain_about).
bool is_secret_name(std::string_view name) noexcept;
// Whether a name of several words ends in a word about the secret: 1 for one that counts or
// measures it or identifies it ("token_count", "password_max", "password-age", "api_key_id", "tokens_used", "token_ttl"), 2 for one that
// describes it ("password-tester", "db_password_policy"), 0 otherwise.
int about_secret(std::string_view name) noexcept;
// A missing value as a text shows it ("None", "null", "NULL", "false", "False"): kept under any name.
bool missing_value(std::string_view value) noexcept;
// Whether a text under a name about the secret is plain: a missing value (missing_value) under any
// secret name; a number ("42", "2026-01-01") under
// either kind, a word of letters ("battery", "strict") under a describing one. Anything else
// ("password_max: hunter2X") is read as the secret.
bool plain_about(std::string_view name, std::string_view value) noexcept;
// Whether a value, given by its text (a number's digits, a text as it is; empty for any other
// value), is shown as kRedacted under a name: a secret name, unless the name is about the secret
// and the value reads as what it tells (plain_about). The name "token" alone hides a number too.
bool hidden_under(std::string_view name, std::string_view value) noexcept;
// The name "token" alone (any case): under it an integer that fits the protocol's token field
// (0 to 2**32-1) is the command's token, which the call journal keeps; any other value under it is
// a secret.
bool is_sequence_token(std::string_view name) noexcept;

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

// masked_secrets's text, or the text itself when it holds no secret.
std::string masked(std::string_view text);

// For a text that may show values by their repr (an error text, the repr of a list): masked as
// masked_secrets does, with every escape a repr writes ("\\n", "\\t", "\\x0a", "\\u2028", "\\\\")
// read as the character it stands for (a literal backslash is written "\\\\" there), so that a value
// on the line below its key is found in its escaped form; nullopt when nothing is masked.
std::optional<std::string> masked_repr_secrets(std::string_view text);
// masked_repr_secrets's text, or the text itself.
std::string masked_repr(std::string_view text);

// The line road's form of a text from outside (a drone's status text, a received name): masked
// as it came, then its control characters escaped (a line break written as backslash-n, other
// controls, C1 ones too, as backslash-xNN; U+2028, U+2029 and the direction marks and
// embeddings U+200E, U+200F, U+202A..U+202E, U+2066..U+2069, U+061C as backslash-uNNNN), so that
// an escape never joins a value on the next line to its key's line before the masker reads it.
std::string masked_escaped(std::string_view text);
// The escaping alone.
std::string escape_controls(std::string_view text);

}  // namespace tarvik::secrets
