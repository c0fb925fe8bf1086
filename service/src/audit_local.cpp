// The embedded analyser: mechanical facts read from the stored document, each
// tied to the rule that found it and to quotes of the cards. No model, no
// network, no judgement of style or meaning; the same document gives the same
// records. Names are searched literally (never as patterns).
#include "audit_local.hpp"

#include <algorithm>

namespace vs {

namespace {

using namespace local_audit;

const char* kModel = "analyse-locale-1 (déterministe, sans IA)";

class LocalAnalyser : public Analyser {
 public:
  std::string model() const override { return kModel; }

  Json extract(const AuditDoc& d) override {
    auto r = read_doc(d);
    auto inv = inventory(d, r);
    auto list = [](const std::vector<Named>& v) {
      Json a = Json::array();
      for (const auto& x : v) a.push_back(Json{{"name", x.name}, {"note", x.note}});
      return a;
    };
    return Json{{"characters", list(inv.characters)}, {"objects", list(inv.objects)}, {"places", list(inv.places)},
                {"threads", threads_of(d, r, inv)}, {"model", kModel}};
  }

  Json audit(const AuditDoc& d) override {
    auto r = read_doc(d);
    auto inv = inventory(d, r);
    Json presence = Json::object();
    for (const auto& c : inv.characters) {
      int total = 0;
      for (const auto& k : r.cards) total += name_in(k.folded, c.name);
      if (total > 0) presence[c.name] = total;
    }
    Json list = Json::array();
    int high = 0, warn = 0, info = 0;
    auto found = findings_of(d, r, inv);
    // The most severe first when they cannot all be kept.
    if (found.size() > kMaxFindings) {
      auto rank = [](const Found& f) {
        const auto& sev = f.finding["severity"];
        return sev == "high" ? 0 : sev == "warn" ? 1 : 2;
      };
      std::stable_sort(found.begin(), found.end(), [&](const Found& a, const Found& b) { return rank(a) < rank(b); });
    }
    const std::size_t all = found.size();
    for (auto& f : found) {
      if (list.size() >= kMaxFindings) break;
      auto sev = f.finding["severity"].get<std::string>();
      (sev == "high" ? high : sev == "warn" ? warn : info)++;
      list.push_back(std::move(f.finding));
    }
    found.clear();
    std::string summary = "Lecture mécanique de " + std::to_string(r.cards.size()) + " cartouches sur " +
                          std::to_string(r.total) + " : " + std::to_string(list.size()) + " remarque(s) (" +
                          std::to_string(high) + " élevée(s), " + std::to_string(warn) + " à vérifier, " +
                          std::to_string(info) + " info). Faits repérés par des règles fixes, sans jugement de style ni de sens.";
    if (all > list.size())
      summary += " Seules les " + std::to_string(list.size()) + " premières remarques sur " + std::to_string(all) +
                 " sont gardées, les plus graves d'abord : corrige-les puis relance l'audit.";
    return Json{{"model", kModel},
                {"summary", summary},
                {"coverage", Json{{"cards_total", r.total}, {"cards_audited", r.cards.size()},
                                  {"chunks", std::max<std::size_t>(1, (r.bytes + kChunk - 1) / kChunk)},
                                  {"partial", r.partial}}},
                {"presence", presence},
                {"findings", list}};
  }

  Json entity(const AuditDoc& d, const std::string& name, const std::string& kind) override {
    auto r = read_doc(d);
    auto inv = inventory(d, r);
    Json timeline = Json::array();
    std::vector<std::size_t> at;
    if (kind == "thread") {
      for (const auto& t : threads_of(d, r, inv)) {
        if (t["label"] != name) continue;
        bool in = false;
        for (std::size_t i = 0; i < r.cards.size(); ++i) {
          if (r.cards[i].src->id == t["start_card"]) in = true;
          if (in) at.push_back(i);
          if (r.cards[i].src->id == t["end_card"]) break;
        }
        break;
      }
      for (auto i : at) timeline.push_back(Json{{"card_id", r.cards[i].src->id}, {"beat", "dans l'intrigue — " + cut_quote(r.cards[i].src->title)}});
    } else {
      for (std::size_t i = 0; i < r.cards.size(); ++i) {
        int k = name_in(r.cards[i].folded, name);
        if (k == 0) continue;
        at.push_back(i);
        timeline.push_back(Json{{"card_id", r.cards[i].src->id},
                                {"beat", "cité " + std::to_string(k) + " fois — « " + quote_of(r.cards[i], name) + " »"}});
      }
    }
    std::string arc;
    if (at.empty()) arc = "Jamais nommé dans les cartouches lues.";
    else
      arc = "Présent dans " + std::to_string(at.size()) + " cartouches sur " + std::to_string(r.cards.size()) +
            ", de la cartouche " + std::to_string(at.front() + 1) + " à la cartouche " + std::to_string(at.back() + 1) + ".";
    Json list = Json::array();
    for (auto& f : findings_of(d, r, inv))
      if (fold_text(f.subject) == fold_text(name)) list.push_back(std::move(f.finding));
    return Json{{"name", name},      {"kind", kind},     {"arc_summary", arc}, {"timeline", timeline},
                {"findings", list},  {"coverage", Json{{"partial", r.partial}}}, {"model", kModel}};
  }

  Json threads(const AuditDoc& d) override {
    auto r = read_doc(d);
    auto inv = inventory(d, r);
    return Json{{"threads", threads_of(d, r, inv)}, {"model", kModel}};
  }

  std::vector<std::string> characters(const AuditDoc& d) override {
    auto r = read_doc(d);
    std::vector<std::string> out;
    for (const auto& c : inventory(d, r).characters) out.push_back(c.name);
    return out;
  }

};

}  // namespace

std::unique_ptr<Analyser> make_local_analyser() { return std::make_unique<LocalAnalyser>(); }

}  // namespace vs
