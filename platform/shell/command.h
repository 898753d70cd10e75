#pragma once

// Command routing: argument kinds, command descriptions, the argument reader with its standard
// argument errors, the handler's view of a call (Invocation) and the router that binds handlers
// to described commands and runs them (synchronous ones inline, asynchronous ones as detached
// tasks). The application's command table (src/lib) and every plugin's command table are lists of
// CommandSpec routed by a CommandRouter.
//
// A handler is bound to a described command; a command without a handler is not routed, and the
// caller gets the shell's not-found error as for any unknown name.
//
//   router.bind("read_yaml", shell::Binding::blocking([](shell::Invocation& inv) {
//     ASSIGN_OR_RETURN_ANSWER(auto v, yaml::read(inv.text("path")));
//     return shell::Answer::value(std::move(v));
//   }));

#include "platform/shell/answer.h"
#include "platform/shell/call.h"
#include "platform/shell/channel.h"

#include <tl/expected.hpp>

#include <any>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <variant>
#include <vector>

namespace qc::shell {

class App;

// How one argument is read from the call's arguments object. "Optional" kinds read a missing key
// and JSON null as absent; the others fail on both with the standard argument error.
enum class ArgKind : std::uint8_t {
  Text,        // a string
  OptText,     // a string, or absent
  Bool,        // true or false
  U16,         // an integer 0..65535
  OptU32,      // an integer 0..4294967295, or absent
  U64,         // a non-negative integer up to 2^64-1
  TextList,    // an array of strings
  TextMap,     // an object whose member values are strings
  Json,        // any JSON value, null included
  OptJson,     // any JSON value, or absent (null reads as absent)
  OptObject,   // an object, or absent
  Record,      // a record (`type` names it), read by the binding's decoder or kept as an object
  OptRecord,   // a record, or absent
  RecordList,  // an array of records
  Channel,     // "__CHANNEL__:<id>": a channel to the calling window
  State,       // not read from the arguments: managed state of type `type`, key "state"
};

[[nodiscard]] std::string_view arg_kind_name(ArgKind kind);
[[nodiscard]] bool arg_kind_is_optional(ArgKind kind);

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
  std::string_view type = {};  // record type (Record kinds) or managed-state name (State)
};

enum class RunMode : std::uint8_t { Sync, Async };

// One described command. The argument list is held inline so whole tables stay constexpr.
class CommandSpec {
 public:
  static constexpr std::size_t kMaxArgs = 8;

  constexpr CommandSpec(std::string_view name, RunMode mode, std::initializer_list<ArgSpec> args,
                        std::string_view answer, int owner = 0)
      : m_name(name), m_mode(mode), m_answer(answer), m_owner(owner) {
    if (args.size() > kMaxArgs) throw std::length_error("too many arguments in a command spec");
    for (ArgSpec const& a : args) m_args[m_count++] = a;
  }

  [[nodiscard]] constexpr std::string_view name() const { return m_name; }
  [[nodiscard]] constexpr RunMode mode() const { return m_mode; }
  [[nodiscard]] constexpr std::span<ArgSpec const> args() const { return {m_args.data(), m_count}; }
  // What a success answers, as a short description (data for tests and documentation).
  [[nodiscard]] constexpr std::string_view answer() const { return m_answer; }
  // The owning subsystem's number (application commands) or 0.
  [[nodiscard]] constexpr int owner() const { return m_owner; }

 private:
  std::string_view m_name;
  RunMode m_mode;
  std::array<ArgSpec, kMaxArgs> m_args{};
  std::size_t m_count = 0;
  std::string_view m_answer;
  int m_owner;
};

// The standard argument errors. Every text names the command and the key.
[[nodiscard]] std::string missing_key_error(std::string_view command, std::string_view key);
[[nodiscard]] std::string invalid_value_error(std::string_view command, std::string_view key, std::string_view reason);
[[nodiscard]] std::string missing_state_error(std::string_view command, std::string_view key);
[[nodiscard]] std::string raw_payload_error(std::string_view command, std::string_view key);

// The not-found error of the shell for a name that no handler serves.
[[nodiscard]] std::string command_not_found_error(std::string_view command);

// Decodes a record argument into its type; the error text is the reader's reason, which the
// argument reader wraps into the invalid-value error.
using RecordDecoder = std::function<tl::expected<std::any, std::string>(Json const&)>;

template <class T>
RecordDecoder record_decoder(std::function<tl::expected<T, std::string>(Json const&)> decode) {
  return [decode = std::move(decode)](Json const& j) -> tl::expected<std::any, std::string> {
    auto r = decode(j);
    if (!r) return tl::make_unexpected(std::move(r).error());
    return std::any(std::move(r).value());
  };
}

// Managed state found for a State argument.
struct StateRef {
  std::type_index type = typeid(void);
  std::shared_ptr<void> object;
};

using TextMap = std::map<std::string, std::string>;

// One read argument: absent (optional kinds), or the value of its kind.
using ArgValue = std::variant<std::monostate, std::string, bool, std::uint64_t, std::vector<std::string>, TextMap, Json,
                              Channel, StateRef, std::any>;

// What the argument reader needs besides the call: managed state, channels and record decoders.
struct ArgContext {
  std::function<std::optional<StateRef>(std::string_view name)> find_state;
  std::function<Channel(CallerInfo const& caller, std::uint64_t id)> open_channel;
  std::map<std::string, RecordDecoder, std::less<>> const* decoders = nullptr;
};

