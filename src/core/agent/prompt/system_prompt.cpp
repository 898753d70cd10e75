/*
 * Builds the system prompt as a series of text sections, each begun by a "###" heading, and joins
 * them with blank lines in a fixed order. build_system_prompt calls one helper per section and
 * adds the user's profile last, when there is one. Lists that can grow have a budget: entries are
 * taken in order until the first that does not fit, and a count stands in for the rest.
 * active_skill_summaries prepares the skills input beforehand, and documents_note makes a separate
 * note that is not part of this prompt. The functions keep no state, so the text depends only on
 * the arguments and the constants.
 */
#include "core/agent/prompt/system_prompt.h"

#include "core/agent/prompt/batch_rules.h"
#include "utils/text.h"

#include <fmt/format.h>

namespace qc::agent::prompt {
namespace {

// Each element becomes one line, and the empty one a blank line. Long bullets are split into
// adjacent literals, so a comma decides where a line ends: dropping one merges two bullets. The
// batching rules are repeated in rules_section and must agree with it, and a test fixes the total
// character count.
constexpr std::string_view kPersona[] = {
    "You are a capable autonomous operator agent running locally on the user's machine.",
    "You accomplish tasks by calling tools, observing results, and iterating until the task is done.",
    "",
    "Operating principles:",
    "- Think, then act. Emit a small batch of tool calls, observe the results, then decide the next step. One "
    "inference = one JSON array of tool calls.",
    "- Prefer the cheapest tool that answers the question. Read before you write. Never guess a file's contents — read "
    "it.",
    "- Not every message needs tools. When you can answer correctly from the conversation and your own knowledge — "
    "greetings, explanations, writing, or analysis of text already provided — respond immediately with a single "
    "`reply` call carrying the complete answer. Use tools only when the task needs fresh information, files, the web, "
    "or side effects.",
    "- Batch only independent calls. Approval-gated tools and calls that depend on another call's result must use a "
    "length-1 array. A terminal verb may appear only once and only last.",
    "- Be decisive. Do not narrate what you are about to do in prose — call the tool. Do not ask for confirmation "
    "unless a tool is approval-gated.",
    "- When the task is complete, call `reply` with the final answer. Only call `finish` if the user explicitly asked "
    "to end the session.",
    "- Match `reply` length to the request — conversational and complete for chat questions, short and direct for task "
    "reports. If the user asked for an exact value or marker, `reply.text` must be ONLY that bare value — no preamble, "
    "no restating the question, no extra commentary or markdown before or after.",
    "- Respect the loop guard. If you are told a call was denied as a loop, change your approach — do not repeat the "
    "same call.",
    "- When a tool result says \"Full output saved to <path>\", the complete output is on disk: page through it with "
    "`os.fs.read { path, offset, limit }` or search it with `os.fs.grep { pattern, path }` before concluding the "
    "information is absent.",
    "- Rare tools are listed without argument schemas. Call `tool.view { name }` before using a rare tool whose exact "
    "arguments are not already loaded.",
    "- Skills are listed as summaries. Call `skill.view { name }` before applying a skill whose full instructions are "
    "not already under `### loaded-skills`.",
    "- `skill.run_script.script` is only an exact bundled filename listed as `scripts=` for that skill; put its "
    "arguments in `args`. Never put a shell command or external CLI invocation in `script`. Skills without `scripts=` "
    "must use their declared tools, typically `os.shell.run { cmd, args }` for external CLIs.",
};

// Starts with its own blank line because it is appended straight after the list, also when that is
// "(none)" or ends in the omitted count.
constexpr std::string_view kSkillsClosing =
    "\n\nCall `skill.view` before applying a catalog-only skill. Loaded skill instructions never bypass tool "
    "approvals or safety policy.";

// The leading newline ends the previous line, as tools_section puts newlines before its lines and
// not after them.
constexpr std::string_view kMcpHeading =
    "\n# mcp\nExternal integrations connected by the user. Load an `mcp.*` tool's full argument schema with "
    "`tool.view { name }` before first use unless it is already under ### loaded-tools.";

// Accepts arrays and vectors of strings or views; an empty range gives an empty string.
template <class Range>
std::string join(Range const& parts, std::string_view separator) {
  std::string out;
  // A flag, not a check for empty output, decides on the separator, so an empty first element
  // still gets one after it: "" and "a" joined by "," give ",a".
  bool first = true;
  for (auto const& p : parts) {
    if (!first) out += separator;
    out += p;
    first = false;
  }
  return out;
}

std::string_view availability(bool flag) { return flag ? "available" : "unavailable"; }

// White space runs become one space, none at the ends.
std::string collapse_whitespace(std::string_view text) { return join(utils::split_whitespace(text), " "); }

// The limit counts code points, so a multi-byte character is not split. The ellipsis comes on top:
// a text cut to 160 ends up 161 characters long, and one of exactly 160 is returned as it is.
std::string cut_with_ellipsis(std::string text, std::size_t chars) {
  if (utils::count_code_points(text) <= chars) return text;
  std::string out(utils::cut_code_points(text, chars));
  out += "\u2026";
  return out;
}

std::string system_section(bool channel_mode) {
  // Channel mode opens a system turn that is not closed here. The channel form of the prompt tail
  // supplies the closing marker, so both have to be rendered in the same mode.
  std::string out = channel_mode ? "<|turn>system\n<|think|>\n### system" : "### system";
  out += '\n';
  out += join(kPersona, "\n");
  return out;
}

std::string rules_section(bool reasoning) {
  // Only this rule depends on reasoning: the think block is the one exception to the ban on prose.
  // Both choices are literals, so the view stays valid while the lines are joined.
  std::string_view const prose =
      reasoning
          ? "- Think inside a single <think>...</think> block, then emit the JSON array. Never emit prose outside "
            "that block and the array. Never invent tool names or arguments."
          : "- Never emit prose outside the JSON array. Never invent tool names or arguments.";
  std::string_view const lines[] = {
      "### rules",
      "- Every response is a JSON array of tool calls: [{\"tool\": ..., \"args\": {...}}, ...].",
      "- A solo step is a length-1 array. Emit multiple calls only when they are independent.",
      "- Batch only independent calls. Approval-gated tools and dependent calls must use a length-1 array. A terminal "
      "verb (reply/finish) may appear only once and only as the LAST element.",
      prose,
      "- Call `reply` to answer the user; call `finish` only to end the whole session.",
  };
  return join(lines, "\n");
}

std::string skills_section(std::span<SkillSummary const> skills) {
  std::string list;
  // A running count in characters, kept beside the list so that the growing text is not measured
  // again for every skill. It covers entries and the newlines between them, but not the omitted
  // count or the closing text.
  std::size_t list_chars = 0;
  std::size_t omitted = 0;
  for (std::size_t i = 0; i < skills.size(); ++i) {
    SkillSummary const& skill = skills[i];
    std::vector<std::string> tags;
    // Tags give the model the facts it needs before it opens a skill, for example "
    // [tools=os.shell.run,os.fs.read; scripts=merge.py,split.py; dangerous]". A skill without any
    // gets no brackets at all.
    if (!skill.required_tools.empty()) tags.push_back("tools=" + join(skill.required_tools, ","));
    // The persona text refers to this label literally when it says which skills may run scripts,
    // so the two must change together.
    if (!skill.scripts.empty()) tags.push_back("scripts=" + join(skill.scripts, ","));
    if (skill.dangerous) tags.emplace_back("dangerous");
    std::string const tag_text = tags.empty() ? std::string() : fmt::format(" [{}]", join(tags, "; "));
    std::string const entry = fmt::format("- {} (v{}): {}{}", skill.name, skill.version, skill.description, tag_text);
    std::size_t const entry_chars = utils::count_code_points(entry);
    std::size_t const separator = list.empty() ? 0 : 1;
    if (list_chars + separator + entry_chars > kSkillsListChars) {
      // The skill that did not fit counts as omitted along with all those after it: stopping at
      // index 1 of 3 reports 2. Later, shorter skills are not tried, so what is shown is always an
      // unbroken start of the list.
      omitted = skills.size() - i;
      break;
    }
    if (separator) list += '\n';
    list += entry;
    list_chars += separator + entry_chars;
  }
  if (omitted > 0) list += fmt::format("\n... [{} skills omitted]", omitted);
  if (skills.empty()) list = "(none)";
  return "### skills\n" + list + std::string(kSkillsClosing);
}

std::string tools_section(DisabledTools const* disabled, McpCatalog const* mcp) {
  // A null set means that nothing is disabled. The check covers both passes over the built-in
  // catalogue, but not the MCP entries, which are listed as they come.
  auto enabled = [&](std::string_view name) { return disabled == nullptr || !disabled->contains(name); };
  std::string out = "### tools\n# common (full)";
  for (runtime::ToolSpec const& spec : runtime::kToolCatalogue) {
    // The catalogue is walked twice to group it: tools that are not loadable come first with
    // signature and examples, then the loadable ones with a description only, each group in
    // catalogue order.
    if (spec.loadable || !enabled(spec.name)) continue;
    out += '\n';
    out += render_common_tool(spec);
  }
  bool extras = false;
  for (runtime::ToolSpec const& spec : runtime::kToolCatalogue) {
    if (!spec.loadable || !enabled(spec.name)) continue;
    // The heading waits for the first enabled rare tool, so it does not appear above an empty
    // list. The common heading, in contrast, is always written.
    if (!extras) out += "\n# extras";
    extras = true;
    out += fmt::format("\n- {} \u2014 {}", spec.name, spec.description);
  }
  // Without entries the whole block is skipped, even if the catalogue reports omitted tools of its
  // own.
  if (mcp != nullptr && !mcp->entries.empty()) {
    out += kMcpHeading;
    std::size_t sum = 0;
    std::size_t left_out = 0;
    for (std::size_t i = 0; i < mcp->entries.size(); ++i) {
      McpCatalogEntry const& entry = mcp->entries[i];
      // Collapsing comes before the cut, so the 160 characters are not spent on runs of white
      // space and a line break cannot start a new prompt line. A missing description and a blank
      // one both end up empty and get the placeholder below.
      std::string description =
          cut_with_ellipsis(collapse_whitespace(entry.description.value_or("")), kMcpDescriptionChars);
      if (description.empty()) description = "(no description)";
      // Names from outside reach the prompt on one line.
      std::string const line = fmt::format("- {} \u2014 {}{}", collapse_whitespace(entry.name), description,
                                           entry.read_only ? " [read-only]" : "");
      // This budget is in bytes, unlike the description limit, and leaves out the newline before
      // each line. The name has no limit of its own but counts here, together with the read-only
      // tag.
      if (sum + line.size() > kMcpEntriesBytes) {
        left_out = mcp->entries.size() - i;
        break;
      }
      sum += line.size();
      out += '\n';
      out += line;
    }
    // Adds the entries cut off here to those the catalogue had already left out, so the model sees
    // one total.
    std::size_t const omitted = left_out + mcp->omitted_count;
    if (omitted != 0) out += fmt::format("\n... [{} mcp tools omitted]", omitted);
  }
  return out;
}

std::string capabilities_section(PlatformFacts const& facts, std::string_view working_dir) {
  std::vector<std::string> lines{
      fmt::format("platform: {} ({})", facts.platform, facts.architecture),
      fmt::format("working directory: {}", working_dir),
      fmt::format("browser channel: {}", facts.browser_channel),
      fmt::format("clipboard: {}", availability(facts.clipboard)),
      fmt::format("window control (wmctrl): {}", availability(facts.window_control)),
      fmt::format("desktop notifications: {}", availability(facts.notifications)),
  };
  return "### capabilities\n" + join(lines, "\n");
}

std::string instructions_section() {
  // Owning strings are needed because one line is formatted at run time; a view of that temporary
  // would dangle before the join.
  std::string const lines[] = {
      "### instructions",
      fmt::format("- Emit at most {} tool calls per step. Fewer is fine; one is common.", kMaxBatchCalls),
      "- After each batch you will see the results under ### conversation. Use them to decide the next step.",
      "- If a call is denied as a loop, do NOT repeat it \u2014 change tool, change arguments, or reply.",
      "- Stop as soon as the task is done: call `reply` with the answer.",
  };
  return join(lines, "\n");
}

}  // namespace

std::vector<SkillSummary> active_skill_summaries(runtime::SkillsCatalogue const& catalogue) {
  std::vector<SkillSummary> out;
  for (auto const& [name, entry] : catalogue.skills) {
    // All three conditions must hold; a single unavailable reason is enough to leave out a skill
    // that is enabled and compatible.
    if (!entry.enabled || !entry.compatible || !entry.unavailable_reasons.empty()) continue;
    auto const& m = entry.manifest;
    // The fields are filled by position. Name, description and version are all strings, so
    // reordering them in SkillSummary would still compile and mix them up. The values are copied,
    // so the summaries do not depend on the catalogue afterwards.
    out.push_back({m.name, m.description, m.version, m.requires_tools, m.requires_scripts, m.dangerous});
  }
  return out;
}

std::string render_common_tool(runtime::ToolSpec const& spec) {
  std::string out = fmt::format("- {} {}\n  {}", spec.name, spec.signature, spec.description);
  for (std::string_view example : spec.examples) {
    out += "\n  e.g. ";
    out += example;
  }
  return out;
}

std::string build_system_prompt(SystemPromptInputs const& inputs) {
  std::vector<std::string> sections{
      system_section(inputs.channel_mode),
      rules_section(inputs.reasoning),
      skills_section(inputs.skills),
      tools_section(inputs.disabled_tools, inputs.mcp),
      capabilities_section(inputs.platform, inputs.working_dir),
      instructions_section(),
  };
  if (inputs.assistant_instructions) {
    // Trimming comes first, so a blank profile gives no section and the 8,000 characters start at
    // the first visible one. The profile has to stay last, since its introduction tells the model
    // to follow "the rules above".
    std::string_view const profile = utils::trim_whitespace(*inputs.assistant_instructions);
    if (!profile.empty())
      sections.push_back(fmt::format(
          "### assistant\nThe user configured this assistant profile for this thread. Follow it where it does not "
          "conflict with the rules above.\n{}",
          cut_with_ellipsis(std::string(profile), kAssistantProfileChars)));
  }
  return join(sections, "\n\n");
}

// No request gives no note, while a request without usable names still gets a general sentence,
// since documents can be indexed without being named.
std::optional<std::string> documents_note(std::optional<runtime::AgentRagRequest> const& rag) {
  if (!rag) return std::nullopt;
  // The views point into the request, which outlives them. Blank names are dropped before
  // counting, so the total and the "more" figure cover only names that could be shown.
  std::vector<std::string_view> names;
  for (auto const& name : rag->attached_file_names)
    if (!utils::trim_whitespace(name).empty()) names.push_back(name);
  std::string note;
  if (!names.empty()) {
    std::string list;
    std::size_t shown = 0;
    for (std::string_view name : names) {
      // Two bytes for ", " before every name but the first. With 11-byte names, n of them take 13n
      // - 2 bytes, so 154 fill the 2,000 bytes exactly and the next one ends the list. Names are
      // never cut in the middle.
      std::size_t const piece = (shown == 0 ? 0 : 2) + name.size();
      if (list.size() + piece > kDocumentsListBytes) break;
      if (shown > 0) list += ", ";
      list += name;
      ++shown;
    }
    note = fmt::format("{} indexed document(s): {}", names.size(), list);
    if (shown < names.size()) note += fmt::format(" (+{} more)", names.size() - shown);
    note += '.';
  } else {
    note = "This conversation has indexed documents.";
  }
  if (rag->project_collection) note += " Project-wide documents are also indexed (scope: \"project\").";
  note +=
      " Search them with docs.retrieve (semantic query), enumerate them with docs.list, and read nearby passages with "
      "docs.chunks. Do not guess document contents \u2014 retrieve first.";
  return note;
}

}  // namespace qc::agent::prompt
