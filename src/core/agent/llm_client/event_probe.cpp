/*
 * Pulls the data text out of one server-sent event and reads a few fields from its JSON without
 * building a document. sse_data_text yields the text; the two probe functions then run a SAX parse
 * in which Probe tracks the open containers and a policy decides what each position means. Values
 * at known positions go straight into the fields struct, and the rest is skipped. Where a chat
 * event holds data the fields can't carry, or a tracked key repeats, needs_document is set.
 * Invalid JSON gives no result.
 */
#include "core/agent/llm_client/event_probe_internal.h"

namespace qc::agent::llm_client::internal {

namespace {

using Json = nlohmann::json;

// The line must start with "data:", since five bytes are dropped unchecked. Leading spaces and
// tabs go, and a line with nothing else gives an empty view; trailing blanks stay.
std::string_view after_data_prefix(std::string_view line) {
  line.remove_prefix(5);
  auto const text = line.find_first_not_of(" \t");
  return text == std::string_view::npos ? std::string_view{} : line.substr(text);
}

// The SAX pass over one event. Frames know what their container is to the reader; values in
// containers the reader never looks at are passed over without keeping their keys.
template <class Fields, class Policy>
class Probe {
 public:
  explicit Probe(Fields& fields) : m_fields(fields) {}

  bool null() { return scalar(Value::Null, nullptr); }
  bool boolean(bool value) { return scalar(value ? Value::True : Value::False, nullptr); }
  // Numbers are passed on without their value, because the policies only tell null, true and text
  // apart from everything else.
  bool number_integer(Json::number_integer_t) { return scalar(Value::Other, nullptr); }
  bool number_unsigned(Json::number_unsigned_t) { return scalar(Value::Other, nullptr); }
  bool number_float(Json::number_float_t, Json::string_t const&) { return scalar(Value::Other, nullptr); }
  // The parser's own string is handed on by pointer so that a policy can move the text out instead
  // of copying it.
  bool string(Json::string_t& value) { return scalar(Value::String, &value); }
  bool binary(Json::binary_t&) { return scalar(Value::Other, nullptr); }
  bool start_object(std::size_t) { return open(false); }
  bool start_array(std::size_t) { return open(true); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(Json::string_t& name) {
    // A key can only occur inside an object, and start_object has pushed its frame by then, so the
    // stack is not empty here.
    auto& frame = m_stack.back();
    if (frame.role == Role::Other) return true;
    frame.key = name;
    // A member given twice: the document says which one counts.
    if (auto const bit = Policy::key_bit(frame.role, name); bit != 0) {
      // The bits live in the frame, so {"content":"a","content":"b"} sets the flag, while the same
      // key in two separate objects does not.
      if ((frame.seen & bit) != 0) m_fields.needs_document = true;
      frame.seen |= bit;
    }
    return true;
  }
  // Returning false ends the parse without an exception; probe() turns that into an empty
  // optional.
  bool parse_error(std::size_t, std::string const&, nlohmann::detail::exception const&) { return false; }

 private:
  using Role = typename Policy::Role;
  enum class Value : std::uint8_t { Null, True, False, String, Other };
  // One open object or array. index counts the elements met so far in an array, key is the member
  // name last read in an object, and seen holds the key_bit values already met.
  struct Frame {
    Role role;
    bool array = false;
    std::size_t index = 0;
    std::string key;
    std::uint32_t seen = 0;
  };

  // Where the value that begins now sits: its parent's role and its key or index.
  typename Policy::Slot slot() {
    // No open container means that the value is the document itself.
    if (m_stack.empty()) return Policy::kTopSlot;
    auto& parent = m_stack.back();
    if (parent.role == Role::Other) return Policy::kNoSlot;
    // The index moves on with each call, so slot() must run exactly once per value, as scalar()
    // and open() do. A second call would make the first choice look like the second.
    if (parent.array) return Policy::element_slot(parent.role, parent.index++, m_fields);
    return Policy::member_slot(parent.role, parent.key);
  }
  bool scalar(Value value, std::string* text) {
    auto const where = slot();
    if (where != Policy::kNoSlot) Policy::take(where, value == Value::Null, value == Value::True, text, m_fields);
    return true;
  }
  // The slot is looked up before the push, while the parent is still on top. A container in an
  // unknown place gets the role Other, and everything below it then gets kNoSlot, so a whole
  // subtree is passed over. Its frames are still pushed to keep close() in step.
  bool open(bool array) {
    auto const where = slot();
    m_stack.push_back(
        Frame{.role = Policy::container(where, array, m_fields), .array = array, .index = 0, .key = {}, .seen = 0});
    return true;
  }
  bool close() {
    m_stack.pop_back();
    return true;
  }

  Fields& m_fields;
  std::vector<Frame> m_stack;
};

// Maps the chat event's shape to slots and roles. For {"choices":[{"delta":{"content":"x"}}]} the
// roles run Top, Choices, Choice, Delta, and "x" lands in the slot Content. A slot names where a
// value sits; a role names what an opened container is to its children.
struct ChatPolicy {
  enum class Role : std::uint8_t { Top, Choices, Choice, Delta, Message, Other };
  enum class Slot : std::uint8_t {
    None,
    Top,
    Model,
    Extra,  // usage, timings
    ChoicesMember,
    FirstChoice,
    FinishReason,
    DeltaMember,
    MessageMember,
    Content,
    // These four must stay adjacent and in this order, because their distance from Reasoning0 is
    // the index into fields.reasoning. Even numbers come from the delta, odd ones from the
    // message.
    Reasoning0,
    Reasoning1,
    Reasoning2,
    Reasoning3,
    Details,
  };
  static constexpr Slot kTopSlot = Slot::Top;
  static constexpr Slot kNoSlot = Slot::None;

