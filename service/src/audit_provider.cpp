// The analyser behind a language-model provider: a chat-completions
// endpoint of the usual JSON form, asked for the same records as the embedded
// analyser. Each reply is held to the records' shapes before anything is
// stored; one that does not fit is a failed run. The key goes only into the
// request's Authorization header: never logged, never answered.
#include "audit_analyser.hpp"
#include "settings.hpp"

#include <httplib.h>

#include <cstdlib>

namespace vs {

namespace {

// A missing or null field passes only when it is optional; a present one must be a string, though
// it may be empty.
bool is_str(const Json& j, const char* k, bool required = true) {
  auto it = j.find(k);
  if (it == j.end() || it->is_null()) return !required;
  return it->is_string();
}

// Applies `each` to every element. Unlike is_str, the field is optional by default, and an empty
// array passes even when the list is required.
bool list_of(const Json& j, const char* k, bool (*each)(const Json&), bool required = false) {
  auto it = j.find(k);
  if (it == j.end() || it->is_null()) return !required;
  if (!it->is_array()) return false;
  for (const auto& x : *it)
    if (!each(x)) return false;
  return true;
}

bool valid_quote(const Json& q) { return q.is_object() && is_str(q, "card_id") && is_str(q, "quote"); }
bool valid_beat(const Json& b) { return b.is_object() && is_str(b, "card_id", false) && is_str(b, "beat"); }
// Accepts an entry under either "name" or "label", as long as one of them is a non-empty string.
// The contains tests come first because operator[] on a const Json must not be given a missing
// key.
bool valid_named(const Json& n) {
  return n.is_object() && is_str(n, "name", false) && is_str(n, "label", false) && is_str(n, "note", false) &&
         ((n.contains("name") && n["name"].is_string() && !n["name"].get<std::string>().empty()) ||
          (n.contains("label") && n["label"].is_string() && !n["label"].get<std::string>().empty()));
}

// In seconds.
const int kTimeoutDefault = 120;

// Each request method sends its task through ask, checks the parsed object for the shape it needs
// and then returns it, marked with the model where the result is an object. Failures surface as
// AnalyserError, so a caller gets a complete record or an exception.
class ProviderAnalyser : public Analyser {
 public:
  explicit ProviderAnalyser(const Settings& s) : url_(s.ai_url), key_(s.ai_key), model_(s.ai_model) {
    // Read once, at construction, so a later change of the variable does not affect this object.
    // atoi gives 0 for text that is not a number, which falls back to the default, as do negative
    // values.
    const char* t = std::getenv("VELLORA_AI_TIMEOUT");
    timeout_ = t && std::atoi(t) > 0 ? std::atoi(t) : kTimeoutDefault;
    while (!url_.empty() && url_.back() == '/') url_.pop_back();
  }

  std::string model() const override { return model_; }

  Json extract(const AuditDoc& d) override {
    auto j = ask(d,
                 "Dresse l'inventaire du manuscrit. Réponds par un objet JSON {\"characters\": [{\"name\"}], "
                 "\"objects\": [{\"name\", \"note\"}], \"places\": [{\"name\", \"note\"}], \"threads\": [{\"label\", "
                 "\"start_card\", \"end_card\", \"status\": \"resolved\"|\"open\", \"note\"}]}. Les card_id sont les "
                 "\"id\" des cartouches fournies.");
    // The four lists are optional in this check, so an empty object passes as an empty inventory;
    // entries that are present must each fit.
    if (!valid_extract(j)) throw AnalyserError("réponse du fournisseur hors format (inventaire)");
    j["model"] = model_;
    return j;
  }

  Json audit(const AuditDoc& d) override {
    bool partial = false;
    std::size_t sent = 0;
    auto j = ask(d,
                 "Audite la cohérence du manuscrit entier (contradictions, présence des personnages, intentions non "
                 "abouties, chronologie), sans rien réécrire. Réponds par un objet JSON {\"summary\", \"presence\": "
                 "{nom: nombre}, \"findings\": [{\"severity\": \"high\"|\"warn\"|\"info\", \"category\", \"card_id\", "
                 "\"title\", \"detail\", \"suggestion\", \"confidence\": \"high\"|\"medium\"|\"low\", \"evidence\": "
                 "[{\"card_id\", \"quote\"}], \"counter\": [{\"card_id\", \"quote\"}]}]}. Chaque citation est un extrait "
                 "exact de la cartouche nommée.",
                 &partial, &sent);
    // Coverage is filled in only when the reply has none, and before validation so it meets the
    // same check. chunks is 1 because ask sends a single request.
    if (!j.contains("coverage")) {
      j["coverage"] = Json{{"cards_total", d.cards.size()}, {"cards_audited", sent}, {"chunks", 1}, {"partial", partial}};
    }
    if (!valid_global_audit(j)) throw AnalyserError("réponse du fournisseur hors format (audit)");
    j["model"] = model_;
    return j;
  }

