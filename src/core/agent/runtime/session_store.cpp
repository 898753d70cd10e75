/*
 * Stores agent sessions as JSON files and reads them back. Saving validates the state, resolves
 * the thread folder, writes the text by hand into one buffer and replaces the file through a
 * temporary one. Loading resolves the same path, reads at most the size limit, fills the state
 * straight from parser callbacks and validates it with the same rules, so a saved state meets the
 * checks a load applies. A missing file is a new session, while a missing folder is an error. The
 * parser class also reads a bare array of skills, and a last function renders single turns as
 * text.
 */
#include "core/agent/runtime/session_store.h"

#include "core/agent/runtime/folders.h"
#include "core/agent/runtime/tool_catalogue.h"
#include "utils/json_escape.h"
#include "utils/os_error.h"
#include "utils/process.h"
#include "utils/text.h"
#include "utils/uuid.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <limits>

namespace fs = std::filesystem;

namespace qc::agent::runtime {

namespace {

using Json = nlohmann::ordered_json;
using tools::ToolOutcomeStatus;
template <class T>
using Result = tl::expected<T, std::string>;

// Indexed by the variant index of a turn, so the order must match the order of the variant's
// alternatives. The names are also the ones `finish_turn` compares with.
std::string_view const kTurnTypes[] = {"user", "assistant_tool_call", "tool_result", "assistant_reply"};

// --- Writer ----------------------------------------------------------------------------------

// Appends `text` as a JSON string (escapes as serde and nlohmann write them); false for text
// that is not UTF-8.
bool append_string(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  std::size_t const n = text.size();
  // Bytes that need no escape are only counted into the current run and copied as a block at the
  // next escape or at the end. For `a"b`, the run "a" is copied at the quote, the escape is added,
  // the run restarts at index 2, and "b" is copied after the loop.
  while (i < n) {
    auto const c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      // Check one UTF-8 sequence; it is copied with the run.
      std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
      // Length 0 covers stray continuation bytes and the leads C0 and C1, which could only start
      // overlong forms. Leads above F4 would pass U+10FFFF. The bounds test has to come before the
      // read of `text[i + 1]`.
      if (len == 0 || c > 0xF4 || i + len > n) return false;
      auto const c1 = static_cast<unsigned char>(text[i + 1]);
      if ((c1 & 0xC0) != 0x80) return false;
      // The second byte is narrowed for four lead bytes. E0 and F0 would otherwise allow overlong
      // forms, such as E0 80 80 for U+0000, ED would allow the surrogates from U+D800 to U+DFFF,
      // and F4 would allow values above U+10FFFF.
      if (c == 0xE0 && c1 < 0xA0) return false;
      if (c == 0xED && c1 > 0x9F) return false;
      if (c == 0xF0 && c1 < 0x90) return false;
      if (c == 0xF4 && c1 > 0x8F) return false;
      for (std::size_t k = 2; k < len; ++k)
        if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
      i += len;
      continue;
    }
    out.append(text.data() + run, i - run);
    utils::append_json_escape(out, c);
    ++i;
    run = i;
  }
  out.append(text.data() + run, n - run);
  out.push_back('"');
  return true;
}

void append_number(std::string& out, std::uint64_t v) {
  // The largest 64-bit value has 20 digits, so the conversion cannot run out of room and its error
  // code needs no check.
  std::array<char, 24> buf{};
  auto const r = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  out.append(buf.data(), r.ptr);
}

// Writes into the caller's buffer, which must outlive it. `ok` turns false at the first bad text
// and stays so, which lets the caller write everything and test once at the end.
struct PrettyWriter {
  std::string& out;
  bool ok = true;

  void indent(int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); }
  // `"key": ` at `level`, preceded by ",\n" unless it is the first member.
  void key(int level, std::string_view k, bool first) {
    out += first ? "\n" : ",\n";
    indent(level);
    out.push_back('"');
    // The key is copied without escaping, so it must be a plain name. The calls below pass
    // literals.
    out += k;
    out += "\": ";
  }
  // The append stands on the left of `&&` so that it runs even after an earlier failure.
  void str(std::string_view s) { ok = append_string(out, s) && ok; }
};

}  // namespace

