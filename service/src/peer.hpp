// The client address that limits are keyed on. Behind a reverse proxy every
// request comes from the proxy; the proxies named at start-up are believed
// about who sent the request (X-Forwarded-For), no one else is.
#pragma once

#include <httplib.h>

#include <string>

namespace vs {

// `list`: addresses or networks (CIDR), separated by commas or spaces. False,
// with `error` set, when one of them cannot be read.
bool set_trusted_proxies(const std::string& list, std::string& error);

// The socket's peer, unless it is a trusted proxy: then the right-most
// address of X-Forwarded-For that is not itself a trusted proxy (the
// left-most one when every hop is trusted). A forwarded entry that is not an
// address ends the walk at the last hop believed.
std::string client_address(const httplib::Request& req);

// The network the client is in, as shares of what all clients may use are
// kept: its IPv4 /24 or IPv6 /64 ("203.0.113.0/24", "2001:db8:1:2::/64").
std::string client_network(const httplib::Request& req);

}  // namespace vs
