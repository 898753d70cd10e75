#pragma once

// What the expansion tests share: an event port that plays the front end.

#include "core/context_expansion/context_expansion.h"

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qc::agent::llm_client::testing {

// Plays the front end: on an expansion request it runs `reload` (the model restarted larger)
// and then answers the done event with `answer`, from a thread of its own as a window would.
class AnsweringEvents final : public context_expansion::EventPort {
 public:
  AnsweringEvents(std::string answer, std::function<void()> reload)
      : m_answer(std::move(answer)), m_reload(std::move(reload)) {}
  ~AnsweringEvents() override {
    for (auto& t : m_threads) t.join();
  }
  tl::expected<void, std::string> emit(std::string_view name, nlohmann::ordered_json const& payload) override {
    std::lock_guard lock(m_mutex);
    m_requests.push_back({std::string(name), payload});
    auto const done = std::string(context_expansion::kDoneEventPrefix) + payload["request_id"].get<std::string>();
    m_threads.emplace_back([this, done] {
      m_reload();
      std::vector<Listener> targets;
      {
        std::lock_guard inner(m_mutex);
        for (auto const& [id, l] : m_listeners)
          if (l.first == done) targets.push_back(l.second);
      }
      for (auto const& t : targets) t(m_answer);
    });
    return {};
  }
  std::uint64_t listen(std::string name, Listener listener) override {
    std::lock_guard lock(m_mutex);
    m_listeners[++m_next] = {std::move(name), std::move(listener)};
    return m_next;
  }
  void unlisten(std::uint64_t id) override {
    std::lock_guard lock(m_mutex);
    m_listeners.erase(id);
  }
  std::vector<std::pair<std::string, nlohmann::ordered_json>> requests() {
    std::lock_guard lock(m_mutex);
    return m_requests;
  }

 private:
  std::string const m_answer;
  std::function<void()> const m_reload;
  std::mutex m_mutex;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> m_requests;
  std::map<std::uint64_t, std::pair<std::string, Listener>> m_listeners;
  std::uint64_t m_next = 0;
  std::vector<std::thread> m_threads;
};

}  // namespace qc::agent::llm_client::testing