  Json entity(const AuditDoc& d, const std::string& name, const std::string& kind) override {
    bool partial = false;
    // The name and kind are serialised as JSON inside the prompt, so quotation marks in a name are
    // escaped and do not end it early.
    Json who{{"name", name}, {"kind", kind}};
    auto j = ask(d,
                 "Suis de bout en bout du manuscrit l'élément " + dump_json(who) +
                     ". Réponds par un objet JSON {\"name\", \"kind\", \"arc_summary\", \"timeline\": [{\"card_id\", "
                     "\"beat\"}], \"findings\": [mêmes champs qu'un audit]}.",
                 &partial);
    if (!j.is_object()) throw AnalyserError("réponse du fournisseur hors format (élément)");
    // valid_entity_audit requires a name, so the defaults must be set before it runs. They replace
    // missing keys only: a null name is still refused.
    if (!j.contains("name")) j["name"] = name;
    if (!j.contains("kind")) j["kind"] = kind;
    // Overwrites whatever coverage the reply gave, unlike audit, which keeps it.
    j["coverage"] = Json{{"partial", partial}};
    if (!valid_entity_audit(j)) throw AnalyserError("réponse du fournisseur hors format (élément)");
    j["model"] = model_;
    return j;
  }

  Json threads(const AuditDoc& d) override {
    auto j = ask(d,
                 "Repère les intrigues du manuscrit. Réponds par un objet JSON {\"threads\": [{\"label\", "
                 "\"start_card\", \"end_card\", \"status\": \"resolved\"|\"open\", \"note\"}]}.");
    // The list is required here, since it is the whole answer: a reply without it is an error, an
    // empty one means no threads.
    if (!j.is_object() || !list_of(j, "threads", valid_thread, true))
      throw AnalyserError("réponse du fournisseur hors format (intrigues)");
    // Builds a new object, so other keys of the reply are dropped.
    return Json{{"threads", j["threads"]}, {"model", model_}};
  }

  std::vector<std::string> characters(const AuditDoc& d) override {
    auto j = ask(d, "Liste les personnages du manuscrit. Réponds par un objet JSON {\"names\": [\"…\"]}.");
    std::vector<std::string> out;
    if (!j.is_object() || !j.contains("names") || !j["names"].is_array())
      throw AnalyserError("réponse du fournisseur hors format (personnages)");
    // One entry that is not a string fails the whole reply. Order, repeats and empty names are
    // kept as received.
    for (const auto& n : j["names"]) {
      if (!n.is_string()) throw AnalyserError("réponse du fournisseur hors format (personnages)");
      out.push_back(n.get<std::string>());
    }
    return out;
  }

 private:
  // The manuscript (as much as fits), the sheets and the task; the reply's
  // message content parsed as one JSON object.
  Json ask(const AuditDoc& d, const std::string& task, bool* partial = nullptr, std::size_t* sent_out = nullptr) {
    // Compared with the byte size of the card texts alone, so an accented letter in UTF-8 counts
    // for more than one, while the sheets, titles and JSON syntax are not counted.
    constexpr std::size_t kMaxChars = 400000;
    Json cards = Json::array();
    std::size_t used = 0, sent_ = 0;
    for (const auto& c : d.cards) {
      // Stops at the first card that does not fit, so the cards sent are an unbroken start of the
      // manuscript. Sizes of 250000, 100000 and 80000 send two cards, as the third would reach
      // 430000. The sent_ test lets a first card through whatever its size.
      if (used + c.text.size() > kMaxChars && sent_ > 0) {
        // Is only ever set to true, so callers must initialise it to false.
        if (partial) *partial = true;
        break;
      }
      used += c.text.size();
      ++sent_;
      // Drops the title and the one character after it from the text, as the title is sent
      // separately: with an eight-byte title the text starts at offset 8 + 1. The min matters
      // because substr throws when the start lies beyond the end.
      cards.push_back(Json{{"id", c.id}, {"title", c.title}, {"text", c.text.substr(std::min(c.title.size() + 1, c.text.size()))}});
    }
    if (sent_out) *sent_out = sent_;
    Json doc{{"type", d.type}, {"characters", d.characters}, {"objects", d.objects}, {"world", d.world}, {"cards", cards}};
    Json body{{"model", model_},
              {"temperature", 0},
              {"response_format", Json{{"type", "json_object"}}},
              {"messages", Json::array({Json{{"role", "system"},
                                             {"content", "Tu es un relecteur de cohérence pour un manuscrit en "
                                                         "français. Tu ne réécris rien. " + task}},
                                        Json{{"role", "user"}, {"content", dump_json(doc)}}})}};

    auto scheme_end = url_.find("://");
    if (scheme_end == std::string::npos) throw AnalyserError("adresse du fournisseur invalide");
    // Starts after "://", so the slash found is the one that opens the path.
    auto path_start = url_.find('/', scheme_end + 3);
    std::string origin = path_start == std::string::npos ? url_ : url_.substr(0, path_start);
    std::string path = (path_start == std::string::npos ? "" : url_.substr(path_start)) + "/chat/completions";
    httplib::Client cli(origin);
    if (!cli.is_valid()) throw AnalyserError("adresse du fournisseur non prise en charge");
    cli.set_connection_timeout(10);
    // Longer than the other two limits by default, because the provider may stay silent while the
    // model composes its reply.
    cli.set_read_timeout(timeout_);
    cli.set_write_timeout(30);
    httplib::Headers h;
    // With no key the header is left out entirely, so an endpoint that needs none can be used.
    if (!key_.empty()) h.emplace("Authorization", "Bearer " + key_);
    auto res = cli.Post(path, h, dump_json(body), "application/json");
    // Without a response there is no status to read, so this test must come first.
    if (!res) throw AnalyserError("fournisseur injoignable (" + httplib::to_string(res.error()) + ")");
    if (res->status < 200 || res->status >= 300)
      throw AnalyserError("le fournisseur a répondu HTTP " + std::to_string(res->status));
    // With exceptions turned off, malformed text gives a discarded value, which is not an object
    // and fails the next test.
    auto reply = Json::parse(res->body, nullptr, false);
    if (!reply.is_object() || !reply.contains("choices") || !reply["choices"].is_array() || reply["choices"].empty())
      throw AnalyserError("réponse du fournisseur illisible");
    const auto& msg = reply["choices"][0];
    if (!msg.is_object() || !msg.contains("message") || !msg["message"].is_object() ||
        !msg["message"].contains("content") || !msg["message"]["content"].is_string())
      throw AnalyserError("réponse du fournisseur illisible");
    std::string content = msg["message"]["content"].get<std::string>();
    // Some models wrap the object in a code fence.
    auto a = content.find('{');
    // Takes the span from the first opening to the last closing brace, which drops a fence or any
    // sentence around it. Two separate objects would fall into one span and fail to parse.
    auto b = content.rfind('}');
    if (a == std::string::npos || b == std::string::npos || b < a) throw AnalyserError("réponse du fournisseur sans JSON");
    auto j = Json::parse(content.substr(a, b - a + 1), nullptr, false);
    if (!j.is_object()) throw AnalyserError("réponse du fournisseur sans JSON");
    return j;
  }

