/*
 * Converts time points to UTC text and back, makes random ids, and trims, checks, measures, cuts
 * and encodes text. The functions keep no state between calls; append_utf8 writes into its
 * caller's string, the others return new values. The smaller ones build on each other: now_iso and
 * iso_in end in iso_time, normalize_email runs trim and then lower_ascii, and excerpt measures
 * with utf8_length before it cuts. Those last two look only at continuation bits, so their counts
 * hold for text that valid_utf8 accepts.
 */
#include "util.hpp"

#include <sodium.h>

#include <cctype>
#include <ctime>

namespace vs {

std::string iso_time(Clock::time_point t) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  int millis = static_cast<int>(ms % 1000);
  // Division truncates towards zero, so a time before 1970 leaves a negative remainder. For -1 ms,
  // secs is 0 and millis -1; borrowing one second gives -1 and 999, printed as
  // 1969-12-31T23:59:59.999Z.
  if (millis < 0) {
    millis += 1000;
    secs -= 1;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  return buf;
}

std::string now_iso() { return iso_time(Clock::now()); }

std::string iso_in(std::chrono::seconds from_now) { return iso_time(Clock::now() + from_now); }

std::optional<Clock::time_point> parse_iso(std::string_view s) {
  // Reads exactly n decimal digits at a fixed offset; it checks the bounds itself, so a short
  // string fails instead of being read past its end.
  auto digits = [&](std::size_t at, std::size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, se;
  // The size test stands before the first direct index. Twenty is the 19 characters up to the
  // seconds plus at least one for the zone.
  if (!digits(0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' || !digits(8, 2, d) ||
      (s[10] != 'T' && s[10] != 't') || !digits(11, 2, h) || s[13] != ':' || !digits(14, 2, mi) || s[16] != ':' ||
      !digits(17, 2, se))
    return std::nullopt;
  // Second 60 is let through for leap seconds; timegm carries it into the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
  std::size_t i = 19;
  long long micros = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t start = i, n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Keeps six digits and skips the rest, so a long fraction cannot overflow. ".5" is read as 5
      // and then padded to 500000 microseconds.
      if (n < 6) micros = micros * 10 + (s[i] - '0'), ++n;
      ++i;
    }
    if (i == start) return std::nullopt;
    while (n < 6) micros *= 10, ++n;
  }
  auto rest = s.substr(i);
  if (rest != "Z" && rest != "z" && rest != "+00:00") return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  // timegm takes the fields as UTC, where mktime would apply the local time zone.
  std::time_t secs = timegm(&tm);
  return Clock::time_point(std::chrono::seconds(secs)) + std::chrono::microseconds(micros);
}

std::string new_id(std::string_view prefix) {
  unsigned char raw[12];
  randombytes_buf(raw, sizeof raw);
  // Two hex digits per byte and the closing NUL: 12 bytes need 25 characters.
  char hex[sizeof raw * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
  return std::string(prefix) + hex;
}

std::string trim(std::string_view s) {
  auto is_space = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  size_t b = 0, e = s.size();
  while (b < e && is_space(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && is_space(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  // The cast matters: tolower is undefined for negative values, which bytes above 0x7F have where
  // char is signed.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string normalize_email(std::string_view s) { return lower_ascii(trim(s)); }

bool plausible_email(std::string_view s) {
  if (s.empty() || s.size() > 254) return false;
  auto at = s.find('@');
  if (at == std::string_view::npos || at == 0 || s.find('@', at + 1) != std::string_view::npos) return false;
  for (unsigned char c : s)
    if (c <= ' ' || c == 0x7f) return false;
  auto domain = s.substr(at + 1);
  auto dot = domain.rfind('.');
  return dot != std::string_view::npos && dot > 0 && dot + 1 < domain.size();
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < n) {
    unsigned char c = at(i);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) len = 3, lo = 0xA0;
    else if (c == 0xED) len = 3, hi = 0x9F;  // no surrogates
    else if (c >= 0xE1 && c <= 0xEF) len = 3;
    else if (c == 0xF0) len = 4, lo = 0x90;
    else if (c == 0xF4) len = 4, hi = 0x8F;  // nothing past U+10FFFF
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else return false;
    // The length test comes first, so a sequence cut off at the end is refused before its missing
    // bytes are read.
    if (i + len > n || at(i + 1) < lo || at(i + 1) > hi) return false;
    for (std::size_t k = 2; k < len; ++k)
      if ((at(i + k) & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

std::size_t utf8_length(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string excerpt(std::string_view s, std::size_t max_chars) {
  if (utf8_length(s) <= max_chars) return std::string(s);
  std::size_t at = 0, count = 0;
  // Steps over a lead byte and then its continuation bytes, so the cut never splits a character:
  // "héllo" with max_chars 2 stops at byte 3 and gives "hé…".
  while (at < s.size() && count < max_chars) {
    ++count;
    ++at;
    while (at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) ++at;
  }
  return std::string(s.substr(0, at)) + "…";
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // U+20AC, for example, splits into 0x2, 0x02 and 0x2C and is written as E2 82 AC.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string one_line(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Each control byte becomes one space, so the length stays the same and CR LF turns into two
  // spaces.
  for (unsigned char c : s) out.push_back(c < 0x20 || c == 0x7f ? ' ' : static_cast<char>(c));
  return out;
}

std::size_t json_depth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  // Brackets inside strings do not count, and a backslash shields the next character, so an
  // escaped quote does not end the string. [{"a":"]"}] gives 2.
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > deepest) deepest = depth;
        break;
      case ']':
      case '}':
        // A surplus closing bracket is ignored; without the test the unsigned depth would wrap
        // round to a huge value.
        if (depth) --depth;
        break;
      default: break;
    }
  }
  return deepest;
}

}  // namespace vs
