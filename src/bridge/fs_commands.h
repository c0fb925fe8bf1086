// The file commands the page calls, off the main thread, and the download naming.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "permissions.h"

namespace vellora::bridge {

// Runs one file command ("exists", "read_dir", ...) after its path passed the scopes.
// read_text_file / read_file answer the bytes as base64 (the page decodes them);
// write_text_file takes them the same way in "data". Throws CommandError.
nlohmann::json run_fs_command(const PermissionTable& table, const Granted& granted,
                              const PickedScope& picked, const std::string& command,
                              const nlohmann::json& args);

// True for the fs commands run_fs_command implements.
bool is_fs_command(const std::string& command);

// Replaces `path` whole: a temporary file in the same folder, flushed, then renamed
// over it, so a crash leaves the old file or the new one. Errors name `shown`.
void write_atomically(const std::string& path, const std::string& bytes, const std::string& shown);

// A plain file name out of a suggested one: no folders, never empty.
std::string safe_file_name(const std::string& suggested);

// Creates an empty file for `name` in `folder` that overwrites nothing: "name.ext",
// else "name (1).ext", "name (2).ext", ... Returns its path; throws CommandError.
std::string reserve_unique_file(const std::string& folder, const std::string& name);

std::string base64_encode(const std::string& bytes);
std::string base64_decode(const std::string& text);

}  // namespace vellora::bridge