Result<std::string> serialize_agent_session(AgentSessionState const& s) {
  std::string out;
  // Room for the texts and their escapes, so the buffer grows at most once or twice.
  std::size_t estimate = 256 + s.session_id.size();
  // A guess, not a limit: a text of 800 bytes adds 64 + 800 + 100 = 964. Too small a sum only
  // costs a reallocation.
  auto add = [&estimate](std::string_view t) { estimate += 64 + t.size() + t.size() / 8; };
  for (auto const& t : s.turns)
    std::visit(
        [&add](auto const& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, AgentSessionTurn::ToolResult>) {
            add(v.tool);
            add(v.summary);
          } else if constexpr (std::is_same_v<V, AgentSessionTurn::AssistantToolCall>) {
            add(v.tool);
          } else {
            add(v.text);
          }
        },
        t.value);
  for (auto const& t : s.loaded_tools) add(t);
  for (auto const& k : s.loaded_skills) add(k.body);
  out.reserve(estimate);

  PrettyWriter w{out};
  out.push_back('{');
  w.key(1, "version", true);
  append_number(out, s.version);
  w.key(1, "session_id", false);
  w.str(s.session_id);
  w.key(1, "turn_count", false);
  append_number(out, s.turn_count);
  w.key(1, "turns", false);
  if (s.turns.empty()) {
    out += "[]";
  } else {
    out.push_back('[');
    bool first_turn = true;
    for (AgentSessionTurn const& t : s.turns) {
      out += first_turn ? "\n" : ",\n";
      first_turn = false;
      w.indent(2);
      out.push_back('{');
      w.key(3, "type", true);
      // Written first in each turn. The reader does not rely on that and decides the kind when the
      // object ends.
      w.str(kTurnTypes[t.value.index()]);
      std::visit(
          [&w](auto const& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, AgentSessionTurn::User> ||
                          std::is_same_v<V, AgentSessionTurn::AssistantReply>) {
              w.key(3, "text", false);
              w.str(v.text);
            } else if constexpr (std::is_same_v<V, AgentSessionTurn::AssistantToolCall>) {
              // Only the tool name is stored. The call's `args` are left out, and a loaded turn
              // has them empty.
              w.key(3, "tool", false);
              w.str(v.tool);
            } else {
              w.key(3, "tool", false);
              w.str(v.tool);
              // Stored under the name from `tool_status_name`; `finish_turn` turns it back with
              // `parse_tool_status`.
              w.key(3, "status", false);
              w.str(tools::tool_status_name(v.status));
              w.key(3, "summary", false);
              w.str(v.summary);
            }
          },
          t.value);
      out.push_back('\n');
      w.indent(2);
      out.push_back('}');
    }
    out.push_back('\n');
    w.indent(1);
    out.push_back(']');
  }
  w.key(1, "loaded_tools", false);
  if (s.loaded_tools.empty()) {
    out += "[]";
  } else {
    out.push_back('[');
    bool first = true;
    for (std::string const& tool : s.loaded_tools) {
      out += first ? "\n" : ",\n";
      first = false;
      w.indent(2);
      w.str(tool);
    }
    out.push_back('\n');
    w.indent(1);
    out.push_back(']');
  }
  w.key(1, "loaded_skills", false);
  if (s.loaded_skills.empty()) {
    out += "[]";
  } else {
    out.push_back('[');
    bool first = true;
    for (LoadedSkillState const& k : s.loaded_skills) {
      out += first ? "\n" : ",\n";
      first = false;
      w.indent(2);
      out.push_back('{');
      w.key(3, "name", true);
      w.str(k.name);
      w.key(3, "version", false);
      w.str(k.version);
      w.key(3, "body", false);
      w.str(k.body);
      w.key(3, "loaded_at", false);
      append_number(out, k.loaded_at);
      out.push_back('\n');
      w.indent(2);
      out.push_back('}');
    }
    out.push_back('\n');
    w.indent(1);
    out.push_back(']');
  }
  out += "\n}";
  // Tested once for all texts. A failure drops the whole buffer, so half-written JSON does not
  // reach the caller.
  if (!w.ok) return tl::make_unexpected(std::string("a text is not valid UTF-8"));
  return out;
}

// --- Reader ----------------------------------------------------------------------------------
//
// A SAX handler on nlohmann's lexer (which checks the syntax and UTF-8) that fills the state
// directly, without building a document tree.

