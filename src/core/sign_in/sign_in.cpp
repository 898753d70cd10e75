/*
 * Carries the ChatGPT sign-in commands to the core and turns its answers into checked JSON for the
 * front end. A command sends its request over the link, the answer is read into a typed record,
 * and the record is written out again, so members the record does not know are dropped. The
 * commands hold the server-control lock while they talk to the core, except for the cancel and for
 * the wait on the user, so a sign-in can be cancelled while it waits.
 */
#include "core/sign_in/sign_in.h"

#include "core/quorix_core/link.h"
#include "utils/json_strict.h"
#include "utils/log.h"
#include "utils/process.h"

#include <fmt/format.h>

#include <functional>
#include <mutex>

namespace qc::sign_in {

namespace {

constexpr std::string_view kTarget = "app_lib::core::auth::commands";

// Names a value for an error text. The unsigned test must come before the integer test, which is
// also true for unsigned numbers: a value above the signed 64-bit range would otherwise be read as
// a wrong, negative one.
std::string describe(Json const& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return fmt::format("boolean `{}`", v.get<bool>());
  if (v.is_number_unsigned()) return fmt::format("integer `{}`", v.get<std::uint64_t>());
  if (v.is_number_integer()) return fmt::format("integer `{}`", v.get<std::int64_t>());
  if (v.is_number_float()) return utils::json_detail::describe_unexpected_float(v.get<double>());
  if (v.is_string()) return fmt::format("string {}", v.dump());
  if (v.is_array()) return "sequence";
  return "map";
}

std::string invalid_type(Json const& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

// One field of a record: its name, whether it may be absent or null, and how to read a value.
struct Field {
  char const* name;
  bool optional;
  std::function<tl::expected<void, std::string>(Json const&)> read;
};

// Reads a record given as an object, by name, or as an array, by position, so the order of the
// fields is part of the format: [true, null, null, null] is a connected status with nothing else
// known. Unknown members of an object are ignored, but an array needs the exact length. It stops
// at the first error, when some targets may already be filled, so the caller must discard the
// record then.
tl::expected<void, std::string> read_fields(Json const& value, std::string_view record,
                                            std::vector<Field> const& fields) {
  if (value.is_array()) {
    if (value.size() != fields.size())
      return tl::make_unexpected(
          fmt::format("invalid length {}, expected struct {} with {} elements", value.size(), record, fields.size()));
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].optional && value[i].is_null()) continue;
      if (auto r = fields[i].read(value[i]); !r) return r;
    }
    return {};
  }
  if (!value.is_object()) return tl::make_unexpected(invalid_type(value, fmt::format("struct {}", record)));
  for (auto const& f : fields) {
    auto it = value.find(f.name);
    if (it == value.end()) {
      if (f.optional) continue;
      return tl::make_unexpected(fmt::format("missing field `{}`", f.name));
    }
    // Null counts as absent only for an optional field. A required one goes on to its reader,
    // which refuses it: "invalid type: null, expected a boolean".
    if (f.optional && it->is_null()) continue;
    if (auto r = f.read(*it); !r) return r;
  }
  return {};
}

// The reader made here, like those below, keeps a reference to its target, so the record must
// outlive the list of fields. Nothing is converted: the number 1 is not a boolean.
auto boolean_into(bool& out) {
  return [&out](Json const& v) -> tl::expected<void, std::string> {
    if (!v.is_boolean()) return tl::make_unexpected(invalid_type(v, "a boolean"));
    out = v.get<bool>();
    return {};
  };
}

// Serves both plain and optional texts, since a string can be assigned to either.
template <class T>
auto text_into(T& out) {
  return [&out](Json const& v) -> tl::expected<void, std::string> {
    if (!v.is_string()) return tl::make_unexpected(invalid_type(v, "a string"));
    out = v.get<std::string>();
    return {};
  };
}

template <class Int>
auto integer_into(std::optional<Int>& out) {
  return [&out](Json const& v) -> tl::expected<void, std::string> {
    auto n = utils::json_integer<Int>(v);
    if (!n) return tl::make_unexpected(n.error());
    out = *n;
    return {};
  };
}

// Appends, so the target must be empty at first. A wrong element ends the reading with the earlier
// ones already added.
auto texts_into(std::vector<std::string>& out) {
  return [&out](Json const& v) -> tl::expected<void, std::string> {
    if (!v.is_array()) return tl::make_unexpected(invalid_type(v, "a sequence"));
    for (auto const& e : v) {
      if (!e.is_string()) return tl::make_unexpected(invalid_type(e, "a string"));
      out.push_back(e.get<std::string>());
    }
    return {};
  };
}

std::string unexpected(std::string const& description) { return "unexpected answer from the core: " + description; }

