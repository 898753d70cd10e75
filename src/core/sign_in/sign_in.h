#pragma once

// ChatGPT subscription sign-in. The session belongs to the core process; each command asks the
// core afresh through the command path and turns its answer into a fixed record, or into one
// line of text on failure. The host keeps no token, status or pending sign-in of its own.
//
//   chatgpt_status        GET  /auth/chatgpt                          ChatGptStatus
//   chatgpt_login         POST /auth/chatgpt/login, open the address, POST /auth/chatgpt/login/wait
//   chatgpt_cancel_login  POST /auth/chatgpt/login/cancel (without the server-control lock)
//   chatgpt_logout        POST /auth/chatgpt/logout                   ChatGptStatus
//   chatgpt_models        GET  /auth/chatgpt/models                   list of SubscriptionModel
//
// The server-control lock is the link's `lifecycle_lock`; every command but the cancel holds it
// for its whole run, the login up to the wait for the user, which runs without it.

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qc::quorix_core {
class CoreLinkState;
}

namespace qc::sign_in {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

inline constexpr std::string_view kNotRunningText = "The Quorix Chat core owns the ChatGPT session but is not running.";

struct ChatGptStatus {
  bool connected = false;
  std::optional<std::string> email;
  std::optional<std::string> plan_type;
  std::optional<std::int64_t> expires_at;
};

struct SubscriptionModel {
  std::string id;
  std::string display_name;
  std::optional<std::uint64_t> context_length;
  bool vision = false;
  std::vector<std::string> reasoning_efforts;
  bool listed = false;
};

// The records read by their reading rules (an object by key, or an array of exactly one value
// per field in field order); the error describes the first problem found.
[[nodiscard]] tl::expected<ChatGptStatus, std::string> read_status_record(Json const& value);
[[nodiscard]] tl::expected<SubscriptionModel, std::string> read_model_record(Json const& value);

// Every key in field order, none as null.
[[nodiscard]] OrderedJson to_json(ChatGptStatus const& status);
[[nodiscard]] OrderedJson to_json(SubscriptionModel const& model);

// read_chatgpt_status: an error text passes through; an unreadable answer becomes
// "unexpected answer from the core: <description>".
[[nodiscard]] tl::expected<OrderedJson, std::string> read_chatgpt_status(tl::expected<Json, std::string> const& result);
// read_subscription_models: the answer's "models" array, every element readable.
[[nodiscard]] tl::expected<OrderedJson, std::string> read_subscription_models(Json const& answer);

// Opens an address with the desktop's default handler and returns at once.
class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // Success once the handler started, or the system's description of the failure.
  virtual tl::expected<void, std::string> open(std::string const& url) = 0;
};

// xdg-open with the address as one argument, never through a shell.
class XdgUrlOpener final : public UrlOpener {
 public:
  explicit XdgUrlOpener(std::string program = "xdg-open") : m_program(std::move(program)) {}
  tl::expected<void, std::string> open(std::string const& url) override;

 private:
  std::string m_program;
};

// Whether a sign-in address may be handed to the default handler: https, or http to a loopback
// host (localhost, 127.0.0.1, [::1]). Anything else could start an arbitrary local handler.
[[nodiscard]] bool is_openable_sign_in_url(std::string_view url);

// The commands' bodies. `link` is null when the link state does not exist.
[[nodiscard]] tl::expected<OrderedJson, std::string> chatgpt_status(quorix_core::CoreLinkState* link);
[[nodiscard]] tl::expected<OrderedJson, std::string> chatgpt_login(quorix_core::CoreLinkState* link, UrlOpener& opener);
[[nodiscard]] tl::expected<void, std::string> chatgpt_cancel_login(quorix_core::CoreLinkState* link);
[[nodiscard]] tl::expected<OrderedJson, std::string> chatgpt_logout(quorix_core::CoreLinkState* link);
[[nodiscard]] tl::expected<OrderedJson, std::string> chatgpt_models(quorix_core::CoreLinkState* link);

}  // namespace qc::sign_in
