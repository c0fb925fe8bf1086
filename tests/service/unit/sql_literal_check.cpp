// Compiled, never run: statements are cached by the address of their text,
// so Db::query must take a string literal and refuse at compile time any
// text whose address may be reused. CMake compiles this once per SQL_CASE;
// the first must compile, every other must not.
#include <string>

#include "db.hpp"

void use(vs::Db& db, bool which) {
#if SQL_CASE == 0
  // Literals, one per call, also when a condition picks between two.
  auto q = which ? db.query("SELECT 1") : db.query("SELECT 22");
  static constexpr char kNamed[] = "SELECT 3";
  db.query(kNamed);
#elif SQL_CASE == 1
  std::string sql = "SELECT 1";
  if (which) sql += " + 1";
  db.query(sql.c_str());
#elif SQL_CASE == 2
  char sql[] = "SELECT 1";
  db.query(sql);
#elif SQL_CASE == 3
  db.query(which ? "SELECT 1" : "SELECT 22");
#endif
}
