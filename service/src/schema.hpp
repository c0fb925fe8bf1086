#pragma once

#include "db.hpp"

namespace vs {

// Brings the database to the newest schema, one numbered step at a time,
// each in its own transaction. Returns the version reached.
int migrate(Db& db);

}  // namespace vs
