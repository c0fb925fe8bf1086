// The consistency audit under /api/ai: the owner of a project runs the
// analyser on the stored document; the latest record of each kind is kept
// per project and answered again; each run leaves an audit_done or
// audit_failed notification (and its event) for the owner.
#include "app.hpp"
#include "audit_analyser.hpp"
#include "events.hpp"
#include "project/project_store.hpp"
#include "roles.hpp"
#include "util.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <malloc.h>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <simdjson.h>

namespace vs {

namespace {

std::string str_field(const Json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// Card text kept for the analyser: both analysers read less than this; later
// cards are still counted, by id and title.
constexpr std::size_t kDocText = 8u << 20;

// The stored document of the project, read as the owner, and its name. It is
// walked once, on demand, copying out only what the analyser reads: the cards'
// versions and the notes are skipped in place and never become a tree, so a
// run holds the document's text and at most kDocText of card text.
AuditDoc load_doc(Db& db, const std::string& id, std::string& nom) {
  namespace od = simdjson::ondemand;
  std::string text = project_text(db, id, "owner");
  const std::size_t size = text.size();
  text.resize(size + simdjson::SIMDJSON_PADDING, ' ');
  AuditDoc d;
  std::string type;
  try {
    od::parser parser(text.size());
    od::document doc = parser.iterate(text.data(), size, text.size());
    od::object top = doc.get_object();
    auto str = [](od::value& v) -> std::string {
      std::string_view out;
      if (v.type() != od::json_type::string || v.get_string().get(out)) return "";
      return std::string(out);
    };
    auto tree = [](od::value& v, od::json_type want) -> std::optional<Json> {
      if (v.type() != want) return std::nullopt;
      std::string_view span = want == od::json_type::array ? od::array(v.get_array()).raw_json().value()
                                                           : od::object(v.get_object()).raw_json().value();
      return Json::parse(span);
    };
    std::size_t kept = 0;
    for (auto field : top) {
      std::string_view key = field.unescaped_key().value();
      od::value v = field.value();
      if (key == "nom") {
        nom = str(v);
      } else if (key == "type") {
        type = str(v);
      } else if (key == "json_data" && v.type() == od::json_type::array) {
        d.cards.clear();
        for (auto item : v.get_array()) {
          od::value c = item.value();
          if (c.type() != od::json_type::object) continue;
          AuditCard k;
          std::string html;
          for (auto cf : c.get_object()) {
            std::string_view ck = cf.unescaped_key().value();
            od::value cv = cf.value();
            if (ck == "id") k.id = str(cv);
            else if (ck == "t") k.title = str(cv);
            else if (ck == "s") k.status = str(cv);
            else if (ck == "full" && kept < kDocText) html = str(cv);
          }
          if (kept < kDocText) {
            k.text = k.title + " " + plain_text(html);
            kept += k.text.size();
            k.html = std::move(html);
          } else {
            k.text = k.title + " ";
          }
          d.cards.push_back(std::move(k));
        }
      } else if (key == "characters") {
        if (auto t = tree(v, od::json_type::array)) d.characters = std::move(*t);
      } else if (key == "objects") {
        if (auto t = tree(v, od::json_type::array)) d.objects = std::move(*t);
      } else if (key == "meta" && v.type() == od::json_type::object) {
        for (auto mf : v.get_object()) {
          if (mf.unescaped_key().value() != "world") continue;
          od::value w = mf.value();
          if (auto t = tree(w, od::json_type::object)) d.world = std::move(*t);
        }
      }
    }
  } catch (const simdjson::simdjson_error&) {
    nom.clear();
    return AuditDoc{};
  }
  d.type = type;
  // Only scripts read their speaker heads from the markup.
  if (type != "scenario" && type != "theatre")
    for (auto& c : d.cards) std::string().swap(c.html);
  return d;
}

bool has_words(const AuditDoc& d) {
  for (const auto& c : d.cards) {
    std::string body = c.text.size() > c.title.size() ? c.text.substr(c.title.size() + 1) : "";
    if (body.find_first_not_of(" \t\r\n") != std::string::npos) return true;
  }
  return false;
}

// The latest record of a kind (key "" for the single ones), as stored: JSON
// text, answered as it is.
std::optional<std::string> stored(Db& db, const std::string& id, const std::string& kind, const std::string& key = "") {
  auto q = db.query("SELECT body FROM ai_results WHERE project_id = ? AND kind = ? AND rkey = ?");
  q.with(id, kind, key);
  if (!q.step()) return std::nullopt;
  auto text = q.view(0);
  if (!Json::accept(text)) return std::nullopt;
  return std::string(text);
}

// A later record of the same key replaces the earlier one in its place.
void store(Db& db, const std::string& id, const std::string& kind, const std::string& key, const std::string& body,
           std::optional<std::int64_t> at = std::nullopt) {
  std::int64_t seq = at.value_or(0);
  if (!at) {
    auto q = db.query("SELECT COALESCE(MAX(seq), 0) FROM ai_results WHERE project_id = ?");
    q.with(id);
    if (q.step()) seq = q.integer(0) + 1;
  }
  db.query(
        "INSERT INTO ai_results (project_id, kind, rkey, body, seq, created_at) VALUES (?, ?, ?, ?, ?, ?) "
        "ON CONFLICT (project_id, kind, rkey) DO UPDATE SET body = excluded.body, created_at = excluded.created_at")
      .with(id, kind, key, body, seq, now_iso())
      .run();
}

// A record as text, dated; the tree goes as soon as it is written out.
std::string record_text(Json&& rec) {
  rec["at"] = now_iso();
  std::string text = dump_json(rec);
  Json().swap(rec);
  return text;
}

const char* kinds[] = {"character", "place", "object", "thread"};

// The runs under way, kept in the store so that every instance over it
// agrees: one per project, a few across the service (each holds a worker and
// its document for the whole run). A run's row is held by a lease that its
// instance renews while the run goes; an instance that dies leaves a row that
// lapses, and the next take clears it.
struct RunRules {
  int limit = 2;
  std::chrono::seconds lease{30};
};
RunRules& run_rules() {
  static RunRules r;
  return r;
}

struct Running {
  std::string what, started_at;
};

// One write transaction checks both rules and takes the slot: on SQLite it
// holds the write lock, on PostgreSQL the writers' lock of every instance, so
// no two takes interleave. 0 when taken; else the status of the refusal, with
// the running run's state.
int take_slot(Db& db, const std::string& project, const std::string& run_id, const std::string& what,
              const std::string& started_at, Running& other) {
  const auto now = now_iso();
  Tx tx(db, Tx::Fleeting);
  db.query("DELETE FROM audit_runs WHERE expires_at <= ?").with(now).run();
  {
    auto q = db.query("SELECT what, started_at FROM audit_runs WHERE project_id = ?");
    q.with(project);
    if (q.step()) {
      other = Running{q.text(0), q.text(1)};
      tx.commit();
      return 409;
    }
  }
  std::int64_t running = 0;
  {
    auto q = db.query("SELECT COUNT(*) FROM audit_runs");
    if (q.step()) running = q.integer(0);
  }
  if (running >= run_rules().limit) {
    tx.commit();
    return 503;
  }
  db.query("INSERT INTO audit_runs (project_id, run_id, what, started_at, expires_at) VALUES (?, ?, ?, ?, ?)")
      .with(project, run_id, what, started_at, iso_in(run_rules().lease))
      .run();
  tx.commit();
  return 0;
}

// Held for the whole run: a thread of its own renews the lease (the worker is
// busy with the analyser); on release the row goes, and the run's memory goes
// back to the system (freed blocks would otherwise stay with the worker's arena).
class RunSlot {
 public:
  RunSlot(std::string project, std::string run_id, std::string what, std::string started_at)
      : project_(std::move(project)), run_id_(std::move(run_id)), what_(std::move(what)),
        started_at_(std::move(started_at)) {
    renewer_ = std::thread([this] { renew(); });
  }
  ~RunSlot() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    renewer_.join();
    try {
      DbLease lease;
      auto& db = lease.get();
      Tx tx(db, Tx::Fleeting);
      db.query("DELETE FROM audit_runs WHERE project_id = ? AND run_id = ?").with(project_, run_id_).run();
      tx.commit();
    } catch (const std::exception& e) {
      // The lease lapses by itself.
      std::fprintf(stderr, "vellora-service: audit slot of %s not released: %s\n", project_.c_str(), e.what());
    }
    malloc_trim(0);
  }
  RunSlot(const RunSlot&) = delete;
  RunSlot& operator=(const RunSlot&) = delete;

 private:
  // A third of the lease between renewals: two may be late before it lapses.
  void renew() {
    const auto every = std::chrono::duration_cast<std::chrono::milliseconds>(run_rules().lease) / 3;
    std::unique_ptr<Db> db;
    std::unique_lock lk(mu_);
    while (!cv_.wait_for(lk, every, [&] { return done_; })) {
      lk.unlock();
      try {
        if (!db) db = Db::connect();
        Tx tx(*db, Tx::Fleeting);
        const int kept = db->query("UPDATE audit_runs SET expires_at = ? WHERE project_id = ? AND run_id = ?")
                             .with(iso_in(run_rules().lease), project_, run_id_)
                             .run();
        tx.commit();
        // Renewals too late: the lease lapsed and another take cleared the row. The run
        // takes its slot again where the rules allow, so that limits hold while it goes on.
        if (kept == 0) {
          Running other;
          if (take_slot(*db, project_, run_id_, what_, started_at_, other))
            std::fprintf(stderr, "vellora-service: audit of %s goes on past its lapsed lease, without a slot\n",
                         project_.c_str());
        }
      } catch (const std::exception& e) {
        std::fprintf(stderr, "vellora-service: audit lease of %s not renewed: %s\n", project_.c_str(), e.what());
        db.reset();  // a connection the server dropped is opened anew
      }
      lk.lock();
    }
  }

  std::string project_, run_id_, what_, started_at_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread renewer_;
};

struct Run {
  std::unique_ptr<RunSlot> slot;  // first: released after the document is gone
  std::string id, nom, owner;
  AuditDoc doc;
};

// The route checked the owner. 409 while another run of the project is under way, 503 when the
// service runs as many as it allows; 422 for a manuscript without a word.
// False once the refusal is answered.
bool begin_run(Ctx& c, Run& r, const std::string& what) {
  auto& db = c.db();
  r.id = c.param(1);
  r.owner = c.me().user_id;
  Running other;
  const auto run_id = new_id("r_");
  const auto started_at = now_iso();
  if (int refused = take_slot(db, r.id, run_id, what, started_at, other)) {
    if (refused == 409) {
      c.json(Json{{"error", "un audit est déjà en cours pour ce projet"},
                  {"detail", "« " + other.what + " » lancé le " + other.started_at + " : attends qu'il se termine"},
                  {"code", "audit_running"},
                  {"running", Json{{"what", other.what}, {"started_at", other.started_at}}}},
             409);
    } else {
      c.res.set_header("Retry-After", "30");
      c.json(Json{{"error", "trop d'audits en cours sur le service"},
                  {"detail", "réessaie dans une minute"},
                  {"code", "audit_busy"}},
             503);
    }
    return false;
  }
  r.slot = std::make_unique<RunSlot>(r.id, run_id, what, started_at);
  {
    Tx tx(db, Tx::Read);
    r.doc = load_doc(db, r.id, r.nom);
    tx.commit();
  }
  if (!has_words(r.doc)) fail(422, "manuscrit vide", "empty_manuscript", "aucune cartouche n'a de texte à analyser");
  return true;
}

std::string ended(Db& db, const Run& r, bool ok, const std::string& what) {
  std::string text = (ok ? "Audit terminé — " : "Audit échoué — ") + what + " · " + r.nom;
  return notify(db, r.owner, ok ? "audit_done" : "audit_failed", r.id, "", "", text);
}

// What a run answers: its record under `key` (JSON text, as stored), then
// the fields of `extra`.
struct Answer {
  const char* key;
  std::string record;
  Json extra = Json::object();
};

// Runs `fn` and answers, the record written out as it is (never built again
// as one answer); a failure of the analyser stores nothing and leaves its
// audit_failed notification, whose id travels with the error.
template <typename F>
void run_step(Ctx& c, Run& r, const std::string& what, bool notify_end, F fn) {
  Answer answer;
  try {
    answer = fn();
  } catch (const AnalyserError& e) {
    std::fprintf(stderr, "vellora-service: audit %s of %s failed: %s\n", what.c_str(), r.id.c_str(), e.what());
    Json err{{"error", "échec de l'analyse"}, {"detail", e.what()}, {"code", "ai_failed"}};
    if (notify_end) err["notif_id"] = ended(c.db(), r, false, what);
    c.json(err, 502);
    return;
  }
  if (notify_end) answer.extra["notif_id"] = ended(c.db(), r, true, what);
  r.doc = AuditDoc();  // the document is not needed while the answer goes out
  JsonOut out(c);
  out.raw("{").key(answer.key).raw(answer.record);
  for (auto& [k, v] : answer.extra.items()) out.raw(",").key(k).value(v);
  out.raw("}");
}

Analyser& analyser(App& app) {
  static std::unique_ptr<Analyser> a =
      app.settings.ai_url.empty() ? make_local_analyser() : make_provider_analyser(app.settings);
  return *a;
}

// Offered to author accounts; publisher accounts do not run audits.
void ai_status(Analyser& ai, Ctx& c) {
  bool on = c.me().account_type != "editor";
  c.json(Json{{"enabled", on}, {"model", ai.model()}});
}

// Every entity record of the project, in run order: read in batches, each
// written out before the next is read, so that neither the answer nor a
// transaction is held whole while a slow client reads.
void get_entities(Ctx& c) {
  auto& db = c.db();
  auto id = c.param(1);
  // Rows, and bytes, of a batch (the PostgreSQL client reads a whole result).
  constexpr int kRows = 4;
  constexpr std::size_t kBatch = 1u << 20;
  std::optional<JsonOut> out;
  std::int64_t after_seq = -1;
  std::string after_key;
  bool first = true;
  for (;;) {
    std::vector<std::pair<std::string, std::string>> rows;
    std::size_t bytes = 0;
    {
      Tx tx(db, Tx::Read);
      auto q = db.query(
          "SELECT rkey, body, seq FROM ai_results WHERE project_id = ? AND kind = 'entity' "
          "AND (seq > ? OR (seq = ? AND rkey > ?)) ORDER BY seq, rkey LIMIT ?");
      q.with(id, after_seq, after_seq, after_key, kRows);
      while (bytes < kBatch && q.step()) {
        after_seq = q.integer(2);
        after_key = q.text(0);
        auto body = q.view(1);
        if (!Json::accept(body)) continue;
        bytes += body.size();
        rows.emplace_back(after_key, std::string(body));
      }
      tx.commit();
    }
    if (rows.empty()) break;
    if (!out) {
      out.emplace(c);
      out->raw("{\"audit\":{\"entities\":{");
    }
    for (auto& [k, body] : rows) {
      if (!first) out->raw(",");
      first = false;
      out->key(k).raw(body);
    }
    out->flush();
    if (out->gone()) return;
  }
  if (!out) return c.json(Json::object());
  out->raw("}}}");
}

// A step's answer, stored under the run before it is given.
Answer kept(Ctx& c, const Run& run, const char* kind, std::string text) {
  auto& db = c.db();
  Tx tx(db);
  store(db, run.id, kind, "", text);
  tx.commit();
  return Answer{kind, std::move(text)};
}

void run_audit(Analyser& ai, Ctx& c) {
  Run run;
  if (!begin_run(c, run, "vue globale")) return;
  run_step(c, run, "vue globale", true, [&] {
    return kept(c, run, "audit", record_text(ai.audit(run.doc)));
  });
}

void run_extract(Analyser& ai, Ctx& c) {
  bool bundle = c.opt_bool("bundle").value_or(false);
  Run run;
  if (!begin_run(c, run, "éléments")) return;
  // The pipeline's first step leaves no notification: its audit step does.
  run_step(c, run, "éléments", !bundle, [&] {
    return kept(c, run, "extract", record_text(ai.extract(run.doc)));
  });
}

void run_threads(Analyser& ai, Ctx& c) {
  Run run;
  if (!begin_run(c, run, "intrigues")) return;
  run_step(c, run, "intrigues", true, [&] {
    return kept(c, run, "threads", record_text(ai.threads(run.doc)));
  });
}

void run_entity(Analyser& ai, Ctx& c) {
  auto name = c.opt_string("entity").value_or("");
  auto kind = c.opt_string("kind").value_or("character");
  auto first = name.find_first_not_of(" \t\r\n");
  name = first == std::string::npos ? "" : name.substr(first, name.find_last_not_of(" \t\r\n") - first + 1);
  if (name.empty()) fail(400, "champ manquant : entity", "missing_field");
  if (name.size() > 200) fail(400, "nom trop long", "too_long");
  bool known = false;
  for (auto k : kinds) known = known || kind == k;
  if (!known) fail(400, "type d'élément inconnu", "bad_kind");
  Run run;
  if (!begin_run(c, run, name)) return;
  run_step(c, run, name, true, [&] {
    Json e = ai.entity(run.doc, name, kind);
    std::string rec_kind = str_field(e, "kind");
    if (rec_kind.empty()) rec_kind = kind;
    std::string model = str_field(e, "model").empty() ? ai.model() : str_field(e, "model");
    auto text = record_text(std::move(e));
    auto& db = c.db();
    Tx tx(db);
    // A character stored before kinds existed (plain key) gives way to
    // its kind-named record, which takes its place.
    std::optional<std::int64_t> keep;
    if (rec_kind == "character") {
      auto q = db.query("SELECT seq FROM ai_results WHERE project_id = ? AND kind = 'entity' AND rkey = ?");
      q.with(run.id, name);
      if (q.step()) keep = q.integer(0);
    }
    if (keep)
      db.query("DELETE FROM ai_results WHERE project_id = ? AND kind = 'entity' AND rkey IN (?, ?)")
          .with(run.id, name, rec_kind + ":" + name)
          .run();
    store(db, run.id, "entity", rec_kind + ":" + name, text, keep);
    tx.commit();
    return Answer{"entity", std::move(text), Json{{"model", model}}};
  });
}

void run_characters(Analyser& ai, Ctx& c) {
  Run run;
  if (!begin_run(c, run, "personnages")) return;
  run_step(c, run, "personnages", false, [&] {
    Json names = Json::array();
    for (auto& n : ai.characters(run.doc)) names.push_back(n);
    return Answer{"names", dump_json(names)};
  });
}

}  // namespace

void add_ai_routes(Router& r, App& app) {
  const std::string base = kApi + "/ai";
  const std::string one = "/([^/]+)";
  Analyser& ai = analyser(app);
  run_rules().limit = app.settings.audit_runs;
  run_rules().lease = std::chrono::seconds(app.settings.audit_lease);

  auto with_ai = [&ai](void (*f)(Analyser&, Ctx&)) -> Handler { return [&ai, f](Ctx& c) { f(ai, c); }; };
  auto getter = [](const char* kind, const char* key) {
    return [kind, key](Ctx& c) {
      auto& db = c.db();
      auto id = c.param(1);
      Tx tx(db, Tx::Read);
      auto rec = stored(db, id, kind);
      tx.commit();
      if (!rec) return c.json(Json::object());
      JsonOut out(c);
      out.raw("{").key(key).raw(*rec).raw("}");
    };
  };

  r.add({
      {Method::get, base + "/status", Auth::required, Need::none, "ai_status", with_ai(ai_status)},
      {Method::get, base + "/audit" + one, Auth::required, Need::owner, "get_audit", getter("audit", "audit")},
      {Method::get, base + "/threads" + one, Auth::required, Need::owner, "get_threads", getter("threads", "threads")},
      {Method::get, base + "/extract" + one, Auth::required, Need::owner, "get_extract", getter("extract", "extract")},
      {Method::get, base + "/audit-long" + one, Auth::required, Need::owner, "get_entities", get_entities},
      {Method::post, base + "/audit" + one, Auth::required, Need::owner, "run_audit", with_ai(run_audit)},
      {Method::post, base + "/extract" + one, Auth::required, Need::owner, "run_extract", with_ai(run_extract)},
      {Method::post, base + "/threads" + one, Auth::required, Need::owner, "run_threads", with_ai(run_threads)},
      {Method::post, base + "/audit-long" + one, Auth::required, Need::owner, "run_entity", with_ai(run_entity)},
      {Method::post, base + "/characters" + one, Auth::required, Need::owner, "run_characters",
       with_ai(run_characters)},
  });
}

}  // namespace vs