namespace {

// One entry per kind of container that is read. Containers under unknown keys get no frame and are
// only counted. `SkillsOnly` is the outermost array when just a skill list is parsed.
enum class Frame : std::uint8_t { Root, Turns, Turn, Tools, Skills, Skill, SkillsOnly };

// What the next value goes into.
enum class Slot : std::uint8_t {
  Root,
  Version,
  SessionId,
  TurnCount,
  Turns,
  LoadedTools,
  LoadedSkills,
  TurnType,
  TurnText,
  TurnTool,
  TurnStatus,
  TurnSummary,
  SkillName,
  SkillVersion,
  SkillBody,
  SkillLoadedAt,
  TurnElement,
  ToolElement,
  SkillElement,
  // The value of an unknown member. It is checked for syntax but stored nowhere.
  Ignored,
  SkillsRoot,
};

// Counts open containers, read and skipped together: 128 may be open at once, and opening one more
// fails.
constexpr std::size_t kMaxDepth = 128;

// Members can come in any order, so `type` may arrive last. All of them are therefore collected
// here and judged in `finish_turn`. The optionals tell a missing member from an empty string.
struct TurnDraft {
  std::optional<std::string> type, text, tool, status, summary;
};

struct SkillDraft {
  std::optional<std::string> name, version, body;
  std::optional<std::uint64_t> loaded_at;
};

struct FrameState {
  Frame frame;
  Slot slot = Slot::Ignored;       // objects: the slot of the current member
  std::uint32_t seen = 0;          // objects: bits of the known members read
  // Kept only to notice an unknown name given twice, since such names have no bit in `seen`.
  std::vector<std::string> other;  // objects: unknown member names read
};

// The parser calls one method per token, and a false return stops it with the reason in `error`.
// `key` notes where the next value belongs, `target` turns that and the open frame into a slot,
// and the value methods store into the slot or refuse. Turns and skills are gathered in drafts and
// appended to `state` when their object ends. After a failure `state` may be partly filled and
// must not be used.
class SessionSax {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit SessionSax(bool skills_only) : m_skills_only(skills_only) {}

  AgentSessionState state;
  std::string error;

