/*
 * Renders the changing part of a prompt and keeps it within size limits. Callers prepare the
 * workspace and conversation texts with the functions here and pass them to render_prompt_tail,
 * which renders the loaded tools and skills itself and joins all sections in a fixed order.
 * conversation_budget turns the context size into a token allowance, and
 * render_conversation_window drops the oldest turns to meet it, priced by estimate_tokens. Limits
 * are counted in bytes, characters or estimated tokens depending on the section, so they must not
 * be mixed.
 */
#include "core/agent/prompt/prompt_tail.h"

#include "core/agent/runtime/tool_catalogue.h"
#include "utils/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

namespace qc::agent::prompt {
namespace {

// Converting a double outside the target range is undefined behaviour, so both ends are caught
// first. The negated comparison also sends NaN to 0.
std::uint64_t saturate(double value) {
  if (!(value > 0)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<std::uint64_t>::max()))
    return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

// Subtraction that stops at 0, as an unsigned difference would wrap round to a huge value.
std::uint64_t sub0(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

std::string join_lines(std::vector<std::string> const& lines) {
  std::string out;
  std::size_t size = 0;
  for (auto const& l : lines) size += l.size() + 1;
  out.reserve(size);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// The empty third line becomes the blank line between this section and the next once join_lines
// has run.
void add_section(std::vector<std::string>& lines, std::string_view heading, std::string_view body) {
  lines.emplace_back(heading);
  lines.emplace_back(body);
  lines.emplace_back();
}

}  // namespace

std::uint64_t estimate_tokens(std::string_view text) {
  if (text.empty()) return 0;
  std::uint64_t chars = 0;
  std::uint64_t words = 0;
  bool in_word = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t const c = utils::decode_utf8(text, pos);
    ++chars;
    bool const space = utils::is_unicode_whitespace(c);
    // A word is counted at its first character, when a non-space follows a space or the start of
    // the text.
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  // "hello world" has 11 characters and 2 words: ceil(3.06) is 4 and ceil(2.8) is 3, so the
  // estimate is 4. Text made only of spaces still counts as one word, giving at least 2.
  double const by_chars = std::ceil(static_cast<double>(chars) / 3.6);
  double const by_words = std::ceil(static_cast<double>(std::max<std::uint64_t>(words, 1)) * 1.4);
  return saturate(std::max(by_chars, by_words));
}

std::string truncate_chars_marked(std::string_view text, std::size_t limit) {
  // Keeps `limit - 12` from wrapping. The marker has 11 characters, so a cut text ends one short
  // of the limit: 15,988 + 11 = 15,999 for a limit of 16,000.
  limit = std::max<std::size_t>(limit, 12);
  if (utils::count_code_points(text) <= limit) return std::string(text);
  std::string out(utils::cut_code_points(text, limit - 12));
  out += "[truncated]";
  return out;
}

std::string truncate_chars_16000(std::string_view text) { return truncate_chars_marked(text, 16'000); }

void push_conversation_turn(std::vector<runtime::AgentSessionTurn>& conversation, runtime::AgentSessionTurn turn) {
  conversation.push_back(std::move(turn));
  if (conversation.size() > runtime::kMaxSessionTurns)
    conversation.erase(
        conversation.begin(),
        conversation.begin() + static_cast<std::ptrdiff_t>(conversation.size() - runtime::kMaxSessionTurns));
}

std::string render_loaded_tools(std::span<std::string const> names, McpToolRegistry const* registry) {
  std::string body;
  for (auto const& name : names) {
    std::string entry;
    if (name.starts_with("mcp.")) {
      // An "mcp." name that the current registry lacks, or any such name when there is no
      // registry, is skipped without a trace in the prompt.
      McpCatalogEntry const* tool = registry != nullptr ? registry->find(name) : nullptr;
      if (tool == nullptr) continue;
      // With the replace handler, invalid UTF-8 in a server's schema becomes replacement
      // characters; the default handler would throw.
      std::string const schema =
          tool->input_schema.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
      std::string shown;
      if (utils::count_code_points(schema) > kMcpSchemaChars) {
        shown = std::string(utils::cut_code_points(schema, kMcpSchemaChars)) + "\u2026";
      } else {
        shown = schema;
      }
      entry = fmt::format("- {} \u2014 {}\n  args schema: {}", tool->name,
                          tool->description.value_or("(no description)"), shown);
    } else {
      runtime::ToolSpec const* spec = runtime::find_tool_spec(name);
      // Names without a spec and tools not marked loadable are left out.
      if (spec == nullptr || !spec->loadable) continue;
      entry = fmt::format("- {} {}\n  {}", spec->name, spec->signature, spec->description);
      for (std::string_view example : spec->examples) {
        entry += "\n  e.g. ";
        entry += example;
      }
    }
    std::size_t const separator = body.empty() ? 0 : 1;
    // Measured in bytes, unlike the schema cut above. The first entry that does not fit ends the
    // list, even if a later one would fit, and the marker comes on top of the limit. If that is
    // the very first entry, the body stays empty and render_prompt_tail omits the section.
    if (body.size() + separator + entry.size() > kLoadedToolsSectionBytes) {
      if (!body.empty()) body += "\n[truncated]";
      break;
    }
    if (separator) body += '\n';
    body += entry;
  }
  return body;
}

std::string render_loaded_skills(std::span<runtime::LoadedSkillState const> skills) {
  std::string body;
  // A running count in characters, kept apart from body.size(), which counts bytes, and sparing a
  // recount of the whole body for each skill.
  std::size_t body_chars = 0;
  for (std::size_t i = 0; i < skills.size() && i < kSkillsPerStep; ++i) {
    auto const& skill = skills[i];
    std::string const entry =
        fmt::format("# skill: {} (v{})\n{}", skill.name, skill.version, truncate_chars_16000(skill.body));
    std::size_t const entry_chars = utils::count_code_points(entry);
    std::size_t const separator = body.empty() ? 0 : 2;
    // Two bodies cut to 15,999 characters plus the separator make exactly 32,000, so with their
    // heading lines the second no longer fits and the marker takes its place.
    if (body_chars + separator + entry_chars > kLoadedSkillsSectionChars) {
      if (!body.empty()) body += "\n\n[truncated]";
      break;
    }
    if (separator) body += "\n\n";
    body += entry;
    body_chars += separator + entry_chars;
  }
  return body;
}

std::string render_workspace_text(std::filesystem::path const& working_dir,
                                  std::span<std::filesystem::path const> granted,
                                  std::span<std::filesystem::path const> view_only) {
  std::string const primary = granted.empty() ? working_dir.string() : granted.front().string();
  // Seeding the set with the primary folder keeps it out of the external lists. Folders are
  // compared as text, so two spellings of one path count as different.
  std::set<std::string> seen{primary};
  auto collect = [&](std::span<std::filesystem::path const> folders) {
    std::vector<std::string> out;
    for (auto const& folder : folders) {
      std::string text = folder.string();
      if (seen.insert(text).second) out.push_back(std::move(text));
    }
    return out;
  };
  // Editable folders must be collected first: a folder in both lists is then shown as editable and
  // dropped from the view-only list.
  std::vector<std::string> const editable = collect(granted);
  std::vector<std::string> const viewable = collect(view_only);
  std::vector<std::string> lines{fmt::format("primary: {}", primary), "Relative paths resolve against primary."};
  if (!editable.empty()) {
    lines.emplace_back("external (CAN EDIT; use explicit paths):");
    for (auto const& f : editable) lines.push_back(fmt::format("- {}", f));
  }
  if (!viewable.empty()) {
    lines.emplace_back("external (VIEW ONLY; use explicit paths):");
    for (auto const& f : viewable) lines.push_back(fmt::format("- {}", f));
  }
  if (editable.empty() && viewable.empty()) lines.emplace_back("external: none");
  lines.emplace_back(
      "For an unknown folder, issue the real filesystem call so access can be requested; never claim access before it "
      "is granted.");
  return join_lines(lines);
}

PromptParts render_prompt_tail(PromptTailInputs const& inputs) {
  std::vector<std::string> lines;
  std::string const tools = render_loaded_tools(inputs.loaded_tools, inputs.mcp_registry);
  if (!tools.empty()) add_section(lines, "### loaded-tools", tools);
  std::string const skills = render_loaded_skills(inputs.loaded_skills);
  if (!skills.empty()) add_section(lines, "### loaded-skills", skills);
  if (!inputs.workspace_text.empty()) add_section(lines, "### workspace", inputs.workspace_text);
  if (inputs.documents_text && !inputs.documents_text->empty())
    add_section(lines, "### documents", *inputs.documents_text);
  // Added even when the conversation is empty, unlike the optional sections around it.
  add_section(lines, "### conversation", inputs.conversation_text);
  if (inputs.notice && !inputs.notice->empty()) add_section(lines, "### notice", *inputs.notice);
  lines.emplace_back("### respond");
  lines.emplace_back("Respond now.");
  // The last empty line makes the tail end with a line feed right after "<|turn>model".
  if (inputs.channel_mode) {
    lines.emplace_back();
    lines.emplace_back("<turn|>");
    lines.emplace_back("<|turn>model");
    lines.emplace_back();
  }
  return {std::string(inputs.system_text), join_lines(lines)};
}

std::string measuring_prompt(PromptParts const& parts) { return parts.system_text + "\n" + parts.tail; }

std::uint64_t conversation_budget(std::optional<std::uint64_t> context_size, std::uint64_t fixed_cost,
                                  std::uint64_t output_limit) {
  if (!context_size || *context_size == 0) return kConversationBudgetCap;
  // With a context of 8,192, a fixed cost of 3,000 and an output limit of 2,048 this gives 8,192 -
  // 3,000 - 2,048 - 512 = 2,632. When the costs exceed the context the result is 0 and the clamp
  // lifts it to 512; plain unsigned subtraction would wrap and end at the cap instead.
  std::uint64_t const budget = sub0(sub0(sub0(*context_size, fixed_cost), output_limit), kContextSafetyMargin);
  return std::clamp(budget, kConversationBudgetFloor, kConversationBudgetCap);
}

std::string render_conversation_window(std::span<runtime::AgentSessionTurn const> turns, std::uint64_t budget) {
  std::vector<std::string> lines;
  std::vector<std::uint64_t> costs;
  lines.reserve(turns.size());
  costs.reserve(turns.size());
  std::uint64_t total = 0;
  for (auto const& turn : turns) {
    lines.push_back(runtime::render_session_turn(turn));
    // The extra 1 accounts for the line feed that joins the turn to its neighbour.
    costs.push_back(estimate_tokens(lines.back()) + 1);
    total += costs.back();
  }
  if (total <= budget) return join_lines(lines);

  // Part of the budget is held back because the cut adds lines of its own below.
  std::uint64_t const limit = sub0(budget, kConversationCutReserve);
  std::size_t first_kept = lines.size();
  std::uint64_t sum = 0;
  // Walks back from the newest turn and stops at the first that does not fit, so the kept turns
  // are contiguous. With a budget of 200 and costs 90, 60, 70, 40 the limit is 120: 40 and 70 fit,
  // 60 would make 170, so first_kept is 2. If even the newest turn is too large, none is kept.
  while (first_kept > 0 && sum + costs[first_kept - 1] <= limit) {
    sum += costs[first_kept - 1];
    --first_kept;
  }
  std::size_t users = 0, calls = 0, replies = 0;
  std::optional<std::size_t> newest_user;
  for (std::size_t i = 0; i < first_kept; ++i) {
    // Turns are told apart by their variant index, so reordering the alternatives would change
    // these counts. Index 2 has no counter, so the three numbers can add up to less than
    // first_kept.
    std::size_t const kind = turns[i].value.index();
    if (kind == 0) {
      ++users;
      newest_user = i;
    } else if (kind == 1) {
      ++calls;
    } else if (kind == 3) {
      ++replies;
    }
  }
  std::vector<std::string> out;
  out.reserve(lines.size() - first_kept + 2);
  // This line lies before first_kept, so the loop that moves the kept lines below does not touch
  // it again.
  if (newest_user) out.push_back(std::move(lines[*newest_user]));
  out.push_back(fmt::format("summary: {} older turns dropped ({} user, {} tool calls, {} replies)", first_kept, users,
                            calls, replies));
  for (std::size_t i = first_kept; i < lines.size(); ++i) out.push_back(std::move(lines[i]));
  return join_lines(out);
}

}  // namespace qc::agent::prompt
