/*
 * Works out which address a request comes from when proxies may stand in front, and gives it as
 * text, either whole or cut to its network. set_trusted_proxies fills g_trusted, which each lookup
 * then reads without a lock, so the list must be set before requests are handled on other threads.
 * Addresses are compared as 16 bytes throughout, and both public lookups go through client_bytes.
 */
#include "peer.hpp"

#include "util.hpp"

#include <boost/asio/ip/address.hpp>

#include <array>
#include <optional>
#include <vector>

namespace vs {

namespace {

namespace ip = boost::asio::ip;

// An address as 16 bytes (IPv4 as IPv4-mapped IPv6), so one test covers both.
using Bytes = std::array<unsigned char, 16>;

// Accepts surrounding white space and the bracketed form of IPv6; text that is not an address
// gives nullopt.
std::optional<Bytes> bytes_of(std::string_view text) {
  std::string s = trim(text);
  if (s.size() > 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  boost::system::error_code ec;
  auto a = ip::make_address(s, ec);
  if (ec) return std::nullopt;
  if (a.is_v4()) return ip::make_address_v6(ip::v4_mapped, a.to_v4()).to_bytes();
  return a.to_v6().to_bytes();
}

struct Net {
  Bytes base{};
  int bits = 128;
  // Compares the first `bits` bits, byte by byte. An IPv4 /20 is stored as 116: bytes 0 to 13 are
  // compared whole, byte 14 has 4 bits left and mask 0xf0, and byte 15 has none left, which ends
  // the test.
  bool holds(const Bytes& b) const {
    for (int i = 0; i < 16; ++i) {
      int left = bits - i * 8;
      if (left <= 0) return true;
      unsigned char mask = left >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - left));
      if ((b[i] & mask) != (base[i] & mask)) return false;
    }
    return true;
  }
};

std::vector<Net> g_trusted;

bool trusted(const Bytes& b) {
  for (const auto& n : g_trusted)
    if (n.holds(b)) return true;
  return false;
}

// The text of an address in its usual form (IPv4 without its IPv6 prefix).
std::string printable(const Bytes& b) {
  auto v6 = ip::address_v6(b);
  if (v6.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, v6).to_string();
  return v6.to_string();
}

}  // namespace

// The list is built aside and swapped in only once every item is read, so an invalid item leaves
// the former one in force. An empty list trusts no proxy.
bool set_trusted_proxies(const std::string& list, std::string& error) {
  std::vector<Net> nets;
  std::size_t i = 0;
  while (i < list.size()) {
    auto j = list.find_first_of(", \t", i);
    if (j == std::string::npos) j = list.size();
    std::string item = list.substr(i, j - i);
    i = j + 1;
    if (item.empty()) continue;
    Net n;
    auto slash = item.find('/');
    auto addr = bytes_of(item.substr(0, slash));
    if (!addr) {
      error = "invalid trusted proxy: " + item;
      return false;
    }
    n.base = *addr;
    bool v4 = ip::address_v6(*addr).is_v4_mapped();
    if (slash != std::string::npos) {
      auto len = item.substr(slash + 1);
      int max = v4 ? 32 : 128;
      // The length and digit tests come before std::stoi, which would throw on text without digits
      // or on a number too large.
      if (len.empty() || len.size() > 3 || len.find_first_not_of("0123456789") != std::string::npos ||
          std::stoi(len) > max) {
        error = "invalid trusted proxy: " + item;
        return false;
      }
      // IPv4 prefixes count from after the 96 mapped bits, so /8 becomes 104. An item without a
      // slash keeps 128, a single address.
      n.bits = std::stoi(len) + (v4 ? 96 : 0);
    }
    nets.push_back(n);
  }
  g_trusted = std::move(nets);
  return true;
}

namespace {
std::optional<Bytes> client_bytes(const httplib::Request& req) {
  auto peer = bytes_of(req.remote_addr);
  if (!peer) return std::nullopt;
  // The header is read only when the peer itself is a trusted proxy, since any client can send
  // one.
  if (g_trusted.empty() || !trusted(*peer)) return peer;
  // Every X-Forwarded-For line, in order, as one list.
  std::vector<std::string> hops;
  auto range = req.headers.equal_range("X-Forwarded-For");
  for (auto it = range.first; it != range.second; ++it) {
    const std::string& v = it->second;
    std::size_t i = 0;
    while (i <= v.size()) {
      auto j = v.find(',', i);
      if (j == std::string::npos) j = v.size();
      hops.push_back(v.substr(i, j - i));
      i = j + 1;
    }
  }
  Bytes client = *peer;
  // Each proxy appends the address it saw, so the nearest hop is last and the walk goes backwards
  // to the first address that is not trusted. With P1 and P2 trusted, a request from P1 carrying
  // "A, B, P2" gives B; A is only what B claimed. An unreadable hop ends the walk at the last
  // address read.
  for (auto h = hops.rbegin(); h != hops.rend(); ++h) {
    auto b = bytes_of(*h);
    if (!b) break;
    client = *b;
    if (!trusted(client)) break;
  }
  return client;
}
}  // namespace

std::string client_address(const httplib::Request& req) {
  auto client = client_bytes(req);
  return client ? printable(*client) : req.remote_addr;
}

// Clears the host part so that neighbouring addresses give the same text: the last byte for IPv4,
// the last eight for IPv6. A peer address that cannot be parsed is returned as it stands, without
// a prefix length.
std::string client_network(const httplib::Request& req) {
  auto client = client_bytes(req);
  if (!client) return req.remote_addr;
  bool v4 = ip::address_v6(*client).is_v4_mapped();
  int keep = v4 ? 15 : 8;  // bytes of the prefix: 12 mapped + 3, or 8
  for (int i = keep; i < 16; ++i) (*client)[i] = 0;
  return printable(*client) + (v4 ? "/24" : "/64");
}

}  // namespace vs