  // No known member accepts null, so this fails everywhere except under an unknown key.
  bool null() { return scalar("null"); }
  bool boolean(bool v) { return scalar(v ? "boolean `true`" : "boolean `false`"); }
  // nlohmann reports integers written with a minus sign here and the others as unsigned. In a
  // numeric slot the type is right but the value is not, hence "invalid value" instead of "invalid
  // type".
  bool number_integer(number_integer_t v) {
    Slot const s = target();
    if (s == Slot::Ignored) return true;
    if (s == Slot::Version || s == Slot::TurnCount || s == Slot::SkillLoadedAt)
      return fail(fmt::format("invalid value: integer `{}`, expected {}", v, s == Slot::Version ? "u32" : "u64"));
    return wrong(fmt::format("integer `{}`", v), s);
  }
  bool number_unsigned(number_unsigned_t v) {
    Slot const s = target();
    switch (s) {
      case Slot::Ignored:
        return true;
      case Slot::Version:
        // Tested before the cast, which would turn 4294967296 into 0.
        if (v > std::numeric_limits<std::uint32_t>::max())
          return fail(fmt::format("invalid value: integer `{}`, expected u32", v));
        state.version = static_cast<std::uint32_t>(v);
        return true;
      case Slot::TurnCount:
        state.turn_count = v;
        return true;
      case Slot::SkillLoadedAt:
        m_skill.loaded_at = v;
        return true;
      default:
        return wrong(fmt::format("integer `{}`", v), s);
    }
  }
  // Also gets integers too large for 64 bits, which nlohmann hands over as floating point. No
  // known member takes a float, so 1.0 is refused as a version.
  bool number_float(number_float_t v, string_t const&) {
    Slot const s = target();
    if (s == Slot::Ignored) return true;
    return wrong(fmt::format("floating point `{}`", v), s);
  }
  // The parser passes its buffer by mutable reference, so the text can be moved out instead of
  // copied. Meaning is not checked here; status and type names are looked at when the turn ends.
  bool string(string_t& v) {
    Slot const s = target();
    switch (s) {
      case Slot::Ignored:
        return true;
      case Slot::SessionId:
        state.session_id = std::move(v);
        return true;
      case Slot::TurnType:
        m_turn.type = std::move(v);
        return true;
      case Slot::TurnText:
        m_turn.text = std::move(v);
        return true;
      case Slot::TurnTool:
        m_turn.tool = std::move(v);
        return true;
      case Slot::TurnStatus:
        m_turn.status = std::move(v);
        return true;
      case Slot::TurnSummary:
        m_turn.summary = std::move(v);
        return true;
      case Slot::SkillName:
        m_skill.name = std::move(v);
        return true;
      case Slot::SkillVersion:
        m_skill.version = std::move(v);
        return true;
      case Slot::SkillBody:
        m_skill.body = std::move(v);
        return true;
      case Slot::ToolElement:
        state.loaded_tools.push_back(std::move(v));
        return true;
      default:
        return wrong(fmt::format("string \"{}\"", v), s);
    }
  }
  bool binary(binary_t&) { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) {
    if (m_skip > 0) return deeper();
    Slot const s = target();
    switch (s) {
      case Slot::Root:
        return push(Frame::Root);
      case Slot::TurnElement:
        // The one draft is reused for each turn. Without the reset, a turn lacking `text` would
        // take over what its predecessor left. One is enough because turns do not nest.
        m_turn = {};
        return push(Frame::Turn);
      case Slot::SkillElement:
        m_skill = {};
        return push(Frame::Skill);
      case Slot::Ignored:
        return deeper();
      default:
        return wrong("map", s);
    }
  }
  bool end_object() {
    // Must come first: a skipped object has no frame, so popping here would remove the frame of
    // its parent.
    if (m_skip > 0) return shallower();
    // Popped before the finish step, which needs only the `seen` bits of the root or the drafts.
    FrameState const top = std::move(m_stack.back());
    m_stack.pop_back();
    switch (top.frame) {
      case Frame::Root:
        return finish_root(top.seen);
      case Frame::Turn:
        return finish_turn();
      case Frame::Skill:
        return finish_skill();
      default:
        return true;
    }
  }
  // Records are accepted as objects only. An array where the session, a turn or a skill is
  // expected ends in `wrong`.
  bool start_array(std::size_t) {
    if (m_skip > 0) return deeper();
    Slot const s = target();
    switch (s) {
      case Slot::Turns:
        return push(Frame::Turns);
      case Slot::LoadedTools:
        return push(Frame::Tools);
      case Slot::LoadedSkills:
        return push(Frame::Skills);
      case Slot::SkillsRoot:
        return push(Frame::SkillsOnly);
      case Slot::Ignored:
        return deeper();
      default:
        return wrong("sequence", s);
    }
  }
  bool end_array() {
    if (m_skip > 0) return shallower();
    // Nothing to finish, since each element was stored when it ended.
    m_stack.pop_back();
    return true;
  }
  bool key(string_t& k) {
    // Members of a skipped value are not tracked, so a key repeated inside one is not noticed.
    if (m_skip > 0) return true;
    FrameState& top = m_stack.back();
    auto [slot, bit] = member(top.frame, k);
    if (slot == Slot::Ignored) {
      for (std::string const& o : top.other)
        if (o == k) return fail(fmt::format("duplicate field `{}`", k));
      top.other.push_back(k);
    } else {
      if (top.seen & bit) return fail(fmt::format("duplicate field `{}`", k));
      top.seen |= bit;
    }
    // Stays in force for exactly the value that follows, because the next member of this object
    // sets it anew.
    top.slot = slot;
    return true;
  }
  bool parse_error(std::size_t, std::string const&, nlohmann::detail::exception const& ex) {
    std::string_view what = ex.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..." without its tag.
    if (auto p = what.find("] "); p != std::string_view::npos) what.remove_prefix(p + 2);
    // The first message wins, so a reason already given by a handler is not replaced by the
    // parser's text.
    if (error.empty()) error = std::string(what);
    return false;
  }

 private:
  // Inside an array the frame alone decides the slot. Inside an object it is the slot left by the
  // last key. With nothing open, the value is the root.
  Slot target() const {
    if (m_skip > 0) return Slot::Ignored;
    if (m_stack.empty()) return m_skills_only ? Slot::SkillsRoot : Slot::Root;
    FrameState const& top = m_stack.back();
    switch (top.frame) {
      case Frame::Turns:
        return Slot::TurnElement;
      case Frame::Tools:
        return Slot::ToolElement;
      case Frame::Skills:
      case Frame::SkillsOnly:
        return Slot::SkillElement;
      default:
        return top.slot;
    }
  }

