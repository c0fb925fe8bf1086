// Bytes built into the program: the compressed page and its module, the application
// configuration and the default window icon. Defined by a generated source.
#pragma once

#include <string_view>

namespace vellora::embedded {

std::string_view page_brotli();
std::string_view page_script_brotli();
// The chunks the module imports: repeated "/chunks/NAME.js\n", the length of its
// brotli bytes in decimal, "\n", the bytes.
std::string_view page_chunks_pack();
std::string_view page_policy();  // the page's content security policy, written by its build
std::string_view app_config_json();
std::string_view window_icon_rgba();  // 32 x 32 RGBA, 4,096 bytes

}  // namespace vellora::embedded
