// The file commands the page calls, off the main thread, and the download naming.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "permissions.h"

namespace vellora::bridge {

// A command's answer: a JSON value, or raw bytes (a file read) the page decodes itself.
struct FsResult {
  nlohmann::json value;
  std::optional<std::string> bytes;
};

// Runs one file command ("exists", "read_dir", ...) once its path passed the scopes.
// write_text_file writes `body`, the text's UTF-8 bytes. Throws CommandError.
FsResult run_fs_command(const PermissionTable& table, const Granted& granted, const PickedScope& picked,
                        const std::string& command, const nlohmann::json& args, const std::string& body = {});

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

}  // namespace vellora::bridge