  // The bits are local to one kind of object: 1 is `version` in the root but `type` in a turn. The
  // root bits are repeated in `finish_root` and must change together with it.
  static std::pair<Slot, std::uint32_t> member(Frame f, std::string_view k) {
    switch (f) {
      case Frame::Root:
        if (k == "version") return {Slot::Version, 1};
        if (k == "session_id") return {Slot::SessionId, 2};
        if (k == "turn_count") return {Slot::TurnCount, 4};
        if (k == "turns") return {Slot::Turns, 8};
        if (k == "loaded_tools") return {Slot::LoadedTools, 16};
        if (k == "loaded_skills") return {Slot::LoadedSkills, 32};
        break;
      case Frame::Turn:
        if (k == "type") return {Slot::TurnType, 1};
        if (k == "text") return {Slot::TurnText, 2};
        if (k == "tool") return {Slot::TurnTool, 4};
        if (k == "status") return {Slot::TurnStatus, 8};
        if (k == "summary") return {Slot::TurnSummary, 16};
        break;
      case Frame::Skill:
        if (k == "name") return {Slot::SkillName, 1};
        if (k == "version") return {Slot::SkillVersion, 2};
        if (k == "body") return {Slot::SkillBody, 4};
        if (k == "loaded_at") return {Slot::SkillLoadedAt, 8};
        break;
      default:
        break;
    }
    return {Slot::Ignored, 0};
  }

  static std::string_view expected(Slot s) {
    switch (s) {
      case Slot::Root:
        return "struct AgentSessionState";
      case Slot::SkillsRoot:
        return "a sequence";
      case Slot::Version:
        return "u32";
      case Slot::TurnCount:
      case Slot::SkillLoadedAt:
        return "u64";
      case Slot::Turns:
      case Slot::LoadedTools:
      case Slot::LoadedSkills:
        return "a sequence";
      case Slot::TurnElement:
        return "internally tagged enum AgentSessionTurn";
      case Slot::SkillElement:
        return "struct LoadedSkillState";
      default:
        return "a string";
    }
  }

  bool scalar(std::string_view what) {
    Slot const s = target();
    if (s == Slot::Ignored) return true;
    return wrong(what, s);
  }
  bool wrong(std::string_view what, Slot s) {
    return fail(fmt::format("invalid type: {}, expected {}", what, expected(s)));
  }
  bool fail(std::string message) {
    if (error.empty()) error = std::move(message);
    return false;
  }
  bool push(Frame f) {
    if (m_stack.size() + m_skip >= kMaxDepth) return fail("recursion limit exceeded");
    m_stack.push_back(FrameState{f, Slot::Ignored, 0, {}});
    return true;
  }
  bool deeper() {
    if (m_stack.size() + m_skip >= kMaxDepth) return fail("recursion limit exceeded");
    ++m_skip;
    return true;
  }
  bool shallower() {
    --m_skip;
    return true;
  }

  // `loaded_skills`, bit 32, is not in the list. A file without it reads with no skills, so seen
  // bits of 31 are enough.
  bool finish_root(std::uint32_t seen) {
    static constexpr std::pair<std::uint32_t, std::string_view> kRequired[] = {
        {1, "version"}, {2, "session_id"}, {4, "turn_count"}, {8, "turns"}, {16, "loaded_tools"}};
    for (auto const& [bit, name] : kRequired)
      if (!(seen & bit)) return fail(fmt::format("missing field `{}`", name));
    return true;
  }

  // Only the members the type needs are looked at. Another known member, such as a `status` on a
  // user turn, is dropped without an error.
  bool finish_turn() {
    if (!m_turn.type) return fail("missing field `type`");
    std::string const& type = *m_turn.type;
    auto need = [this](std::optional<std::string>& v, std::string_view name) -> bool {
      if (!v) return fail(fmt::format("missing field `{}`", name));
      return true;
    };
    if (type == "user") {
      if (!need(m_turn.text, "text")) return false;
      state.turns.push_back({AgentSessionTurn::User{std::move(*m_turn.text)}});
    } else if (type == "assistant_tool_call") {
      if (!need(m_turn.tool, "tool")) return false;
      state.turns.push_back({AgentSessionTurn::AssistantToolCall{std::move(*m_turn.tool), std::nullopt}});
    } else if (type == "tool_result") {
      if (!need(m_turn.tool, "tool") || !need(m_turn.status, "status") || !need(m_turn.summary, "summary"))
        return false;
      // Done before the strings are moved, since the error message still needs the status text.
      auto status = tools::parse_tool_status(*m_turn.status);
      if (!status)
        return fail(
            fmt::format("unknown variant `{}`, expected one of `ok`, `error`, `denied`, `cancelled`", *m_turn.status));
      state.turns.push_back(
          {AgentSessionTurn::ToolResult{std::move(*m_turn.tool), *status, std::move(*m_turn.summary)}});
    } else if (type == "assistant_reply") {
      if (!need(m_turn.text, "text")) return false;
      state.turns.push_back({AgentSessionTurn::AssistantReply{std::move(*m_turn.text)}});
    } else {
      return fail(fmt::format(
          "unknown variant `{}`, expected one of `user`, `assistant_tool_call`, `tool_result`, `assistant_reply`",
          type));
    }
    return true;
  }