// forward_to_auth_core: the core's answer, or the CoreError's message alone.
tl::expected<Json, std::string> forward_to_auth_core(quorix_core::CoreLinkState* link, std::string_view method,
                                                     std::string_view path,
                                                     quorix_core::RepeatedKey* repeated_key = nullptr) {
  // Without a link, or while it is not active, the command fails at once and nothing is sent.
  if (!link || !link->link_active.load()) return tl::make_unexpected(std::string(kNotRunningText));
  auto answer = quorix_core::core_client_for_command(*link, method, path, std::nullopt, {}, repeated_key);
  if (!answer) return tl::make_unexpected(quorix_core::core_error_message(answer.error()));
  return std::move(*answer);
}

// An answer read as records (a status, the model list): a key given twice anywhere in it makes
// it unreadable.
tl::expected<Json, std::string> forward_record_to_auth_core(quorix_core::CoreLinkState* link, std::string_view method,
                                                            std::string_view path) {
  quorix_core::RepeatedKey repeated;
  auto answer = forward_to_auth_core(link, method, path, &repeated);
  // Looked at only when there is an answer, so a failed request keeps its own error.
  if (answer && repeated) return tl::make_unexpected(unexpected(*repeated));
  return answer;
}

// The server-control lock, held until the command has its answer; none without a link state.
std::unique_lock<std::mutex> lock_server_control(quorix_core::CoreLinkState* link) {
  // An empty lock owns nothing, so callers need no case of their own for a missing link;
  // forward_to_auth_core then answers that the core is not running.
  if (!link) return {};
  return std::unique_lock(link->lifecycle_lock);
}

}  // namespace

tl::expected<ChatGptStatus, std::string> read_status_record(Json const& value) {
  ChatGptStatus s;
  std::vector<Field> const fields{
      {"connected", false, boolean_into(s.connected)},
      {"email", true, text_into(s.email)},
      {"plan_type", true, text_into(s.plan_type)},
      {"expires_at", true, integer_into(s.expires_at)},
  };
  if (auto r = read_fields(value, "ChatGptStatus", fields); !r) return tl::make_unexpected(r.error());
  return s;
}

tl::expected<SubscriptionModel, std::string> read_model_record(Json const& value) {
  SubscriptionModel m;
  std::vector<Field> const fields{
      {"id", false, text_into(m.id)},
      {"display_name", false, text_into(m.display_name)},
      {"context_length", true, integer_into(m.context_length)},
      {"vision", false, boolean_into(m.vision)},
      {"reasoning_efforts", false, texts_into(m.reasoning_efforts)},
      {"listed", false, boolean_into(m.listed)},
  };
  if (auto r = read_fields(value, "SubscriptionModel", fields); !r) return tl::make_unexpected(r.error());
  return m;
}

// An absent value is written as null instead of being left out, so the front end finds the same
// keys in the same order in every status.
OrderedJson to_json(ChatGptStatus const& s) {
  OrderedJson j;
  j["connected"] = s.connected;
  j["email"] = s.email ? OrderedJson(*s.email) : OrderedJson(nullptr);
  j["plan_type"] = s.plan_type ? OrderedJson(*s.plan_type) : OrderedJson(nullptr);
  j["expires_at"] = s.expires_at ? OrderedJson(*s.expires_at) : OrderedJson(nullptr);
  return j;
}

OrderedJson to_json(SubscriptionModel const& m) {
  OrderedJson j;
  j["id"] = m.id;
  j["display_name"] = m.display_name;
  j["context_length"] = m.context_length ? OrderedJson(*m.context_length) : OrderedJson(nullptr);
  j["vision"] = m.vision;
  j["reasoning_efforts"] = m.reasoning_efforts;
  j["listed"] = m.listed;
  return j;
}

// Takes the result with its error, so a failed request passes through unchanged, and only an
// answer that arrived but cannot be read gets the "unexpected answer" text.
tl::expected<OrderedJson, std::string> read_chatgpt_status(tl::expected<Json, std::string> const& result) {
  if (!result) return tl::make_unexpected(result.error());
  auto status = read_status_record(*result);
  if (!status) return tl::make_unexpected(unexpected(status.error()));
  return to_json(*status);
}

// One unreadable model fails the whole list. An answer that is no object, or has no "models", is
// treated as null and gives "invalid type: null, expected a sequence"; an empty list is fine.
tl::expected<OrderedJson, std::string> read_subscription_models(Json const& answer) {
  Json models = nullptr;
  if (answer.is_object()) {
    if (auto it = answer.find("models"); it != answer.end()) models = *it;
  }
  if (!models.is_array()) return tl::make_unexpected(unexpected(invalid_type(models, "a sequence")));
  OrderedJson out = OrderedJson::array();
  for (auto const& element : models) {
    auto model = read_model_record(element);
    if (!model) return tl::make_unexpected(unexpected(model.error()));
    out.push_back(to_json(*model));
  }
  return out;
}

