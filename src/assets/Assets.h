// The asset table compiled into the program and the rule that answers the web
// view's requests from it. The page is stored brotli-compressed and inflated on
// every request, so only the compressed bytes stay in memory.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Result.h"

namespace vellora::assets {

enum class Encoding { Brotli };

struct Asset {
  std::string_view stored;  // bytes as embedded
  Encoding encoding = Encoding::Brotli;
};

// Keys carry their leading "/" ("/index.html").
class AssetTable {
 public:
  void add(std::string key, Asset asset);
  const Asset* find(std::string_view key) const;
  size_t size() const { return entries_.size(); }

 private:
  std::vector<std::pair<std::string, Asset>> entries_;
};

// The table `run` lays out: "/index.html" holding the embedded page,
// "/app.js" its module and "/chunks/NAME.js" each chunk the module imports.
AssetTable embedded_table();

// Adds the chunks of a pack (see embedded::page_chunks_pack) to `table`; false, with
// nothing added, when the pack is malformed.
bool add_pack(AssetTable& table, std::string_view pack);

Result<std::string> inflate(const Asset& asset);

struct Response {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Answers a request for `target` (path with optional query and fragment).
// Every path the table lacks falls back to the page itself.
Response serve(const AssetTable& table, std::string_view target, std::string_view origin);

// Content type guessed from the first bytes; empty when nothing is recognised.
std::string sniff(std::string_view body);

}  // namespace vellora::assets
