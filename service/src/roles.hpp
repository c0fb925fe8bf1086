// The role checks: the one the router runs on every route before its
// handler (the role the route declares: a project's member, editor or owner,
// a trainer, an administrator), and the checks handlers run again inside
// their own transaction.
#pragma once

#include "db.hpp"
#include "http.hpp"

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace vs {

std::string_view role_name(Role r);

// The caller's role on the project when it is one of `allowed`; otherwise
// 403 (never 401, which would sign the user out; and never 404, which is
// kept for unknown routes). An unknown project answers like a project the
// caller is not a member of.
Role require_role(Db& db, const std::string& project_id, const Principal& who, std::initializer_list<Role> allowed);
// The same check on a role already read (none: not a member).
Role check_role(std::optional<Role> role, std::initializer_list<Role> allowed);
Role role_of(std::string_view name);

// 403 unless the caller's account is an administrator (read from the store at
// each request, so a flag taken away holds at once).
void require_admin(Db& db, const Principal& who);

// The dispatcher's check of a route's Need: 401 without a session on a
// route that needs one, then the role; fills ctx.role and ctx.admin.
void check_access(Ctx& c, const RouteEntry& r);

inline constexpr std::initializer_list<Role> kAnyMember = {Role::owner, Role::editor, Role::viewer};
inline constexpr std::initializer_list<Role> kWriters = {Role::owner, Role::editor};
inline constexpr std::initializer_list<Role> kOwnerOnly = {Role::owner};

}  // namespace vs
