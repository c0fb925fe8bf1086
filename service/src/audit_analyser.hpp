// The analyser behind the /ai routes: one interface, two implementations.
// The embedded one reads the stored document and reports mechanical facts
// only; the provider one asks a chat-completions endpoint for the
// same records and checks them before anything is stored.
#pragma once

#include "http.hpp"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vs {

struct Settings;

// The document as the analyser reads it.
struct AuditCard {
  std::string id, title, status;
  std::string text;  // title, one blank, the plain text of the full text
  std::string html;  // the full text as stored (script heads are read from it)
};
struct AuditDoc {
  std::string type;
  std::vector<AuditCard> cards;
  Json characters = Json::array();  // the sheets: name, age, …
  Json objects = Json::array();
  Json world = Json::object();
};

// A run that could not give a record (the provider failed or answered
// something that does not fit); nothing is stored.
struct AnalyserError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Analyser {
 public:
  virtual ~Analyser() = default;
  virtual std::string model() const = 0;
  // Each returns the record without `at` (the route adds it).
  virtual Json extract(const AuditDoc& d) = 0;                                       // ElementExtract
  virtual Json audit(const AuditDoc& d) = 0;                                         // GlobalAudit
  virtual Json entity(const AuditDoc& d, const std::string& name, const std::string& kind) = 0;  // EntityAudit
  virtual Json threads(const AuditDoc& d) = 0;                                       // {threads}
  virtual std::vector<std::string> characters(const AuditDoc& d) = 0;
};

// The embedded deterministic analyser (no network, no model).
std::unique_ptr<Analyser> make_local_analyser();
// The provider behind --ai-url / --ai-key / --ai-model.
std::unique_ptr<Analyser> make_provider_analyser(const Settings& s);

// Name folding and counting, the same rules as the page's.
std::string fold_text(const std::string& s);
std::vector<std::string> name_keys(const std::string& name);
int count_name(const std::string& folded_text, const std::string& name);
// A card's rich text as plain text.
std::string plain_text(const std::string& html);

// Shape checks of the records (the provider's answers are held to them).
bool valid_finding(const Json& f);
bool valid_global_audit(const Json& a);
bool valid_entity_audit(const Json& e);
bool valid_thread(const Json& t);
bool valid_extract(const Json& x);

}  // namespace vs