  bool finish_skill() {
    if (!m_skill.name) return fail("missing field `name`");
    if (!m_skill.version) return fail("missing field `version`");
    if (!m_skill.body) return fail("missing field `body`");
    if (!m_skill.loaded_at) return fail("missing field `loaded_at`");
    state.loaded_skills.push_back(
        {std::move(*m_skill.name), std::move(*m_skill.version), std::move(*m_skill.body), *m_skill.loaded_at});
    return true;
  }

  bool m_skills_only;
  std::vector<FrameState> m_stack;
  std::size_t m_skip = 0;  // depth inside a value that is not read
  TurnDraft m_turn;
  SkillDraft m_skill;
};

Result<SessionSax> run_sax(std::string_view text, bool skills_only) {
  SessionSax sax(skills_only);
  // nlohmann skips a UTF-8 byte order mark by itself, so it has to be refused before the parser
  // sees the text.
  if (text.starts_with("\xEF\xBB\xBF")) return tl::make_unexpected(std::string("expected value at line 1 column 1"));
  // The last argument makes the parser demand the end of the input after the value, so trailing
  // text is an error.
  bool const ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
  if (!ok) return tl::make_unexpected(sax.error.empty() ? std::string("invalid JSON") : sax.error);
  return sax;
}

}  // namespace

Result<AgentSessionState> parse_agent_session(std::string_view text) {
  auto sax = run_sax(text, false);
  if (!sax) return tl::make_unexpected(sax.error());
  return std::move(sax->state);
}

// Runs the same handler with an array as root. Only the skill list of its state is used.
Result<std::vector<LoadedSkillState>> read_loaded_skills(std::string_view json_array) {
  auto sax = run_sax(json_array, true);
  if (!sax) return tl::make_unexpected(sax.error());
  return std::move(sax->state.loaded_skills);
}

// --- Validation, paths, load and save ----------------------------------------------------------

namespace {

// Names starting with "mcp." pass on the prefix alone; others must be in the catalogue.
bool is_known_tool(std::string_view tool) { return tool.starts_with("mcp.") || find_tool_spec(tool) != nullptr; }

bool longer_than(std::string_view text, std::size_t chars) {
  // A code point takes at least one byte, so a text of no more bytes than the limit fits without
  // being counted.
  if (text.size() <= chars) return false;  // bytes bound code points from above
  return utils::count_code_points(text) > chars;
}

std::string os_text(std::error_code ec) { return utils::os_error(ec).message; }

}  // namespace

// Used by both load and save and stops at the first broken rule. It checks limits and names and
// changes nothing. Text limits count code points, not bytes.
tl::expected<void, std::string> validate_agent_session(AgentSessionState const& s, std::string_view expected_id) {
  auto fail = [](std::string_view m) { return tl::make_unexpected(std::string(m)); };
  if (s.version != kAgentSessionVersion)
    return tl::make_unexpected(fmt::format("Unsupported agent session version {}", s.version));
  if (s.session_id != expected_id) return fail("Agent session id does not match its thread directory");
  if (s.turns.size() > kMaxSessionTurns) return fail("Agent session contains too many turns");
  if (s.loaded_tools.size() > kMaxLoadedTools) return fail("Agent session contains invalid loaded tools");
  for (std::string const& tool : s.loaded_tools) {
    if (tool.starts_with("mcp.")) continue;
    ToolSpec const* spec = find_tool_spec(tool);
    // Stricter than `is_known_tool`: a catalogue tool that is not loadable may appear in a turn
    // but not in this list.
    if (!spec || !spec->loadable) return fail("Agent session contains invalid loaded tools");
  }
  if (s.loaded_skills.size() > kMaxLoadedSkills) return fail("Agent session contains invalid loaded skills");
  for (LoadedSkillState const& k : s.loaded_skills)
    if (k.name.empty() || k.version.empty() || longer_than(k.body, kMaxSkillBodyChars))
      return fail("Agent session contains invalid loaded skills");
  for (AgentSessionTurn const& t : s.turns) {
    if (auto const* u = std::get_if<AgentSessionTurn::User>(&t.value)) {
      if (longer_than(u->text, kMaxUserTurnChars)) return fail("Agent session contains an oversized user turn");
    } else if (auto const* c = std::get_if<AgentSessionTurn::AssistantToolCall>(&t.value)) {
      if (!is_known_tool(c->tool)) return fail("Agent session contains an unknown tool");
    } else if (auto const* r = std::get_if<AgentSessionTurn::ToolResult>(&t.value)) {
      // The cap depends on the tool and is tested before the name, so an oversized result of an
      // unknown tool is reported as oversized.
      if (longer_than(r->summary, tool_result_char_cap(r->tool)))
        return fail("Agent session contains an oversized tool result");
      if (!is_known_tool(r->tool)) return fail("Agent session contains an unknown tool");
    } else if (auto const* a = std::get_if<AgentSessionTurn::AssistantReply>(&t.value)) {
      if (longer_than(a->text, kMaxReplyTurnChars)) return fail("Agent session contains an oversized assistant reply");
    }
  }
  return {};
}

