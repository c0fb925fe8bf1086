// The test that tells a card's markup from its plain text, so that the merge and the
// audit read a plain text holding "<" as text, as the page does.
#include "markup.hpp"

#include <cctype>
#include <initializer_list>
#include <string>
#include <vector>

namespace vs {

namespace {

// The cast matters: the character tests of <cctype> are undefined for negative values, which bytes
// above 127 can be.
bool markup_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == ':' || c == '-'; }
bool markup_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool in_list(std::string_view name, std::initializer_list<std::string_view> list) {
  for (auto n : list)
    if (n == name) return true;
  return false;
}

}  // namespace

// Goes from one "<" to the next with a stack of the open elements' names, and the first thing that
// does not fit makes the whole text plain. "a < b" fails at the space after "<"; "<b>x</b>" pushes
// b, pops it and ends with an empty stack, so it is markup.
bool is_markup(std::string_view s) {
  std::size_t i = s.find('<');
  if (i == std::string_view::npos) return false;
  std::vector<std::string> open;
  while (i != std::string_view::npos) {
    if (s.compare(i, 4, "<!--") == 0) {
      // The search starts after the four opening characters, so "<!-->" does not close itself. A
      // "<" inside the comment is skipped.
      auto end = s.find("-->", i + 4);
      if (end == std::string_view::npos) return false;
      i = s.find('<', end + 3);
      continue;
    }
    std::size_t k = i + 1;
    bool closing = k < s.size() && s[k] == '/';
    if (closing) ++k;
    if (k >= s.size() || !std::isalpha(static_cast<unsigned char>(s[k]))) return false;
    std::size_t name_start = k;
    while (k < s.size() && markup_name_char(s[k])) ++k;
    std::string name = lower(s.substr(name_start, k - name_start));
    bool attrs = false;
    // Attributes: white space, a name, "=", a quoted value.
    for (;;) {
      std::size_t j = k;
      while (j < s.size() && markup_space(s[j])) ++j;
      // Without white space before it, no attribute is read: in a="1"b="2" the loop stops at b,
      // and the test for ">" below then refuses the tag.
      if (j == k || j >= s.size()) break;
      char c = s[j];
      if (!(std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':')) break;
      std::size_t n = j;
      while (n < s.size() && (std::isalnum(static_cast<unsigned char>(s[n])) || s[n] == '-' || s[n] == '_' || s[n] == ':' || s[n] == '.')) ++n;
      if (n >= s.size() || s[n] != '=' || n + 1 >= s.size()) return false;
      char q = s[n + 1];
      if (q != '"' && q != '\'') return false;
      // A quoted value may hold "<" or ">", since the scan resumes after its closing quote.
      auto close = s.find(q, n + 2);
      if (close == std::string_view::npos) return false;
      k = close + 1;
      attrs = true;
    }
    while (k < s.size() && markup_space(s[k])) ++k;
    bool self = k < s.size() && s[k] == '/';
    if (self) ++k;
    if (k >= s.size() || s[k] != '>') return false;
    if (in_list(name, {"script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes", "noscript", "plaintext"}))
      return false;
    bool is_void = in_list(name, {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "param", "source", "track", "wbr"});
    if (closing) {
      // Void elements are never pushed, so a closing tag such as "</br>" finds no match here and
      // is refused.
      if (attrs || self || open.empty() || open.back() != name) return false;
      open.pop_back();
    } else if (!is_void) {
      // "<br/>" is accepted, "<div/>" is not.
      if (self) return false;
      open.push_back(std::move(name));
    }
    i = s.find('<', k + 1);
  }
  // An element left open, as in "<p>a", makes the text plain.
  return open.empty();
}

}  // namespace vs