  // Bits need to differ only within one role, as each frame keeps its own set. Zero means that a
  // repeat of the key doesn't matter.
  static std::uint32_t key_bit(Role role, std::string_view name) {
    switch (role) {
      case Role::Top:
        return name == "model" ? 1 : name == "usage" ? 2 : name == "timings" ? 4 : name == "choices" ? 8 : 0;
      case Role::Choice:
        return name == "finish_reason" ? 1 : name == "delta" ? 2 : name == "message" ? 4 : 0;
      case Role::Delta:
      case Role::Message:
        return name == "content"             ? 1
               : name == "reasoning_content" ? 2
               : name == "reasoning"         ? 4
               : name == "reasoning_details" ? 8
                                             : 0;
      default:
        return 0;
    }
  }
  static Slot element_slot(Role role, std::size_t index, ChatEventFields& fields) {
    // Only the first choice is read; later ones get no slot, so their contents are skipped.
    if (role != Role::Choices || index != 0) return Slot::None;
    // Set before the element's type is known, so even [null] counts as a choice, while an empty
    // array does not.
    fields.saw_choice = true;
    return Slot::FirstChoice;
  }
  static Slot member_slot(Role role, std::string_view key) {
    switch (role) {
      case Role::Top:
        if (key == "model") return Slot::Model;
        if (key == "usage" || key == "timings") return Slot::Extra;
        if (key == "choices") return Slot::ChoicesMember;
        return Slot::None;
      case Role::Choice:
        if (key == "finish_reason") return Slot::FinishReason;
        if (key == "delta") return Slot::DeltaMember;
        if (key == "message") return Slot::MessageMember;
        return Slot::None;
      case Role::Delta:
        if (key == "content") return Slot::Content;
        if (key == "reasoning_content") return Slot::Reasoning0;
        if (key == "reasoning") return Slot::Reasoning2;
        if (key == "reasoning_details") return Slot::Details;
        return Slot::None;
      case Role::Message:
        if (key == "reasoning_content") return Slot::Reasoning1;
        if (key == "reasoning") return Slot::Reasoning3;
        if (key == "reasoning_details") return Slot::Details;
        return Slot::None;
      default:
        return Slot::None;
    }
  }
  // A null pointer means that the value was not a string. The field is then cleared, so a null or
  // a number also wipes text from an earlier member of the same name.
  static void set_text(std::optional<std::string>& field, std::string* text) {
    if (text != nullptr)
      field = std::move(*text);
    else
      field.reset();
  }
  static void take(Slot slot, bool null, bool, std::string* text, ChatEventFields& fields) {
    switch (slot) {
      case Slot::Model:
        set_text(fields.model, text);
        break;
      case Slot::Extra:
        // "usage":null carries nothing and is ignored, but any other scalar needs the full
        // document.
        if (!null) fields.needs_document = true;
        break;
      case Slot::FinishReason:
        set_text(fields.finish_reason, text);
        break;
      case Slot::Content:
        set_text(fields.delta_content, text);
        break;
      case Slot::Reasoning0:
      case Slot::Reasoning1:
      case Slot::Reasoning2:
      case Slot::Reasoning3:
        // Reasoning2 minus Reasoning0 is 2, so a delta's "reasoning" text goes into the third
        // entry.
        set_text(fields.reasoning[static_cast<int>(slot) - static_cast<int>(Slot::Reasoning0)], text);
        break;
      default:
        break;
    }
  }
  // Runs when an object or array opens and picks the role for its children. Where text was
  // expected, a container clears the field just as a wrong scalar does in take().
  static Role container(Slot slot, bool array, ChatEventFields& fields) {
    switch (slot) {
      case Slot::Top:
        // A top-level array gets the role Other, so none of its elements can reach a field.
        return array ? Role::Other : Role::Top;
      case Slot::Model:
        fields.model.reset();
        return Role::Other;
      case Slot::FinishReason:
        fields.finish_reason.reset();
        return Role::Other;
      case Slot::Content:
        fields.delta_content.reset();
        return Role::Other;
      case Slot::Reasoning0:
      case Slot::Reasoning1:
      case Slot::Reasoning2:
      case Slot::Reasoning3:
        fields.reasoning[static_cast<int>(slot) - static_cast<int>(Slot::Reasoning0)].reset();
        return Role::Other;
      case Slot::Extra:
        // An opened container is enough, even an empty one, since its contents are not looked at
        // here.
        fields.needs_document = true;
        return Role::Other;
      case Slot::Details:
        // Reasoning details are flagged only as an array; an object or a scalar in that place is
        // ignored.
        if (array) fields.needs_document = true;
        return Role::Other;
      case Slot::ChoicesMember:
        return array ? Role::Choices : Role::Other;
      case Slot::FirstChoice:
        return array ? Role::Other : Role::Choice;
      case Slot::DeltaMember:
        return array ? Role::Other : Role::Delta;
      case Slot::MessageMember:
        return array ? Role::Other : Role::Message;
      default:
        return Role::Other;
    }
  }
};

// The native chunk is flat: three members of the top object matter, and every nested container is
// skipped.
struct NativePolicy {
  enum class Role : std::uint8_t { Top, Other };
  enum class Slot : std::uint8_t { None, Top, Content, Reasoning, Stop };
  static constexpr Slot kTopSlot = Slot::Top;
  static constexpr Slot kNoSlot = Slot::None;