// Returns the path of the session file inside the folder. The folder must exist, the file need
// not.
tl::expected<fs::path, std::string> resolve_agent_thread_dir(fs::path const& data_folder, std::string_view session_id) {
  // The id becomes part of a path below, so it is checked before the file system is touched.
  if (auto valid = validate_session_id(session_id); !valid) return tl::make_unexpected(valid.error());
  std::error_code ec;
  fs::path const root = fs::canonical(threads_dir(data_folder), ec);
  if (ec) return tl::make_unexpected("Agent threads directory does not exist: " + os_text(ec));
  fs::path const thread = fs::canonical(agent_thread_dir(data_folder, session_id), ec);
  if (ec) return tl::make_unexpected("Agent thread directory does not exist: " + os_text(ec));
  // Both paths are canonical, with links resolved, so comparing them is meaningful. A thread entry
  // that links to a folder elsewhere has another parent and is refused.
  if (thread.parent_path() != root)
    return tl::make_unexpected(std::string("Agent thread directory escapes the threads root"));
  auto const status = fs::status(thread, ec);
  if (ec) return tl::make_unexpected("Could not inspect agent thread directory: " + os_text(ec));
  if (!fs::is_directory(status)) return tl::make_unexpected(std::string("Agent thread path is not a directory"));
  return thread / kAgentSessionFileName;
}

tl::expected<AgentSessionState, std::string> load_agent_session(fs::path const& data_folder,
                                                                std::string_view session_id) {
  auto path = resolve_agent_thread_dir(data_folder, session_id);
  if (!path) return tl::make_unexpected(path.error());

  utils::UniqueFd fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    // Copied at once, because a later library call may change `errno`.
    int const err = errno;
    if (err == ENOENT) {
      // No file yet means a new session with default contents and the requested id. Nothing is
      // written until a save.
      AgentSessionState fresh;
      fresh.session_id = std::string(session_id);
      return fresh;
    }
    return tl::make_unexpected("Could not inspect agent session: " + utils::os_error_text(err));
  }
  struct stat st {};
  // Asks the open descriptor, not the path, so the size belongs to the file that is read even if a
  // save renames another into place meanwhile.
  if (::fstat(fd.get(), &st) != 0)
    return tl::make_unexpected("Could not inspect agent session: " + utils::last_os_error().message);
  if (static_cast<std::uint64_t>(st.st_size) > kMaxSessionFileBytes)
    return tl::make_unexpected(std::string("Agent session file is too large"));

  // One byte more than the limit is asked for, so a file that grew since the check is caught.
  std::string bytes(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t got = 0;
  // A read may return fewer bytes than asked. For a file of 100 bytes the buffer holds 101, the
  // bytes are read, and a final read of 0 ends the loop with one byte unused.
  while (got < bytes.size()) {
    ssize_t const r = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return tl::make_unexpected("Could not read agent session: " + utils::last_os_error().message);
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
    // A full buffer means the file outgrew its measured size. The buffer is then widened to the
    // limit plus one, and if that fills too, the loop stops and the test after it refuses the
    // file.
    if (got == bytes.size()) {
      if (bytes.size() > kMaxSessionFileBytes) break;
      bytes.resize(kMaxSessionFileBytes + 1);
    }
  }
  bytes.resize(got);
  if (bytes.size() > kMaxSessionFileBytes) return tl::make_unexpected(std::string("Agent session file is too large"));

  auto state = parse_agent_session(bytes);
  if (!state) return tl::make_unexpected("Could not parse agent session: " + state.error());
  // Raised in memory before validation, which accepts only the current version. The file keeps its
  // old number until the next save.
  if (state->version == 1) state->version = kAgentSessionVersion;
  if (auto valid = validate_agent_session(*state, session_id); !valid) return tl::make_unexpected(valid.error());
  return state;
}

