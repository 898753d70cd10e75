/*
 * Turns a page's call into a handler run and an answer. CommandRouter looks the call up by name,
 * runs it inline or hands it to a pool, and has read_arguments turn the payload into a vector of
 * values, one per declared argument and in the same order. An Invocation then shares that vector
 * with the handler, which reads it by key; the position of a key in the spec is the position of
 * its value. Argument errors come back as text and are answered without running the handler, while
 * misuse by a handler throws and is turned into an error answer in CommandRouter::run.
 */
#include "platform/shell/command.h"

#include "platform/shell/app.h"
#include "utils/log.h"

#include <charconv>
#include <exception>
#include <limits>

namespace qc::shell {

namespace {

constexpr std::string_view kLogTarget = "app_lib";
constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

// How the JSON reader names a value in its reasons ("string \"x\"", "integer `5`", "sequence").
std::string describe(Json const& v) {
  // Strings and numbers go through dump(), so a string appears quoted and escaped as JSON, while
  // arrays and objects are named only by shape and their content stays out of the error text.
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.dump());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", v.dump());
    case Json::value_t::string:
      return "string " + v.dump();
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
      return "bytes";
    case Json::value_t::discarded:
      break;
  }
  return "value";
}

std::string invalid_type(Json const& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

// Accepts integers from 0 to `max`; `name` is the expected type shown in the error. With max 65535
// and name "u16", 70000 gives "invalid value: integer `70000`, expected u16", while 5.0 is a float
// and fails as an invalid type.
tl::expected<std::uint64_t, std::string> read_unsigned(Json const& v, std::uint64_t max, std::string_view name) {
  // The JSON library keeps signed and unsigned integers apart, and a non-negative number may be
  // stored as either. The unsigned test comes first because a value above 2^63-1 would turn
  // negative when read as int64.
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
    auto const n = v.get<std::uint64_t>();
    if (n > max) return tl::make_unexpected(fmt::format("invalid value: integer `{}`, expected {}", n, name));
    return n;
  }
  // is_number_integer() is also true for unsigned values, but those have returned above, so only
  // negative numbers get here.
  if (v.is_number_integer()) {  // negative
    return tl::make_unexpected(fmt::format("invalid value: integer `{}`, expected {}", v.get<std::int64_t>(), name));
  }
  return tl::make_unexpected(invalid_type(v, name));
}

}  // namespace

std::string_view arg_kind_name(ArgKind kind) {
  switch (kind) {
    case ArgKind::Text:
      return "text";
    case ArgKind::OptText:
      return "optional text";
    case ArgKind::Bool:
      return "boolean";
    case ArgKind::U16:
      return "unsigned 16-bit integer";
    case ArgKind::OptU32:
      return "optional unsigned 32-bit integer";
    case ArgKind::U64:
      return "unsigned 64-bit integer";
    case ArgKind::TextList:
      return "list of texts";
    case ArgKind::TextMap:
      return "object of texts";
    case ArgKind::Json:
      return "JSON value";
    case ArgKind::OptJson:
      return "optional JSON value";
    case ArgKind::OptObject:
      return "optional JSON object";
    case ArgKind::Record:
      return "record";
    case ArgKind::OptRecord:
      return "optional record";
    case ArgKind::RecordList:
      return "list of records";
    case ArgKind::Channel:
      return "channel";
    case ArgKind::State:
      return "managed state";
  }
  return "unknown";
}

// read_arguments relies on this list to turn a missing key or null into an absent value. A new
// optional kind that is not added here would fail with the missing-key error instead.
bool arg_kind_is_optional(ArgKind kind) {
  return kind == ArgKind::OptText || kind == ArgKind::OptU32 || kind == ArgKind::OptJson ||
         kind == ArgKind::OptObject || kind == ArgKind::OptRecord;
}

std::string missing_key_error(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

// The parameters are command then key, but the text names the key first: "invalid args `path` for
// command `read_yaml`: invalid type: integer `5`, expected a string".
std::string invalid_value_error(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string missing_state_error(std::string_view command, std::string_view key) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command", key,
      command);
}

std::string raw_payload_error(std::string_view command, std::string_view key) {
  return invalid_value_error(command, key, "the call carries raw bytes, not a JSON object of arguments");
}

