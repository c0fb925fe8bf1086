// Account services: the support message, the data export and the deletion.
#include "app.hpp"
#include "util.hpp"

namespace vs {

namespace {

std::string bounded(const Ctx& c, const char* key, std::size_t max_chars) {
  auto v = trim(c.opt_string(key).value_or(""));
  if (utf8_length(v) > max_chars)
    fail(400, std::string("champ « ") + key + " » trop long", "too_long",
         std::to_string(max_chars) + " caractères au plus");
  return v;
}

}  // namespace

void add_account_routes(Router& r, App& app) {
  // Sent with or without a session; the page sends none.
  r.post(kAuth + "/support", Auth::optional, [&app](Ctx& c) {
    auto message = bounded(c, "message", 20000);
    if (message.empty()) fail(400, "message vide", "empty_message");
    auto email = bounded(c, "email", 254);
    auto subject = bounded(c, "subject", 300);
    auto build = bounded(c, "build", 200);
    auto lang = bounded(c, "lang", 10);
    auto& db = Db::local();
    Tx tx(db);
    db.query(
          "INSERT INTO support_messages (id, user_id, email, subject, message, build, lang, created_at) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?)")
        .with(new_id("s_"), c.principal ? std::optional(c.principal->user_id) : std::nullopt, email, subject, message,
              build, lang, now_iso())
        .run();
    tx.commit();
    Mail m;
    m.to = app.settings.admin.empty() ? "support" : app.settings.admin;
    m.reply_to = plausible_email(normalize_email(email)) ? normalize_email(email) : "";
    m.subject = "[support] " + (subject.empty() ? std::string("(sans objet)") : subject);
    m.body = "De : " + (email.empty() ? std::string("(anonyme)") : email) + "\nBuild : " + build +
             "\nLangue : " + lang + "\n\n" + message + "\n";
    m.kind = "support";
    // The message is stored either way; a failed mail is only logged.
    app.outbox.send(m);
    c.json(Json::object());
  });

  app.export_sections.emplace_back("account", [](Db& db, const Principal& me) { return user_profile(db, me.user_id); });
  app.export_sections.emplace_back("support_messages", [](Db& db, const Principal& me) {
    Json list = Json::array();
    auto q = db.query(
        "SELECT id, email, subject, message, build, lang, created_at FROM support_messages WHERE user_id = ? "
        "ORDER BY created_at");
    q.with(me.user_id);
    while (q.step())
      list.push_back(Json{{"id", q.text(0)}, {"email", q.text(1)}, {"subject", q.text(2)}, {"message", q.text(3)},
                          {"build", q.text(4)}, {"lang", q.text(5)}, {"created_at", q.text(6)}});
    return list;
  });

  // Everything held about the account, never a password hash or a token.
  r.get(kAuth + "/export", Auth::required, [&app](Ctx& c) {
    auto& db = Db::local();
    Tx tx(db, false);  // one consistent snapshot
    Json out;
    out["exported_at"] = now_iso();
    for (auto& [name, section] : app.export_sections) out[name] = section(db, c.me());
    tx.commit();
    c.res.set_header("Content-Disposition", "attachment; filename=\"vellora-export.json\"");
    c.json(out);
  });

  // Owned projects go with the account (their memberships with them); the
  // account leaves the projects of others.
  r.del(kAuth + "/account", Auth::required, [&app](Ctx& c) {
    auto& db = Db::local();
    Tx tx(db);
    db.query("DELETE FROM users WHERE id = ?").with(c.me().user_id).run();
    tx.commit();
    for (auto& hook : app.after_account_deleted) hook(db, c.me());
    c.no_content();
  });
}

}  // namespace vs