// Reads the arguments of `spec` from the payload, in declared order; at the first argument that
// cannot be read, answers its standard argument error (no later argument is read).
[[nodiscard]] tl::expected<std::vector<ArgValue>, std::string> read_arguments(CommandSpec const& spec,
                                                                              Payload const& payload,
                                                                              CallerInfo const& caller,
                                                                              ArgContext const& ctx);

// Reads one value of a non-State kind. `reason` gets the JSON reader's reason on failure.
[[nodiscard]] tl::expected<ArgValue, std::string> read_value(ArgKind kind, Json const& value,
                                                             RecordDecoder const* decoder);

// Parses "__CHANNEL__:<id>" (decimal id); nullopt for anything else.
[[nodiscard]] std::optional<std::uint64_t> parse_channel_argument(std::string_view text);

// The handler's view of one call: the read arguments by key, the caller and the application.
// Reading an argument as a kind other than its declared one is a programmer error
// (std::logic_error, which the router turns into an error answer and a log line).
class Invocation {
 public:
  Invocation(CommandSpec const& spec, std::vector<ArgValue> values, CallerInfo caller, App* app);

  [[nodiscard]] std::string_view command() const;
  [[nodiscard]] CallerInfo const& caller() const;
  // The application handle; every routed call has one.
  [[nodiscard]] App& app() const;

  [[nodiscard]] std::string const& text(std::string_view key) const;
  [[nodiscard]] std::optional<std::string> opt_text(std::string_view key) const;
  [[nodiscard]] bool boolean(std::string_view key) const;
  // U16 and U64 arguments.
  [[nodiscard]] std::uint64_t integer(std::string_view key) const;
  // OptU32 arguments.
  [[nodiscard]] std::optional<std::uint64_t> opt_integer(std::string_view key) const;
  [[nodiscard]] std::vector<std::string> const& texts(std::string_view key) const;
  [[nodiscard]] TextMap const& text_map(std::string_view key) const;
  // Json, and Record kinds that have no decoder (null for absent optional kinds).
  [[nodiscard]] Json const& json(std::string_view key) const;
  [[nodiscard]] bool present(std::string_view key) const;
  [[nodiscard]] Channel const& channel(std::string_view key) const;

  // A record read by its decoder; nullptr when an optional record is absent.
  template <class T>
  [[nodiscard]] T const* record(std::string_view key) const {
    ArgValue const& v = value(key);
    if (std::holds_alternative<std::monostate>(v)) return nullptr;
    auto const* any = std::get_if<std::any>(&v);
    T const* t = any ? std::any_cast<T>(any) : nullptr;
    if (!t) wrong_kind(key);
    return t;
  }

  // Managed state of type T (the "state" argument).
  template <class T>
  [[nodiscard]] std::shared_ptr<T> state(std::string_view key = "state") const {
    auto const* ref = std::get_if<StateRef>(&value(key));
    if (!ref || ref->type != std::type_index(typeid(T))) wrong_kind(key);
    return std::static_pointer_cast<T>(ref->object);
  }

 private:
  [[nodiscard]] ArgValue const& value(std::string_view key) const;
  [[noreturn]] void wrong_kind(std::string_view key) const;

  struct Data;
  std::shared_ptr<Data const> m_data;
};

// A handler that answers when it returns: the only form for synchronous commands; for
// asynchronous ones it runs on a worker (or on the blocking pool, see Binding::pool).
using SyncHandler = std::function<Answer(Invocation&)>;
// A handler of an asynchronous command that answers later through its Reply (network waits).
using AsyncHandler = std::function<void(Invocation, Reply)>;

enum class Pool : std::uint8_t { Worker, Blocking };

struct Binding {
  std::variant<SyncHandler, AsyncHandler> handler;
  Pool pool = Pool::Worker;
  std::map<std::string, RecordDecoder, std::less<>> decoders;

  [[nodiscard]] static Binding sync(SyncHandler h) { return make(std::move(h), Pool::Worker); }
  // Runs on the blocking pool (file-heavy work of an asynchronous command).
  [[nodiscard]] static Binding blocking(SyncHandler h) { return make(std::move(h), Pool::Blocking); }
  [[nodiscard]] static Binding later(AsyncHandler h) { return make(std::move(h), Pool::Worker); }
  template <class H>
  [[nodiscard]] static Binding make(H h, Pool pool) {
    Binding b;
    b.handler = std::move(h);
    b.pool = pool;
    return b;
  }
  Binding&& decode(std::string key, RecordDecoder d) && {
    decoders.emplace(std::move(key), std::move(d));
    return std::move(*this);
  }
};

// Routes calls of a fixed list of described commands to their bound handlers. Binding happens
// before calls arrive (the run step); routing is then read-only and safe from any thread.
class CommandRouter {
 public:
  CommandRouter(App& app, std::span<CommandSpec const> specs);

  // Binds a handler to a described command. Fails for an unknown name, a second binding, or an
  // AsyncHandler on a synchronous command.
  [[nodiscard]] tl::expected<void, std::string> bind(std::string_view name, Binding binding);

  // Routes one call: false, with the call left untouched, when the name is not a described
  // command with a handler; true when it was taken (answered now, or later by its task).
  bool route(CommandCall&& call);

  [[nodiscard]] CommandSpec const* spec(std::string_view name) const;
  [[nodiscard]] bool is_bound(std::string_view name) const;
  [[nodiscard]] std::span<CommandSpec const> specs() const { return m_specs; }

 private:
  struct Entry {
    CommandSpec const* spec;
    std::optional<Binding> binding;
  };
  void run(Entry const& entry, CommandCall call) const;

  App& m_app;
  std::span<CommandSpec const> m_specs;
  std::unordered_map<std::string_view, Entry> m_entries;
};

}  // namespace qc::shell