std::string command_not_found_error(std::string_view command) { return fmt::format("command {} not found", command); }

std::optional<std::uint64_t> parse_channel_argument(std::string_view text) {
  if (!text.starts_with(kChannelPrefix)) return std::nullopt;
  std::string_view const digits = text.substr(kChannelPrefix.size());
  // Sixteen digits reach at most 9999999999999999, which fits in 64 bits, so the conversion below
  // cannot overflow.
  if (digits.empty() || digits.size() > 16) return std::nullopt;
  std::uint64_t id = 0;
  auto const [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // from_chars stops at the first character that is no digit, so the end must be compared as well:
  // "__CHANNEL__:12" gives 12, but "__CHANNEL__:12x" stops after the 2 and is refused. A sign or a
  // leading space fails in the same way.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return id;
}

// Checks and converts a value that is present. Optional kinds share the branch of their required
// twin because read_arguments has already dealt with a missing key and null; called directly with
// null, OptText fails just as Text does.
tl::expected<ArgValue, std::string> read_value(ArgKind kind, Json const& v, RecordDecoder const* decoder) {
  switch (kind) {
    case ArgKind::Text:
    case ArgKind::OptText:
      if (!v.is_string()) return tl::make_unexpected(invalid_type(v, "a string"));
      return ArgValue(v.get<std::string>());
    case ArgKind::Bool:
      if (!v.is_boolean()) return tl::make_unexpected(invalid_type(v, "a boolean"));
      return ArgValue(v.get<bool>());
    case ArgKind::U16:
      // All integer kinds are stored as uint64 whatever their range, which lets
      // Invocation::integer and opt_integer look for a single variant type.
      return read_unsigned(v, std::numeric_limits<std::uint16_t>::max(), "u16").map([](auto n) { return ArgValue(n); });
    case ArgKind::OptU32:
      return read_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32").map([](auto n) { return ArgValue(n); });
    case ArgKind::U64:
      return read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64").map([](auto n) { return ArgValue(n); });
    case ArgKind::TextList: {
      if (!v.is_array()) return tl::make_unexpected(invalid_type(v, "a sequence"));
      std::vector<std::string> out;
      out.reserve(v.size());
      for (Json const& e : v) {
        // One element of another type fails the whole argument; nothing is skipped or converted,
        // and the reason describes the element rather than the list.
        if (!e.is_string()) return tl::make_unexpected(invalid_type(e, "a string"));
        out.push_back(e.get<std::string>());
      }
      return ArgValue(std::move(out));
    }
    case ArgKind::TextMap: {
      if (!v.is_object()) return tl::make_unexpected(invalid_type(v, "a map"));
      TextMap out;
      for (auto const& [k, e] : v.items()) {
        if (!e.is_string()) return tl::make_unexpected(invalid_type(e, "a string"));
        out[k] = e.get<std::string>();
      }
      return ArgValue(std::move(out));
    }
    case ArgKind::Json:
    case ArgKind::OptJson:
      return ArgValue(v);
    case ArgKind::OptObject:
      if (!v.is_object()) return tl::make_unexpected(invalid_type(v, "a map"));
      return ArgValue(v);
    case ArgKind::Record:
    case ArgKind::OptRecord:
    case ArgKind::RecordList: {
      bool const list = kind == ArgKind::RecordList;
      if (list && !v.is_array()) return tl::make_unexpected(invalid_type(v, "a sequence"));
      // A decoder receives the value as it came, and for RecordList that is the whole array, not
      // one element at a time. It must check the shape of objects itself, since the checks below
      // apply only without a decoder. Its result is stored as std::any for Invocation::record,
      // whereas an undecoded record stays Json for Invocation::json.
      if (decoder && *decoder) {
        auto r = (*decoder)(v);
        if (!r) return tl::make_unexpected(std::move(r).error());
        return ArgValue(std::move(r).value());
      }
      if (!list && !v.is_object()) return tl::make_unexpected(invalid_type(v, "a record"));
      if (list) {
        for (Json const& e : v)
          if (!e.is_object()) return tl::make_unexpected(invalid_type(e, "a record"));
      }
      return ArgValue(v);
    }
    case ArgKind::Channel: {
      if (!v.is_string()) return tl::make_unexpected(invalid_type(v, "a channel id"));
      // Checked by the caller, which also opens the channel.
      return ArgValue(v.get<std::string>());
    }
    case ArgKind::State:
      break;
  }
  return tl::make_unexpected(std::string("this kind is not read from the arguments"));
}

// Each pass of the loop either adds exactly one value or returns an error. Invocation::value
// depends on this, because it uses an argument's index in the spec as the index into the result.
tl::expected<std::vector<ArgValue>, std::string> read_arguments(CommandSpec const& spec, Payload const& payload,
                                                                CallerInfo const& caller, ArgContext const& ctx) {
  std::vector<ArgValue> values;
  values.reserve(spec.args().size());
  // Null when the payload holds raw bytes. That is an error only once an argument has to be read
  // from it, so a command with no arguments, or with State arguments only, still accepts such a
  // call.
  Json const* object = std::get_if<Json>(&payload);
  static Json const kEmpty = Json::object();
  // A null payload counts as an empty object: optional arguments become absent and required ones
  // report their missing key.
  if (object && object->is_null()) object = &kEmpty;

  for (ArgSpec const& arg : spec.args()) {
    if (arg.kind == ArgKind::State) {
      // The lookup uses the state's name in `type`, while the error reports `key`. State comes
      // before the payload checks because it does not depend on the payload.
      std::optional<StateRef> found = ctx.find_state ? ctx.find_state(arg.type) : std::nullopt;
      if (!found) return tl::make_unexpected(missing_state_error(spec.name(), arg.key));
      values.emplace_back(std::move(*found));
      continue;
    }
    if (!object) return tl::make_unexpected(raw_payload_error(spec.name(), arg.key));
    if (!object->is_object())
      return tl::make_unexpected(
          invalid_value_error(spec.name(), arg.key, invalid_type(*object, "a map of arguments")));

    auto const it = object->find(arg.key);
    bool const optional = arg_kind_is_optional(arg.kind);
    if (it == object->end()) {
      if (optional) {
        values.emplace_back(std::monostate{});
        continue;
      }
      return tl::make_unexpected(missing_key_error(spec.name(), arg.key));
    }
    // Null is absent only for optional kinds. For ArgKind::Json it goes on to read_value and is
    // kept as a JSON null, so present() is true there but false for OptJson.
    if (it->is_null() && optional) {
      values.emplace_back(std::monostate{});
      continue;
    }
    // Decoders are looked up by argument key, not by record type, so a decoder registered under a
    // key the spec lacks is never called.
    RecordDecoder const* decoder = nullptr;
    if (ctx.decoders) {
      auto const d = ctx.decoders->find(arg.key);
      if (d != ctx.decoders->end()) decoder = &d->second;
    }
    auto v = read_value(arg.kind, *it, decoder);
    if (!v) return tl::make_unexpected(invalid_value_error(spec.name(), arg.key, v.error()));
    // read_value has only checked that this is a string. Here the id is parsed and the opened
    // Channel takes the string's place, so a handler must read the argument with channel(), not
    // text().
    if (arg.kind == ArgKind::Channel) {
      auto const id = parse_channel_argument(std::get<std::string>(*v));
      if (!id)
        return tl::make_unexpected(invalid_value_error(
            spec.name(), arg.key,
            fmt::format("invalid value: {}, expected a channel id such as \"__CHANNEL__:1\"", describe(*it))));
      if (!ctx.open_channel)
        return tl::make_unexpected(invalid_value_error(spec.name(), arg.key, "channels are not available"));
      values.emplace_back(ctx.open_channel(caller, *id));
      continue;
    }
    values.push_back(std::move(v).value());
  }
  return values;
}

// ---------------------------------------------------------------------------------------------
// Invocation

struct Invocation::Data {
  // Held by pointer, so the spec must outlive every copy of the Invocation, including one an
  // asynchronous handler keeps after route() has returned.
  CommandSpec const* spec;
  std::vector<ArgValue> values;
  CallerInfo caller;
  App* app;
};

// Copies of an Invocation share one immutable Data. References returned by text(), texts(), json()
// and the like stay valid as long as one copy is alive.
Invocation::Invocation(CommandSpec const& spec, std::vector<ArgValue> values, CallerInfo caller, App* app)
    : m_data(std::make_shared<Data const>(Data{&spec, std::move(values), std::move(caller), app})) {}

std::string_view Invocation::command() const { return m_data->spec->name(); }
CallerInfo const& Invocation::caller() const { return m_data->caller; }

App& Invocation::app() const {
  if (!m_data->app) throw std::logic_error("command has no application handle");
  return *m_data->app;
}

ArgValue const& Invocation::value(std::string_view key) const {
  auto const args = m_data->spec->args();
  // The argument list holds at most CommandSpec::kMaxArgs entries, so a linear search is enough. A
  // key the spec does not declare throws, even for an optional argument; absence is a monostate
  // value, not a missing entry.
  for (std::size_t i = 0; i < args.size(); ++i)
    if (args[i].key == key && i < m_data->values.size()) return m_data->values[i];
  throw std::logic_error(fmt::format("command `{}` has no argument `{}`", command(), key));
}

void Invocation::wrong_kind(std::string_view key) const {
  throw std::logic_error(fmt::format("argument `{}` of command `{}` read as the wrong kind", key, command()));
}

// Works for an optional text that is present, but throws when it is absent; opt_text covers both
// cases. integer() and opt_integer() differ in the same way.
std::string const& Invocation::text(std::string_view key) const {
  auto const* s = std::get_if<std::string>(&value(key));
  if (!s) wrong_kind(key);
  return *s;
}

std::optional<std::string> Invocation::opt_text(std::string_view key) const {
  ArgValue const& v = value(key);
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  auto const* s = std::get_if<std::string>(&v);
  if (!s) wrong_kind(key);
  return *s;
}

bool Invocation::boolean(std::string_view key) const {
  auto const* b = std::get_if<bool>(&value(key));
  if (!b) wrong_kind(key);
  return *b;
}

std::uint64_t Invocation::integer(std::string_view key) const {
  auto const* n = std::get_if<std::uint64_t>(&value(key));
  if (!n) wrong_kind(key);
  return *n;
}

std::optional<std::uint64_t> Invocation::opt_integer(std::string_view key) const {
  ArgValue const& v = value(key);
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  auto const* n = std::get_if<std::uint64_t>(&v);
  if (!n) wrong_kind(key);
  return *n;
}

std::vector<std::string> const& Invocation::texts(std::string_view key) const {
  auto const* l = std::get_if<std::vector<std::string>>(&value(key));
  if (!l) wrong_kind(key);
  return *l;
}

TextMap const& Invocation::text_map(std::string_view key) const {
  auto const* m = std::get_if<TextMap>(&value(key));
  if (!m) wrong_kind(key);
  return *m;
}

Json const& Invocation::json(std::string_view key) const {
  // The accessor returns a reference, so an absent value needs an object that outlives the call.
  static Json const kNull;
  ArgValue const& v = value(key);
  if (std::holds_alternative<std::monostate>(v)) return kNull;
  auto const* j = std::get_if<Json>(&v);
  if (!j) wrong_kind(key);
  return *j;
}

bool Invocation::present(std::string_view key) const { return !std::holds_alternative<std::monostate>(value(key)); }

Channel const& Invocation::channel(std::string_view key) const {
  auto const* c = std::get_if<Channel>(&value(key));
  if (!c) wrong_kind(key);
  return *c;
}

// ---------------------------------------------------------------------------------------------
// CommandRouter

CommandRouter::CommandRouter(App& app, std::span<CommandSpec const> specs) : m_app(app), m_specs(specs) {
  m_entries.reserve(specs.size());
  // The map keys are views of the spec names and the entries point into the table, so the table
  // must outlive the router. If a name occurs twice, emplace keeps the first spec.
  for (CommandSpec const& s : specs) m_entries.emplace(s.name(), Entry{&s, std::nullopt});
}

tl::expected<void, std::string> CommandRouter::bind(std::string_view name, Binding binding) {
  auto const it = m_entries.find(name);
  if (it == m_entries.end()) return tl::make_unexpected(fmt::format("`{}` is not a described command", name));
  if (it->second.binding) return tl::make_unexpected(fmt::format("`{}` is bound already", name));
  // A synchronous command is run on the thread that calls route(), so a handler that answers later
  // or a request for the blocking pool is refused. Asynchronous commands take either handler form.
  if (it->second.spec->mode() == RunMode::Sync) {
    if (!std::holds_alternative<SyncHandler>(binding.handler))
      return tl::make_unexpected(fmt::format("`{}` is synchronous and needs a handler that answers on return", name));
    if (binding.pool != Pool::Worker)
      return tl::make_unexpected(fmt::format("`{}` is synchronous and runs inline, not on a pool", name));
  }
  // An empty std::function would throw only when the first call arrived; testing it here reports
  // the mistake while binding.
  bool const empty = std::visit([](auto const& h) { return !h; }, binding.handler);
  if (empty) return tl::make_unexpected(fmt::format("`{}` bound to an empty handler", name));
  it->second.binding = std::move(binding);
  return {};
}

CommandSpec const* CommandRouter::spec(std::string_view name) const {
  auto const it = m_entries.find(name);
  return it == m_entries.end() ? nullptr : it->second.spec;
}

bool CommandRouter::is_bound(std::string_view name) const {
  auto const it = m_entries.find(name);
  return it != m_entries.end() && it->second.binding.has_value();
}

bool CommandRouter::route(CommandCall&& call) {
  auto const it = m_entries.find(call.name);
  // Returns before `call` is moved from, so the caller can still offer it to another router or
  // answer not-found itself.
  if (it == m_entries.end() || !it->second.binding) return false;
  Entry const& entry = it->second;
  if (entry.spec->mode() == RunMode::Sync) {
    run(entry, std::move(call));
    return true;
  }
  // Detached: nobody waits for the task and nothing cancels it.
  auto task = [this, &entry, call = std::move(call)]() mutable { run(entry, std::move(call)); };
  // The blocking pool is used only for a handler that answers on return; an AsyncHandler goes to
  // spawn() whatever its pool says. The task holds `this` and a reference to the entry, so the
  // router must still exist when the task runs.
  if (entry.binding->pool == Pool::Blocking && std::holds_alternative<SyncHandler>(entry.binding->handler))
    m_app.spawn_blocking(std::move(task));
  else
    m_app.spawn(std::move(task));
  return true;
}

void CommandRouter::run(Entry const& entry, CommandCall call) const {
  CommandSpec const& spec = *entry.spec;
  Binding const& binding = *entry.binding;
  call.reply.set_command_for_diagnostics(std::string(spec.name()));
  try {
    ArgContext ctx;
    ctx.find_state = [this](std::string_view n) { return m_app.state().find(n); };
    ctx.open_channel = [this](CallerInfo const& caller, std::uint64_t id) {
      return m_app.channels().open(caller.window_label, id, caller.page);
    };
    ctx.decoders = &binding.decoders;
    // The values own copies of what they read, which lets the payload be released before the
    // handler runs. A decoder's result must likewise not point into the Json it was given.
    auto values = read_arguments(spec, call.payload, call.caller, ctx);
    // The payload is not needed past this point.
    call.payload = Json();
    if (!values) {
      call.reply.send(Answer::error_text(std::move(values).error()));
      return;
    }
    Invocation inv(spec, std::move(values).value(), std::move(call.caller), &m_app);
    if (auto const* sync = std::get_if<SyncHandler>(&binding.handler)) {
      call.reply.send((*sync)(inv));
    } else {
      // The reply is passed as a copy, so `call.reply` is still there for the catch blocks if the
      // handler throws before returning.
      std::get<AsyncHandler>(binding.handler)(std::move(inv), call.reply);
    }
  } catch (std::exception const& e) {
    // The exception's text goes to the log only; the page gets a general message. Catching here
    // also keeps exceptions from reaching the caller of route() or the pool that runs the task.
    QC_LOG_ERROR(kLogTarget, "command `{}` failed: {}", spec.name(), e.what());
    call.reply.send(Answer::error_text(fmt::format("command `{}` failed unexpectedly; see the log", spec.name())));
  } catch (...) {
    QC_LOG_ERROR(kLogTarget, "command `{}` failed: unknown exception", spec.name());
    call.reply.send(Answer::error_text(fmt::format("command `{}` failed unexpectedly; see the log", spec.name())));
  }
}

}  // namespace qc::shell
