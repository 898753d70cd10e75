#include "utils/yaml_guard.h"

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/yaml.h>

#include <sstream>
#include <string>

namespace qc::utils {

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

}  // namespace

bool yaml_nesting_too_deep(std::string_view text) {
  std::size_t flow = 0;
  char quote = 0;
  bool escaped = false;
  bool comment = false;
  bool line_start = true;
  std::size_t indent = 0, compact = 0;
  char prev = '\n';
  for (char c : text) {
    if (c == '\n') {
      comment = false;
      line_start = true;
      indent = compact = 0;
      prev = c;
      continue;  // quoted scalars may span lines: the quote state stays
    }
    if (comment) continue;
    if (quote) {
      if (escaped)
        escaped = false;
      else if (quote == '"' && c == '\\')
        escaped = true;
      else if (c == quote)
        quote = 0;
      prev = c;
      continue;
    }
    if (line_start) {
      if (c == ' ') {
        if (++indent > kYamlMaxNesting * 4) return true;
        prev = c;
        continue;
      }
      if ((c == '-' || c == '?' || c == ':')) {
        ++compact;
        prev = c;
        continue;
      }
      line_start = false;
      if (compact > kYamlMaxNesting) return true;
    }
    if (c == '#' && is_ws(prev)) {
      comment = true;
      continue;
    }
    // A quote opens a scalar only where a token starts ("don't" is plain text).
    if ((c == '"' || c == '\'') &&
        (is_ws(prev) || prev == '[' || prev == '{' || prev == ',' || prev == ':' || prev == '-' || prev == '?')) {
      quote = c;
    } else if (c == '[' || c == '{') {
      if (++flow > kYamlMaxNesting) return true;
    } else if ((c == ']' || c == '}') && flow > 0) {
      --flow;
    }
    prev = c;
  }
  return compact > kYamlMaxNesting;
}

namespace {

// yaml-cpp 0.7 scans a "," outside every flow collection as a flow entry; at the place of a
// document's root it starts no node, so the document consumes nothing and the next one begins at
// the same token, without end, allocating. A parse that only counts events finds that: two
// documents starting at one place, or more events than the text could give.
struct NoProgress {
  YAML::Mark mark;
};

class ProgressWatch final : public YAML::EventHandler {
 public:
  explicit ProgressWatch(std::size_t limit) : m_limit(limit) {}

  void OnDocumentStart(YAML::Mark const& mark) override {
    if (m_started && mark.pos == m_last_start.pos) throw NoProgress{mark};
    m_started = true;
    m_last_start = mark;
    count(mark);
  }
  void OnDocumentEnd() override { count(m_last_start); }
  void OnNull(YAML::Mark const& mark, YAML::anchor_t) override { count(mark); }
  void OnAlias(YAML::Mark const& mark, YAML::anchor_t) override { count(mark); }
  void OnScalar(YAML::Mark const& mark, std::string const&, YAML::anchor_t, std::string const&) override {
    count(mark);
  }
  void OnSequenceStart(YAML::Mark const& mark, std::string const&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    count(mark);
  }
  void OnSequenceEnd() override { count(m_last_start); }
  void OnMapStart(YAML::Mark const& mark, std::string const&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    count(mark);
  }
  void OnMapEnd() override { count(m_last_start); }

 private:
  void count(YAML::Mark const& mark) {
    if (++m_events > m_limit) throw NoProgress{mark};
  }
  std::size_t m_limit;
  std::size_t m_events = 0;
  bool m_started = false;
  YAML::Mark m_last_start;
};

// Where the parser stops making progress, or nothing. A text the parser refuses is no hazard:
// the caller's own parse reports that error in its own words.
std::optional<YAML::Mark> parse_without_progress(std::string_view text) {
  std::istringstream in{std::string(text)};
  // A token gives at most a handful of events (a key with a null value, a document's start and end).
  ProgressWatch watch(8 * text.size() + 64);
  try {
    YAML::Parser parser(in);
    while (parser.HandleNextDocument(watch)) {}
  } catch (NoProgress const& stuck) {
    return stuck.mark;
  } catch (std::exception const&) {}
  return std::nullopt;
}

}  // namespace

std::optional<std::string> yaml_parser_hazard(std::string_view text) {
  if (yaml_nesting_too_deep(text)) return std::string("the document is nested too deeply");
  if (auto stuck = parse_without_progress(text))
    return fmt::format("no YAML node can start at line {} column {}", stuck->line + 1, stuck->column + 1);
  return std::nullopt;
}

}  // namespace qc::utils
