#pragma once

// What the dictation tests share: an event sink that records every emit and lets a test wait
// for the event it expects.

#include "plugins/quorix-audio/src/commands/events.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qc::audio::test {

struct Event {
  std::string name;
  Json payload;
};

class RecordingSink final : public EventSink {
 public:
  std::optional<std::string> emit(std::string_view event, Json const& payload) override {
    {
      std::lock_guard lock(m_lock);
      m_events.push_back({std::string(event), payload});
    }
    m_changed.notify_all();
    return std::nullopt;
  }

  [[nodiscard]] std::vector<Event> events() const {
    std::lock_guard lock(m_lock);
    return m_events;
  }
  // The events of one name, in order.
  [[nodiscard]] std::vector<Json> of(std::string const& name) const {
    std::vector<Json> out;
    for (auto const& e : events())
      if (e.name == name) out.push_back(e.payload);
    return out;
  }
  // Waits until `done` holds for the events so far.
  bool wait(std::function<bool(std::vector<Event> const&)> const& done,
            std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
    std::unique_lock lock(m_lock);
    return m_changed.wait_for(lock, limit, [&] { return done(m_events); });
  }
  // Waits for an event of `name` whose payload satisfies `match`.
  bool wait_for(std::string const& name, std::function<bool(Json const&)> const& match = {},
                std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
    return wait(
        [&](std::vector<Event> const& all) {
          for (auto const& e : all)
            if (e.name == name && (!match || match(e.payload))) return true;
          return false;
        },
        limit);
  }
  // The "stopped" state event has arrived.
  bool wait_stopped(std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
    return wait_for(
        kStateEvent, [](Json const& p) { return p["state"] == "stopped"; }, limit);
  }

 private:
  mutable std::mutex m_lock;
  mutable std::condition_variable m_changed;
  std::vector<Event> m_events;  // guarded by m_lock
};

// Interleaved test signals at 16 kHz: silence and a 440 Hz tone (about -13.5 dBFS).
inline std::vector<float> tone_ms(std::uint32_t ms, float amplitude = 0.3f, std::uint32_t rate = 16000) {
  std::vector<float> out(static_cast<std::size_t>(ms) * rate / 1000);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = amplitude * static_cast<float>(std::sin(2.0 * 3.141592653589793 * 440.0 * static_cast<double>(i) / rate));
  return out;
}
inline std::vector<float> silence_ms(std::uint32_t ms, std::uint32_t rate = 16000) {
  return std::vector<float>(static_cast<std::size_t>(ms) * rate / 1000, 0.0f);
}
inline std::vector<float> join(std::initializer_list<std::vector<float>> parts) {
  std::vector<float> out;
  for (auto const& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace qc::audio::test