tl::expected<void, std::string> XdgUrlOpener::open(std::string const& url) {
  // The address is an argument of its own and is not joined into a command line here.
  return utils::start_detached({m_program, url}).map_error([](utils::OsError const& e) { return e.message; });
}

// Accepts https with something after the scheme, and http only for this machine. For http,
// "LOCALHOST:8080/x" is cut to "LOCALHOST:8080", then to "LOCALHOST", and compared in lower case,
// so it passes.
bool is_openable_sign_in_url(std::string_view url) {
  auto const lower_prefix = [&](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      char c = url[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != prefix[i]) return false;
    }
    return true;
  };
  // Refuses spaces and control characters anywhere in the address. The cast matters where char is
  // signed: bytes from 0x80 up would be negative there and be refused as well.
  for (char const c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  if (lower_prefix("https://")) return url.size() > 8;
  if (!lower_prefix("http://")) return false;
  std::string_view rest = url.substr(7);
  auto const end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // What stands before an "@" is not the host. Without this test "localhost:x@other" would be cut
  // at the colon and pass as localhost, though it leads to other.
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority;
  // A bracketed IPv6 host contains colons itself, so it is cut after the bracket and not at the
  // first colon: "[::1]:80" gives "[::1]". Only a port may follow, so "[::1]x" is refused.
  if (host.starts_with("[")) {
    auto const close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view const after = host.substr(close + 1);
    if (!after.empty() && !after.starts_with(":")) return false;
    host = host.substr(0, close + 1);
  } else if (auto const colon = host.find(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  std::string lowered(host);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // The whole host must match; a longer name that merely begins with localhost does not.
  return lowered == "localhost" || lowered == "127.0.0.1" || lowered == "[::1]";
}

tl::expected<OrderedJson, std::string> chatgpt_status(quorix_core::CoreLinkState* link) {
  // Held until the function returns, so it covers the request and the reading of the answer.
  auto const lock = lock_server_control(link);
  return read_chatgpt_status(forward_record_to_auth_core(link, "GET", "/auth/chatgpt"));
}

tl::expected<OrderedJson, std::string> chatgpt_logout(quorix_core::CoreLinkState* link) {
  auto const lock = lock_server_control(link);
  return read_chatgpt_status(forward_record_to_auth_core(link, "POST", "/auth/chatgpt/logout"));
}

tl::expected<OrderedJson, std::string> chatgpt_models(quorix_core::CoreLinkState* link) {
  auto const lock = lock_server_control(link);
  auto answer = forward_record_to_auth_core(link, "GET", "/auth/chatgpt/models");
  if (!answer) return tl::make_unexpected(answer.error());
  return read_subscription_models(*answer);
}

tl::expected<void, std::string> chatgpt_cancel_login(quorix_core::CoreLinkState* link) {
  // No lock: the cancel must reach the core while a sign-in holds it.
  auto answer = forward_to_auth_core(link, "POST", "/auth/chatgpt/login/cancel");
  if (!answer) return tl::make_unexpected(answer.error());
  return {};
}

tl::expected<OrderedJson, std::string> chatgpt_login(quorix_core::CoreLinkState* link, UrlOpener& opener) {
  // 1. The lock covers the start of the sign-in; the wait for the user (6.) runs without it, so
  // that no server-control command, nor the threads that run them, waits on the user.
  auto lock = lock_server_control(link);
  // 2.
  auto started = forward_to_auth_core(link, "POST", "/auth/chatgpt/login");
  if (!started) return tl::make_unexpected(started.error());
  // 3.
  auto const url = started->is_object() ? started->find("authorize_url") : started->end();
  // The order of the tests counts: the value may be looked at only once it is known that the
  // answer is an object and has the member.
  if (!started->is_object() || url == started->end() || !url->is_string())
    return tl::make_unexpected(std::string("the core did not say where to sign in"));
  // 4. Only a web address is handed to the default handler.
  std::string const address = url->get<std::string>();
  tl::expected<void, std::string> opened;
  if (!is_openable_sign_in_url(address)) {
    QC_LOG_WARN(kTarget, "[quorix-core] refusing to open a sign-in address that is not https");
    opened = tl::make_unexpected(std::string("the sign-in address is not an https address"));
  } else {
    opened = opener.open(address);
  }
  // 5.
  if (!opened) {
    (void)forward_to_auth_core(link, "POST", "/auth/chatgpt/login/cancel");
    // The sign-in has already begun in the core, so it is cancelled, still under the lock, before
    // the error is answered. The result of the cancel is dropped, because the caller needs the
    // reason why no browser opened.
    return tl::make_unexpected("cannot open the browser for sign-in: " + opened.error());
  }
  // 6.
  if (lock.owns_lock()) lock.unlock();
  // This request lasts until the sign-in has an outcome; its answer is a status record, read as in
  // chatgpt_status.
  return read_chatgpt_status(forward_record_to_auth_core(link, "POST", "/auth/chatgpt/login/wait"));
}

}  // namespace qc::sign_in