  std::string url_, key_, model_;
  int timeout_;
};

}  // namespace

// Only severity and title are required. The severity may be any string, as its value is not
// compared with the words the prompt lists.
bool valid_finding(const Json& f) {
  return f.is_object() && is_str(f, "severity") && is_str(f, "category", false) && is_str(f, "card_id", false) &&
         is_str(f, "title") && is_str(f, "detail", false) && is_str(f, "suggestion", false) &&
         is_str(f, "confidence", false) && list_of(f, "evidence", valid_quote) && list_of(f, "counter", valid_quote);
}

// The findings list is required, though it may be empty. Presence counts must be JSON integers, so
// 2.0 is refused.
bool valid_global_audit(const Json& a) {
  if (!a.is_object() || !is_str(a, "summary", false) || !list_of(a, "findings", valid_finding, true)) return false;
  if (auto it = a.find("presence"); it != a.end() && !it->is_null()) {
    if (!it->is_object()) return false;
    for (const auto& [k, v] : it->items())
      if (!v.is_number_integer()) return false;
  }
  // A null coverage is refused here, whereas a null presence above counts as absent.
  if (auto it = a.find("coverage"); it != a.end()) {
    const auto& c = *it;
    if (!c.is_object()) return false;
    for (const char* k : {"cards_total", "cards_audited", "chunks"})
      if (c.contains(k) && !c[k].is_number_integer()) return false;
    if (c.contains("partial") && !c["partial"].is_boolean()) return false;
  }
  return true;
}

bool valid_entity_audit(const Json& e) {
  return e.is_object() && is_str(e, "name") && is_str(e, "kind", false) && is_str(e, "arc_summary", false) &&
         list_of(e, "timeline", valid_beat) && list_of(e, "findings", valid_finding);
}

// is_str must come before the read of "label", as it establishes that the key exists and holds a
// string. Card ids are checked for type, not looked up in the manuscript.
bool valid_thread(const Json& t) {
  return t.is_object() && is_str(t, "label") && !t["label"].get<std::string>().empty() && is_str(t, "start_card", false) &&
         is_str(t, "end_card", false) && is_str(t, "status", false) && is_str(t, "note", false);
}

bool valid_extract(const Json& x) {
  return x.is_object() && list_of(x, "characters", valid_named) && list_of(x, "objects", valid_named) &&
         list_of(x, "places", valid_named) && list_of(x, "threads", valid_thread);
}

// The only way to obtain the class from outside, since it sits in the unnamed namespace.
// Construction sends nothing, so a bad address shows up at the first request.
std::unique_ptr<Analyser> make_provider_analyser(const Settings& s) { return std::make_unique<ProviderAnalyser>(s); }

}  // namespace vs
