// Small helpers shared by every part of the service: times, ids, text checks.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vs {

using Clock = std::chrono::system_clock;

// ISO-8601 UTC with milliseconds, the form a browser's toISOString() gives,
// so stored times compare as plain strings.
std::string iso_time(Clock::time_point t);
std::string now_iso();
std::string iso_in(std::chrono::seconds from_now);
// Reads "YYYY-MM-DDTHH:MM:SS[.fraction]Z" (also with "+00:00"); nothing for
// any other text, so that times from clients compare with stored ones.
std::optional<Clock::time_point> parse_iso(std::string_view s);

// Random string ids such as "u_3f9c…": ids are strings everywhere on the wire.
std::string new_id(std::string_view prefix);

// Lower case (ASCII) after trimming; e-mail addresses are stored this way.
std::string trim(std::string_view s);
std::string lower_ascii(std::string_view s);
std::string normalize_email(std::string_view s);

// Something "@" something "." something, no spaces: the page's own check.
bool plausible_email(std::string_view s);

// Well-formed UTF-8: no overlong forms, surrogates or points past U+10FFFF.
bool valid_utf8(std::string_view s);

// Number of Unicode code points of valid UTF-8 text.
std::size_t utf8_length(std::string_view s);

// Appends the code point as UTF-8; a surrogate or a point past U+10FFFF becomes U+FFFD.
void append_utf8(std::string& out, std::uint32_t cp);

// At most `max_chars` code points of valid UTF-8 text, "…" added when cut.
std::string excerpt(std::string_view s, std::size_t max_chars);

// Drops CR, LF and other control characters: header lines of stored mails.
std::string one_line(std::string_view s);

// Deepest nesting of arrays and objects in JSON text; scanned before parsing
// so that a hostile body cannot exhaust the stack when it is written back.
std::size_t json_depth(std::string_view text);

}  // namespace vs
