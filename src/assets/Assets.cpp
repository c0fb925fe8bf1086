// Serving rule: query and fragment dropped, one trailing "/" dropped, the path
// percent-decoded (bad UTF-8 replaced), then four look-ups, the last of which
// is the page itself. The page's own start-up relies on that fallback.
#include "assets/Assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "assets/Embedded.h"

namespace vellora::assets {

// Duplicate keys are not refused; find returns the earliest entry. An Asset holds only a view, so
// the stored bytes must outlive the table.
void AssetTable::add(std::string key, Asset asset) {
  entries_.emplace_back(std::move(key), asset);
}

// The pointer leads into the table's vector, so a later add may invalidate it.
const Asset* AssetTable::find(std::string_view key) const {
  for (const auto& [k, a] : entries_)
    if (k == key) return &a;
  return nullptr;
}

AssetTable embedded_table() {
  AssetTable t;
  t.add("/index.html", Asset{embedded::page_brotli(), Encoding::Brotli});
  t.add("/app.js", Asset{embedded::page_script_brotli(), Encoding::Brotli});
  // The result is not looked at: a malformed pack leaves a table with just the page and its
  // module.
  add_pack(t, embedded::page_chunks_pack());
  return t;
}

bool add_pack(AssetTable& table, std::string_view pack) {
  // The build's own file: still read with every length checked, so that a damaged
  // pack serves nothing rather than bytes from beyond it.
  std::vector<std::pair<std::string, Asset>> found;
  // An empty pack and one of a single zero byte both mean "no chunks" and succeed. Otherwise each
  // round takes one entry off the front: "/chunks/a.js\n3\nabc" yields that key with the three
  // bytes "abc".
  while (!pack.empty() && pack != std::string_view("\0", 1)) {
    size_t nl = pack.find('\n');
    if (nl == std::string_view::npos || nl == 0 || pack[0] != '/') return false;
    std::string key(pack.substr(0, nl));
    pack.remove_prefix(nl + 1);
    size_t nl2 = pack.find('\n');
    // At most 12 digits keep len below 10^12, so the sum cannot overflow a 64-bit size_t.
    if (nl2 == std::string_view::npos || nl2 == 0 || nl2 > 12) return false;
    size_t len = 0;
    for (char c : pack.substr(0, nl2)) {
      if (c < '0' || c > '9') return false;
      len = len * 10 + static_cast<size_t>(c - '0');
    }
    pack.remove_prefix(nl2 + 1);
    // Needed before the cut below: substr would quietly shorten the entry, and remove_prefix past
    // the end is undefined.
    if (len > pack.size()) return false;
    found.emplace_back(std::move(key), Asset{pack.substr(0, len), Encoding::Brotli});
    pack.remove_prefix(len);
  }
  // The table is touched only once the whole pack has been read, which is what keeps a malformed
  // one from adding anything.
  for (auto& [k, a] : found) table.add(std::move(k), a);
  return true;
}

Result<std::string> inflate(const Asset& asset) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return Error{"brotli: out of memory"};
  std::string out;
  const uint8_t* next_in = reinterpret_cast<const uint8_t*>(asset.stored.data());
  size_t avail_in = asset.stored.size();
  std::array<uint8_t, 1 << 16> buf;
  BrotliDecoderResult r;
  // All the input is offered at once, and each round empties a 64 KiB buffer into out. Only a full
  // buffer calls for another round; a wish for more input must end the loop, as there is none to
  // give.
  do {
    uint8_t* next_out = buf.data();
    size_t avail_out = buf.size();
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buf.data()), buf.size() - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  // The error code is read from the decoder state, so the text is copied before the state is
  // destroyed.
  std::string err = r == BROTLI_DECODER_RESULT_SUCCESS
                        ? ""
                        : BrotliDecoderErrorString(BrotliDecoderGetErrorCode(st));
  BrotliDecoderDestroyInstance(st);
  // Tested before err, which is filled in this case too, so that a cut-off stream gets the plainer
  // message.
  if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return Error{"brotli: truncated stream"};
  if (!err.empty()) return Error{"brotli: " + err};
  return out;
}

