// Card texts as stored: markup written by the page's editor, or plain text.
#pragma once

#include <string_view>

namespace vs {

// Whether a stored card text is markup as the page's editor serialises it, or plain
// text in which "<" and "&" are characters: tag names of letters, digits, ':' and
// '-', attributes with quoted values only, every element but the void ones closed in
// order, comments whole, no element whose content the serialiser writes raw. The
// page's own test (page/core/text.js) reads the same texts the same way.
bool is_markup(std::string_view s);

}  // namespace vs
