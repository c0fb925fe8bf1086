// The file commands the page calls, off the main thread, and the download naming.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "permissions.h"

namespace vellora::bridge {

// A command's answer: a JSON value, or for read_text_file the file's text (UTF-8).
struct FsResult {
  nlohmann::json value;
  std::optional<std::string> text;
};

// Runs one file command ("exists", "read_dir", ...) once its path passed the scopes.
// write_text_file writes `body`, the text as UTF-8; read_file answers the bytes as
// a list of numbers. Throws CommandError.
FsResult run_fs_command(const PermissionTable& table, const Granted& granted, const PickedScope& picked,
                        const std::string& command, const nlohmann::json& args, const std::string& body = {});

// True for the fs commands run_fs_command implements.
bool is_fs_command(const std::string& command);

// Replaces `path` whole: a temporary file in the same folder, flushed, then renamed
// over it, so a crash leaves the old file or the new one. Errors name `shown`.
void write_atomically(const std::string& path, const std::string& bytes, const std::string& shown);

// Bytes to text as a web page's UTF-8 decoder does it: a leading byte-order mark
// dropped, each invalid sequence replaced by U+FFFD.
std::string decode_utf8(const std::string& bytes);

// A plain file name out of a suggested one: no folders, never empty.
std::string safe_file_name(const std::string& suggested);

// Creates an empty file for `name` in `folder` that overwrites nothing: "name.ext",
// else "name (1).ext", "name (2).ext", ... Returns its path; throws CommandError.
std::string reserve_unique_file(const std::string& folder, const std::string& name);

}  // namespace vellora::bridge