tl::expected<void, std::string> save_agent_session(fs::path const& data_folder, AgentSessionState const& state) {
  // 1. Refuse a state that a load would refuse.
  if (auto valid = validate_agent_session(state, state.session_id); !valid) return tl::make_unexpected(valid.error());
  // 2. The file's place, on the canonical thread folder.
  auto path = resolve_agent_thread_dir(data_folder, state.session_id);
  if (!path) return tl::make_unexpected(path.error());
  // 3. The text, bounded before anything is written.
  auto text = serialize_agent_session(state);
  if (!text) return tl::make_unexpected("Could not serialize agent session: " + text.error());
  // The same bound as in `load_agent_session`, so a file too large to read back is not written.
  if (text->size() > kMaxSessionFileBytes)
    return tl::make_unexpected(std::string("Agent session file would exceed its size limit"));

  // 4. A fresh temporary file beside the target, removed again when a later step fails.
  fs::path const temp = path->parent_path() / fmt::format("{}.{}.tmp", kAgentSessionFileName, utils::uuid_v4());
  // `O_EXCL` fails instead of opening a file that already exists. Lying in the target's folder
  // keeps the file on the same file system, which `rename` needs.
  utils::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd.valid())
    return tl::make_unexpected("Could not create agent session temp file: " + utils::last_os_error().message);
  // The message is built by the caller before the removal runs, so the removal cannot disturb the
  // error it reports. A failed removal is ignored in favour of the first error.
  auto discard = [&temp](std::string message) {
    std::error_code ec;
    fs::remove(temp, ec);
    return tl::make_unexpected(std::move(message));
  };
  std::size_t written = 0;
  while (written < text->size()) {
    // A write may take only part of the data, so the loop continues from `written`.
    ssize_t const w = ::write(fd.get(), text->data() + written, text->size() - written);
    if (w < 0) {
      if (errno == EINTR) continue;
      return discard("Could not write agent session: " + utils::last_os_error().message);
    }
    written += static_cast<std::size_t>(w);
  }
  // 5. Data and metadata on the disk before the rename makes them the session.
  if (::fsync(fd.get()) != 0) return discard("Could not sync agent session: " + utils::last_os_error().message);
  // `release` gives up ownership first, so the descriptor is not closed a second time by its
  // destructor. The result matters because a delayed write error can surface at close.
  if (::close(fd.release()) != 0) return discard("Could not write agent session: " + utils::last_os_error().message);
  // 6. Replace in one step, then make the rename itself durable (write-through).
  if (::rename(temp.c_str(), path->c_str()) != 0)
    return discard("Could not replace agent session: " + utils::last_os_error().message);
  utils::UniqueFd dir(::open(path->parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The result is ignored: the new file is already in place, so a failure here is not reported as
  // a failed save.
  if (dir.valid()) (void)::fsync(dir.get());
  return {};
}

std::string render_session_turn(AgentSessionTurn const& turn) {
  return std::visit(
      [](auto const& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, AgentSessionTurn::User>) {
          return "USER: " + v.text;
        } else if constexpr (std::is_same_v<V, AgentSessionTurn::AssistantToolCall>) {
          nlohmann::json call = nlohmann::json::object();  // keys in byte order, also inside args
          call["tool"] = v.tool;
          try {
            // Dumping and parsing again moves the arguments into the key-sorted JSON type.
            // Arguments {"b":1,"a":2} of tool x come out as {"args":{"a":2,"b":1},"tool":"x"}.
            if (v.args) call["args"] = nlohmann::json::parse(v.args->dump());
            // The strict handler throws on text that is not UTF-8, and the catch then renders the
            // call as an empty object instead of letting the exception out.
            return "ASSISTANT_TOOL_CALL: " + call.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
          } catch (nlohmann::json::exception const&) {
            return "ASSISTANT_TOOL_CALL: {}";
          }
        } else if constexpr (std::is_same_v<V, AgentSessionTurn::ToolResult>) {
          // Indexed by the numeric value of the status, so the order must match its enumerators.
          // These capitalized names are for the rendered text only; the file uses the lower-case
          // ones.
          static constexpr std::string_view kNames[] = {"Ok", "Error", "Denied", "Cancelled"};
          return fmt::format("TOOL_RESULT: status={}; {}", kNames[static_cast<int>(v.status)], v.summary);
        } else {
          return "ASSISTANT: " + v.text;
        }
      },
      turn.value);
}

}  // namespace qc::agent::runtime
