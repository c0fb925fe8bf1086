#include "fetch.hpp"

#include "util.hpp"

#include <httplib.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

namespace vs {

namespace {

struct Target {
  std::string scheme;  // "http" or "https"
  std::string host;    // without brackets
  int port = 0;
  std::string path;    // with the query, "/" at least
};

std::optional<Target> parse_url(const std::string& url) {
  auto sep = url.find("://");
  if (sep == std::string::npos) return std::nullopt;
  Target t;
  t.scheme = lower_ascii(url.substr(0, sep));
  if (t.scheme != "http" && t.scheme != "https") return std::nullopt;
  auto rest = url.substr(sep + 3);
  auto end = rest.find_first_of("/?#");
  auto authority = rest.substr(0, end);
  t.path = end == std::string::npos ? "/" : rest.substr(end);
  if (auto hash = t.path.find('#'); hash != std::string::npos) t.path.erase(hash);
  if (t.path.empty() || t.path[0] != '/') t.path = "/" + t.path;
  // Credentials in the address would be sent to whoever answers.
  if (authority.empty() || authority.find('@') != std::string::npos) return std::nullopt;
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  std::string port_text;
  if (authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    t.host = authority.substr(1, close - 1);
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port_text = after.substr(1);
    }
  } else {
    auto colon = authority.rfind(':');
    t.host = authority.substr(0, colon);
    if (colon != std::string::npos) port_text = authority.substr(colon + 1);
  }
  t.host = lower_ascii(t.host);
  if (t.host.empty()) return std::nullopt;
  t.port = t.scheme == "https" ? 443 : 80;
  if (!port_text.empty()) {
    if (port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    t.port = std::stoi(port_text);
    if (t.port < 1 || t.port > 65535) return std::nullopt;
  }
  return t;
}

bool v4_public(std::uint32_t a) {
  auto in = [a](std::uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
  return !(in(0x00000000, 8) || in(0x0A000000, 8) || in(0x64400000, 10) || in(0x7F000000, 8) ||
           in(0xA9FE0000, 16) || in(0xAC100000, 12) || in(0xC0000000, 24) || in(0xC0000200, 24) ||
           in(0xC0A80000, 16) || in(0xC6120000, 15) || in(0xC6336400, 24) || in(0xCB007100, 24) ||
           in(0xE0000000, 4) || in(0xF0000000, 4));
}

bool v6_public(const unsigned char* b) {
  // IPv4-mapped and NAT64 addresses are judged by the IPv4 address inside.
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static const unsigned char nat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  if (!std::memcmp(b, mapped, 12) || !std::memcmp(b, nat64, 12))
    return v4_public((std::uint32_t(b[12]) << 24) | (std::uint32_t(b[13]) << 16) | (std::uint32_t(b[14]) << 8) | b[15]);
  // Global unicast only (2000::/3), without documentation and 6to4 ranges.
  if ((b[0] & 0xe0) != 0x20) return false;
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;
  if (b[0] == 0x20 && b[1] == 0x02) return false;
  return true;
}

// Every address the host resolves to, as text; empty when it does not resolve.
std::vector<std::string> resolve(const std::string& host, int port) {
  std::vector<std::string> out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return out;
  for (auto* p = res; p; p = p->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (p->ai_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr, buf, sizeof buf);
    else if (p->ai_family == AF_INET6)
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr, buf, sizeof buf);
    if (*buf) out.emplace_back(buf);
  }
  freeaddrinfo(res);
  return out;
}

std::string resolve_location(const Target& from, const std::string& loc) {
  if (loc.find("://") != std::string::npos) return loc;
  std::string host = from.host.find(':') != std::string::npos ? "[" + from.host + "]" : from.host;
  std::string origin = from.scheme + "://" + host + ":" + std::to_string(from.port);
  if (loc.rfind("//", 0) == 0) return from.scheme + ":" + loc;
  if (!loc.empty() && loc[0] == '/') return origin + loc;
  auto slash = from.path.rfind('/', from.path.find('?'));
  return origin + from.path.substr(0, slash + 1) + loc;
}

}  // namespace

bool is_public_address(const std::string& ip) {
  unsigned char b[16];
  if (inet_pton(AF_INET, ip.c_str(), b) == 1)
    return v4_public((std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3]);
  if (inet_pton(AF_INET6, ip.c_str(), b) == 1) return v6_public(b);
  return false;
}

FetchResult fetch_public(const std::string& url, const FetchLimits& limits) {
  FetchResult r;
  auto deadline = std::chrono::steady_clock::now() + limits.timeout;
  std::string current = url;
  for (int hop = 0; hop <= limits.max_redirects; ++hop) {
    auto t = parse_url(current);
    if (!t) {
      r.status = FetchStatus::refused;
      r.reason = "adresse http(s) attendue";
      return r;
    }
    auto addrs = resolve(t->host, t->port);
    if (addrs.empty()) {
      r.status = FetchStatus::unreachable;
      r.reason = "hôte introuvable";
      return r;
    }
    for (const auto& a : addrs)
      if (!is_public_address(a)) {
        r.status = FetchStatus::refused;
        r.reason = "adresse non publique";
        return r;
      }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.status = FetchStatus::unreachable;
      r.reason = "délai dépassé";
      return r;
    }
    std::string host_port = (t->host.find(':') != std::string::npos ? "[" + t->host + "]" : t->host) + ":" +
                            std::to_string(t->port);
    httplib::Client cli(t->scheme + "://" + host_port);
    // The connection goes to the address checked above, never to a second lookup.
    cli.set_hostname_addr_map({{t->host, addrs.front()}});
    auto secs = static_cast<time_t>(left.count() / 1000);
    auto usecs = static_cast<time_t>((left.count() % 1000) * 1000);
    cli.set_connection_timeout(secs, usecs);
    cli.set_read_timeout(secs, usecs);
    cli.set_write_timeout(secs, usecs);
    cli.set_follow_location(false);
    cli.set_keep_alive(false);
    std::string body;
    bool too_large = false;
    httplib::Headers headers = {{"User-Agent", "Vellora-service/1 (resources shelf)"},
                                {"Accept", "text/html,application/xhtml+xml;q=0.9,*/*;q=0.5"}};
    auto res = cli.Get(
        t->path.c_str(), headers,
        [&](const char* data, std::size_t len) {
          if (body.size() + len > limits.max_bytes) {
            too_large = true;
            return false;
          }
          body.append(data, len);
          if (std::chrono::steady_clock::now() > deadline) return false;
          return true;
        });
    if (too_large) {
      r.status = FetchStatus::too_large;
      r.reason = "page trop volumineuse";
      return r;
    }
    if (!res) {
      r.status = FetchStatus::unreachable;
      r.reason = "page injoignable (" + httplib::to_string(res.error()) + ")";
      return r;
    }
    if (res->status >= 300 && res->status < 400 && res->has_header("Location")) {
      current = resolve_location(*t, res->get_header_value("Location"));
      continue;
    }
    if (res->status < 200 || res->status >= 300) {
      r.status = FetchStatus::unreachable;
      r.reason = "réponse HTTP " + std::to_string(res->status);
      return r;
    }
    r.status = FetchStatus::ok;
    r.body = std::move(body);
    r.content_type = res->get_header_value("Content-Type");
    r.final_url = current;
    return r;
  }
  r.status = FetchStatus::unreachable;
  r.reason = "trop de redirections";
  return r;
}

}  // namespace vs
