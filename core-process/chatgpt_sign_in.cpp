/*
 * Runs one browser sign-in at a time as a hand-over between request threads. A login creates a
 * pending record with a new state text, a wait sleeps on that record, and the callback, a cancel,
 * a newer login or the time limit marks it ended and wakes the sleeper. The outcome is stored in
 * the record itself, so a waiter reads the result of its own sign-in even after a newer one has
 * taken its place. One mutex guards the whole state.
 */
#include "core-process/chatgpt_sign_in.h"

#include "utils/uuid.h"

#include <fmt/format.h>

namespace qc::core_process {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

ApiError sign_in_error(std::string code, std::string message) {
  return api_error(409, std::move(code), std::move(message));
}

}  // namespace

ChatGptSignIn::Answer ChatGptSignIn::configure(json const& p) {
  if (!p.is_object() || !p.contains("authorize_url") || !p["authorize_url"].is_string())
    return tl::make_unexpected(api_error(400, "INVALID_ARGUMENT", "A sign-in provider needs an \"authorize_url\"."));
  std::lock_guard lock(m_mutex);
  m_configured = true;
  m_authorize_url = p["authorize_url"].get<std::string>();
  // Missing parts get defaults: no account details, no models and a wait of 600000 ms, ten
  // minutes. The connected flag is left alone, so a new configuration does not end a session.
  m_account = p.value("account", json::object());
  m_models = p.value("models", json::array());
  m_wait_limit = std::chrono::milliseconds(p.value("wait_ms", 600'000));
  ojson out;
  out["ok"] = true;
  return out;
}

ojson ChatGptSignIn::status() const {
  std::lock_guard lock(m_mutex);
  ojson out;
  out["connected"] = m_connected;
  // The three keys are in each answer, as null when nothing is connected or the account lacks
  // them.
  for (char const* key : {"email", "plan_type", "expires_at"})
    out[key] = m_connected && m_account.contains(key) ? ojson(m_account[key]) : ojson(nullptr);
  return out;
}

ojson ChatGptSignIn::logout() {
  {
    // The inner scope frees the mutex before status() locks it again; a std::mutex held twice by
    // one thread would deadlock.
    std::lock_guard lock(m_mutex);
    m_connected = false;
  }
  return status();
}

ChatGptSignIn::Answer ChatGptSignIn::models() const {
  std::lock_guard lock(m_mutex);
  if (!m_connected) return tl::make_unexpected(sign_in_error("NOT_SIGNED_IN", "No ChatGPT subscription is connected."));
  ojson out;
  out["models"] = ojson(m_models);
  return out;
}

// The caller holds m_mutex. The first end wins, so a time-out after a cancel changes nothing. No
// error means success.
void ChatGptSignIn::end_locked(Pending& p, std::optional<ApiError> error) {
  if (p.ended) return;
  p.ended = true;
  p.error = std::move(error);
  m_changed.notify_all();
}

ChatGptSignIn::Answer ChatGptSignIn::login() {
  std::lock_guard lock(m_mutex);
  if (!m_configured)
    return tl::make_unexpected(
        api_error(503, "SIGN_IN_UNAVAILABLE", "ChatGPT sign-in is not available on this system."));
  // A new sign-in replaces one that was left waiting.
  if (m_pending) end_locked(*m_pending, sign_in_error("SIGN_IN_CANCELLED", "sign-in cancelled"));
  m_pending = std::make_shared<Pending>();
  m_pending->state = utils::uuid_v4();
  ojson out;
  out["authorize_url"] = fmt::format("{}{}state={}", m_authorize_url,
                                     m_authorize_url.find('?') == std::string::npos ? '?' : '&', m_pending->state);
  return out;
}

ChatGptSignIn::Answer ChatGptSignIn::wait() {
  std::unique_lock lock(m_mutex);
  // This copy keeps the record alive while the wait gives up the lock, when a new login may
  // replace m_pending.
  auto pending = m_pending;
  if (!pending) return tl::make_unexpected(sign_in_error("NO_SIGN_IN", "no sign-in is pending"));
  bool const ended = m_changed.wait_for(lock, m_wait_limit, [&] { return pending->ended || m_stopping; });
  // A stopping core is answered like a time-out, unless the sign-in had already ended; then its
  // own outcome stands.
  if (!ended || (!pending->ended && m_stopping))
    end_locked(*pending, api_error(408, "SIGN_IN_TIMEOUT", "timed out waiting for the browser"));
  // Clears the slot only if it still holds this record, so that a newer sign-in is not lost.
  if (m_pending == pending) m_pending.reset();
  if (pending->error) return tl::make_unexpected(*pending->error);
  lock.unlock();
  return status();
}

ojson ChatGptSignIn::cancel() {
  std::lock_guard lock(m_mutex);
  // The ended record stays in place, so a wait that starts after the cancel still gets the
  // cancelled error.
  if (m_pending) end_locked(*m_pending, sign_in_error("SIGN_IN_CANCELLED", "sign-in cancelled"));
  ojson out;
  out["ok"] = true;
  return out;
}

ChatGptSignIn::Answer ChatGptSignIn::callback(json const& body) {
  std::lock_guard lock(m_mutex);
  if (!m_pending || m_pending->ended) return tl::make_unexpected(sign_in_error("NO_SIGN_IN", "no sign-in is pending"));
  Pending& p = *m_pending;
  std::string const state = body.is_object() ? body.value("state", "") : "";
  // The state is compared first, so an error or code counts only with the state that login gave
  // out. A failed sign-in is reported to the waiter; the callback itself is still answered with
  // ok.
  if (state != p.state) {
    end_locked(p, api_error(400, "SIGN_IN_FAILED", "the sign-in state did not match"));
  } else if (body.contains("error") && body["error"].is_string()) {
    end_locked(p, api_error(400, "SIGN_IN_FAILED",
                            fmt::format("the provider refused the sign-in: {}", body["error"].get<std::string>())));
  } else if (!body.contains("code") || !body["code"].is_string() || body["code"].get<std::string>().empty()) {
    end_locked(p, api_error(400, "SIGN_IN_FAILED", "the sign-in callback carried no authorization code"));
  } else {
    m_connected = true;
    end_locked(p, std::nullopt);
  }
  ojson out;
  out["ok"] = true;
  return out;
}

void ChatGptSignIn::shutdown() {
  std::lock_guard lock(m_mutex);
  m_stopping = true;
  m_changed.notify_all();
}

}  // namespace qc::core_process
