/*
 * Turns stored role names and admin flags into a pass or a 403. check_access picks the path from
 * the route's Need: project roles are read from members by require_role and judged by check_role,
 * while the admin flag is read from users. The outcome lands in the context's role and admin
 * fields for the handler to use. Nothing is cached between calls, so a changed row counts at the
 * next check.
 */
#include "roles.hpp"

#include <algorithm>

namespace vs {

std::string_view role_name(Role r) {
  switch (r) {
    case Role::owner: return "owner";
    case Role::editor: return "editor";
    case Role::viewer: return "viewer";
  }
  return "viewer";
}

Role role_of(std::string_view name) {
  // Unrecognised text becomes viewer, the role with the fewest rights, so an odd row cannot widen
  // access.
  return name == "owner" ? Role::owner : name == "editor" ? Role::editor : Role::viewer;
}

Role require_role(Db& db, const std::string& project_id, const Principal& who, std::initializer_list<Role> allowed) {
  auto q = db.query("SELECT role FROM members WHERE project_id = ? AND user_id = ?");
  q.with(project_id, who.user_id);
  return check_role(q.step() ? std::optional<Role>(role_of(q.view(0))) : std::nullopt, allowed);
}

Role check_role(std::optional<Role> found, std::initializer_list<Role> allowed) {
  if (!found) fail(403, "accès refusé", "not_member");
  const Role role = *found;
  if (std::find(allowed.begin(), allowed.end(), role) == allowed.end()) {
    // Tested before the viewer case, so a viewer on an owner-only route gets forbidden_role, not
    // read_only.
    bool owner_only = allowed.size() == 1 && *allowed.begin() == Role::owner;
    if (owner_only) fail(403, "réservé au propriétaire", "forbidden_role");
    if (role == Role::viewer) fail(403, "Lecture seule — rôle observateur", "read_only");
    fail(403, "accès refusé", "forbidden_role");
  }
  return role;
}

namespace {

bool is_admin(Db& db, const Principal& who) {
  auto q = db.query("SELECT is_admin FROM users WHERE id = ?");
  q.with(who.user_id);
  return q.step() && q.integer(0) != 0;
}

}  // namespace

void require_admin(Db& db, const Principal& who) {
  if (!is_admin(db, who)) fail(403, "réservé aux administrateurs", "not_admin");
}

void check_access(Ctx& c, const RouteEntry& r) {
  if (r.need == Need::none) return;
  const Principal& me = c.me();
  // A route's own check replaces the whole switch; role and admin are then set only if it sets
  // them.
  if (r.check) return r.check(c);
  auto& db = c.db();
  switch (r.need) {
    case Need::none: return;
    case Need::admin:
      require_admin(db, me);
      c.admin = true;
      return;
    case Need::trainer:
      c.admin = is_admin(db, me);
      if (!c.admin && me.account_type != "editor")
        fail(403, "réservé aux formateurs et aux administrateurs", "not_trainer");
      return;
    case Need::member:
    case Need::editor:
    case Need::owner: {
      auto project = r.project ? r.project(c) : c.param(1);
      auto allowed = r.need == Need::member ? kAnyMember : r.need == Need::editor ? kWriters : kOwnerOnly;
      c.role = require_role(db, project, me, allowed);
      return;
    }
  }
}

}  // namespace vs
