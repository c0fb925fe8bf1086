// Outbound fetches of pages named by users (the shelf's pre-fill): only http(s)
// to hosts whose every address is public, pinned to the address that was checked,
// checked again at each redirect, with a size and a time bound.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace vs {

enum class FetchStatus {
  ok,           // a 2xx answer, body within the bound
  refused,      // not http(s), credentials in the address, or a non-public address
  unreachable,  // no such host, no connection, timeout, or an error answer
  too_large,    // the body passed the bound
};

struct FetchResult {
  FetchStatus status = FetchStatus::unreachable;
  std::string body;
  std::string content_type;
  std::string final_url;
  std::string reason;  // for the log and the caller's message
};

struct FetchLimits {
  std::size_t max_bytes = 1u << 20;
  std::chrono::seconds timeout{6};
  int max_redirects = 4;
};

// True for an address (numeric IPv4 or IPv6 text) that routes on the public internet.
bool is_public_address(const std::string& ip);

FetchResult fetch_public(const std::string& url, const FetchLimits& limits = {});

}  // namespace vs
