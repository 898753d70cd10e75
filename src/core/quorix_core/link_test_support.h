#pragma once

// Helpers shared by tests that run a link against a real core: a link to a core the test
// started itself, and the link's spawned tasks, joined when the test ends.

#include "core/quorix_core/link.h"
#include "core/quorix_core/supervisor.h"
#include "platform/known_folders/environment.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace qc::quorix_core::testing {

// A link to the core the test started in `data_folder`: the supervisor adopts that core
// instead of launching one, spawned tasks run on detached threads, and the link is active.
// `environment` must outlive the link.
inline std::shared_ptr<CoreLinkState> link_to_started_core(std::filesystem::path const& data_folder,
                                                           std::filesystem::path const& resource_folder,
                                                           platform::Environment const& environment,
                                                           decltype(LinkServices::emit) emit) {
  SupervisorConfig c;
  c.data_folder = data_folder;
  c.resource_folder = resource_folder;
  c.engine = std::make_shared<http::Engine>();
  c.environment = &environment;
  auto supervisor = std::make_shared<CoreSupervisor>(std::move(c));
  supervisor->attached_once = true;
  LinkServices services;
  services.emit = std::move(emit);
  services.spawn = [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
  auto link = std::make_shared<CoreLinkState>(supervisor, std::make_shared<sessions::CoreSessionRegistry>(), services,
                                              std::make_shared<TelemetrySource>());
  link->link_active = true;
  return link;
}

// The link's spawned work, each task on a thread of its own, so that the test can join it all
// before the link goes.
class SpawnedTasks {
 public:
  // The link's spawn service; the tasks must not outlive this object.
  [[nodiscard]] std::function<void(std::function<void()>)> spawner() {
    return [this](std::function<void()> task) {
      std::lock_guard lock(m_mutex);
      m_tasks.emplace_back(std::move(task));
    };
  }

  void join_all() {
    std::lock_guard lock(m_mutex);
    for (auto& t : m_tasks) t.join();
    m_tasks.clear();
  }

 private:
  std::mutex m_mutex;
  std::vector<std::thread> m_tasks;
};

// Shuts the link down (relay and usage task), joins what it spawned, then drops it.
inline void end_link(std::unique_ptr<CoreLinkState>& link, SpawnedTasks& tasks) {
  if (link) shutdown_core_link(*link);
  tasks.join_all();
  link.reset();
}

}  // namespace qc::quorix_core::testing