namespace {

// Returns -1 for anything but a hex digit, since 0 is a valid value.
int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes in a single pass, so "%2541" becomes "%41" and not "A". An incomplete or non-hex escape
// such as "%4" or "%zz" stays as written.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Length of the valid UTF-8 sequence at s[i], or 0.
size_t utf8_len(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c >= 0xE0 && c <= 0xEF) { n = 3; if (c == 0xE0) lo = 0xA0; if (c == 0xED) hi = 0x9F; }
  else if (c >= 0xF0 && c <= 0xF4) { n = 4; if (c == 0xF0) lo = 0x90; if (c == 0xF4) hi = 0x8F; }
  else return 0;
  // Checked before the later bytes are read, so a sequence cut off by the end of the text counts
  // as invalid.
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  return n;
}

// Each bad byte gets its own U+FFFD and reading resumes at the very next byte: E2 82 followed by
// "A" gives two replacement characters and then "A".
std::string replace_bad_utf8(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_len(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Only s is folded to upper case, so p has to be given in upper case.
bool starts_with_nocase(std::string_view s, std::string_view p) {
  if (s.size() < p.size()) return false;
  for (size_t i = 0; i < p.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(s[i])) != p[i]) return false;
  return true;
}

// Looks at the last path segment alone, so the dot in "v1.2/readme" does not count and the result
// is application/octet-stream. An extension not listed here gives text/html.
std::string type_from_extension(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "css" || ext == "less" || ext == "sass" || ext == "styl") return "text/css";
  if (ext == "json") return "application/json";
  if (ext == "svg") return "image/svg+xml";
  return "text/html";
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string sniff(std::string_view body) {
  static constexpr std::string_view html_openings[] = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
      "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
  static constexpr std::pair<std::string_view, std::string_view> signatures[] = {
      {"\x89PNG\r\n\x1A\n", "image/png"}, {"GIF87a", "image/gif"}, {"GIF89a", "image/gif"},
      {"\xFF\xD8\xFF", "image/jpeg"},     {"%PDF-", "application/pdf"}};
  for (const auto& [sig, type] : signatures)
    if (body.substr(0, sig.size()) == sig) return std::string(type);

  size_t i = body.find_first_not_of(" \t\n\r\f");
  std::string_view rest = i == std::string_view::npos ? std::string_view{} : body.substr(i);
  // The opening must be followed by a space or ">", so "<B" matches "<b>" but not "<button>".
  // Leading white space is skipped here, but not for the binary signatures above.
  for (std::string_view open : html_openings)
    if (starts_with_nocase(rest, open) && rest.size() > open.size() &&
        (rest[open.size()] == ' ' || rest[open.size()] == '>'))
      return "text/html";
  if (rest.substr(0, 5) == "<?xml") return "text/xml";
  return "";
}

Response serve(const AssetTable& table, std::string_view target, std::string_view origin) {
  // The split comes before the decoding, so an encoded "%3F" stays part of the path.
  // "/settings/?tab=1" ends up as p = "settings".
  std::string_view path = target.substr(0, target.find_first_of("?#"));
  if (ends_with(path, "/")) path.remove_suffix(1);
  std::string p = replace_bad_utf8(percent_decode(path));
  // A request for "/" is empty by now; filling it in also makes the front() below valid.
  if (p.empty()) p = "index.html";
  if (p.front() == '/') p.erase(0, 1);

  const Asset* found = nullptr;
  // The order is exact name, ".html", folder index, then the page, so an unknown path is still
  // answered with status 200.
  for (const std::string& key : {"/" + p, "/" + p + ".html", "/" + p + "/index.html",
                                 std::string("/index.html")})
    if ((found = table.find(key))) break;

  Response r;
  Result<std::string> body = found ? inflate(*found) : Error{"asset not found: index.html"};
  if (!body) {
    r.status = 500;
    r.content_type = "text/plain";
    r.body = body.error().text;
    return r;
  }
  r.body = body.release();
  std::string sniffed = sniff(r.body);
  // The extension is that of the requested path, not of the entry found. The body's first bytes
  // win over it except for ".svg", where an XML opening would otherwise give text/xml.
  r.content_type = sniffed.empty() || ends_with(p, ".svg") ? type_from_extension(p) : sniffed;
  r.headers.emplace_back("Access-Control-Allow-Origin", std::string(origin));
  // The page runs only its own scripts and reaches only what it loads, so that
  // an injected script could neither run nor reach the bridge.
  if (r.content_type == "text/html") r.headers.emplace_back("Content-Security-Policy", std::string(embedded::page_policy()));
  return r;
}

}  // namespace vellora::assets