  static std::uint32_t key_bit(Role role, std::string_view name) {
    if (role != Role::Top) return 0;
    return name == "content" ? 1 : name == "reasoning_content" ? 2 : name == "stop" ? 4 : 0;
  }
  // Probe names this function, so it has to exist, but the only role that is read here is an
  // object.
  static Slot element_slot(Role, std::size_t, NativeChunkFields&) { return Slot::None; }
  static Slot member_slot(Role role, std::string_view key) {
    if (role != Role::Top) return Slot::None;
    if (key == "content") return Slot::Content;
    if (key == "reasoning_content") return Slot::Reasoning;
    if (key == "stop") return Slot::Stop;
    return Slot::None;
  }
  static void take(Slot slot, bool, bool is_true, std::string* text, NativeChunkFields& fields) {
    switch (slot) {
      case Slot::Content:
        ChatPolicy::set_text(fields.content, text);
        break;
      case Slot::Reasoning:
        ChatPolicy::set_text(fields.reasoning_content, text);
        break;
      case Slot::Stop:
        // Only the literal true counts; 1 or "true" leaves stop false.
        fields.stop = is_true;
        break;
      default:
        break;
    }
  }
  static Role container(Slot slot, bool array, NativeChunkFields& fields) {
    switch (slot) {
      case Slot::Top:
        return array ? Role::Other : Role::Top;
      case Slot::Content:
        fields.content.reset();
        break;
      case Slot::Reasoning:
        fields.reasoning_content.reset();
        break;
      case Slot::Stop:
        fields.stop = false;
        break;
      default:
        break;
    }
    return Role::Other;
  }
};

template <class Fields, class Policy>
std::optional<Fields> probe(std::string_view data) {
  // The handler fills this through a reference during the parse. If the JSON breaks off halfway,
  // the partly filled fields are thrown away with it, and text after the end of the value is a
  // failure too.
  Fields fields;
  Probe<Fields, Policy> handler(fields);
  if (!Json::sax_parse(data, &handler)) return std::nullopt;
  return fields;
}

}  // namespace

// The result points into event or into joined, so both must outlive it, and another call with the
// same joined buffer may overwrite it. An empty text and the [DONE] marker both give nullopt.
std::optional<std::string_view> sse_data_text(std::string_view event, std::string& joined) {
  // The common event, one data line alone, is read in place.
  if (event.starts_with("data:") && event.find('\n') == std::string_view::npos) {
    auto const line = after_data_prefix(event);
    if (line.empty() || line == "[DONE]") return std::nullopt;
    return line;
  }
  joined.clear();
  bool any = false;
  while (!event.empty()) {
    auto const end = event.find('\n');
    // Without a newline, end is npos and the substring takes all that is left; the next line then
    // empties event and ends the loop.
    auto line = event.substr(0, end);
    event = end == std::string_view::npos ? std::string_view{} : event.substr(end + 1);
    // Other lines of the event, such as its name, id or comments, carry no data.
    if (!line.starts_with("data:")) continue;
    // The flag decides, not whether joined is empty, so an empty first data line still counts:
    // "data:" followed by "data: x" gives a newline and then x.
    if (any) joined.push_back('\n');
    joined.append(after_data_prefix(line));
    any = true;
  }
  if (joined.empty() || joined == "[DONE]") return std::nullopt;
  return std::string_view(joined);
}

// Nullopt means invalid JSON only. Valid JSON of another shape, such as [], returns the fields as
// they were initialized.
std::optional<ChatEventFields> probe_chat_event(std::string_view data) {
  return probe<ChatEventFields, ChatPolicy>(data);
}

std::optional<NativeChunkFields> probe_native_chunk(std::string_view data) {
  return probe<NativeChunkFields, NativePolicy>(data);
}

}  // namespace qc::agent::llm_client::internal
