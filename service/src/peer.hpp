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

}  // namespace vs
