#pragma once

// The dictation session lifecycle: AudioState (one mutex over the optional running session),
// start_dictation with its device and configuration choice and the wiring of the capture thread,
// the segmenter thread and the transcription consumer; stop, cancel, status, a new target, and
// the stop at application exit.

#include "plugins/quorix-audio/src/commands/capture.h"
#include "plugins/quorix-audio/src/commands/consumer.h"
#include "plugins/quorix-audio/src/commands/devices.h"
#include "plugins/quorix-audio/src/commands/events.h"
#include "plugins/quorix-audio/src/commands/records.h"
#include "plugins/quorix-audio/src/platform/facility.h"
#include "utils/clock.h"
#include "utils/http_client.h"

#include <tl/expected.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

namespace qc::audio {

// "dictation-<nanoseconds since the epoch>-<counter>", the counter's value before its increment.
[[nodiscard]] std::string make_session_id(std::atomic<std::uint64_t>& counter);

struct SelectedDevice {
  std::shared_ptr<InputDevice> device;
  bool fellBack = false;
};
[[nodiscard]] tl::expected<SelectedDevice, AudioError> select_input_device(CaptureFacility& facility,
                                                                           std::optional<std::string> const& device_id);
[[nodiscard]] tl::expected<InputConfig, AudioError> select_input_config(InputDevice const& device);

// Runs tasks after a pause on one thread of its own; the tasks should only hand work on.
class DelayThread {
 public:
  DelayThread() = default;
  ~DelayThread();
  DelayThread(DelayThread const&) = delete;
  DelayThread& operator=(DelayThread const&) = delete;
  void after(std::chrono::milliseconds pause, std::function<void()> task);
  // From now on every task, waiting or new, runs without its pause.
  void hurry();

 private:
  void run();
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> m_tasks;  // guarded by m_lock
  bool m_quit = false;                                                                  // guarded by m_lock
  bool m_hurry = false;                                                                 // guarded by m_lock
  std::thread m_thread;                                                                 // guarded by m_lock
};

struct AudioServices {
  std::shared_ptr<CaptureFacility> facility;
  std::shared_ptr<EventSink> events;
  // Runs a short task on the run time's workers.
  std::function<void(std::function<void()>)> spawn;
  // The HTTP engine of the sessions' clients; made on first use when absent.
  std::shared_ptr<http::Engine> engine;
  // How long start_dictation waits for the capture stream's start report.
  std::chrono::milliseconds start_report_limit{10'000};
  // Replaces transcribe_segment in tests of the consumer's wiring.
  std::function<TranscribeFn(http::Client)> transcriber;
};

class AudioPlugin {
 public:
  explicit AudioPlugin(AudioServices services);
  // Stops a running session as the exit does.
  ~AudioPlugin();
  AudioPlugin(AudioPlugin const&) = delete;
  AudioPlugin& operator=(AudioPlugin const&) = delete;

  [[nodiscard]] tl::expected<DictationSession, AudioError> start_dictation(DictationOptions const& options);
  [[nodiscard]] tl::expected<void, AudioError> stop_dictation(std::string const& session_id);
  [[nodiscard]] tl::expected<void, AudioError> cancel_dictation(std::string const& session_id);
  [[nodiscard]] DictationStatus get_dictation_status() const;
  [[nodiscard]] tl::expected<void, AudioError> set_transcription_target(std::string const& session_id,
                                                                        std::string base_url, std::string api_key,
                                                                        std::string model);
  // The exit hook: cancels and waits for a running session. Answers its id, if there was one.
  std::optional<std::string> stop_on_shutdown();

  [[nodiscard]] tl::expected<std::vector<AudioInputDevice>, AudioError> list_input_devices();
  [[nodiscard]] http::Engine& engine();
  [[nodiscard]] CaptureFacility& facility() { return *m_services.facility; }

 private:
  struct ActiveSession;
  [[nodiscard]] tl::expected<void, AudioError> finish_dictation_session(std::string const& session_id, bool cancel);
  static void signal_capture_stop(ActiveSession& s, bool cancel);
  static void join_session_threads(ActiveSession& s);

  AudioServices m_services;
  std::mutex m_engine_lock;
  DelayThread m_delays;
  // Requested when the plugin goes away; its consumers then drop what is left and end.
  std::stop_source m_closing;
  std::mutex m_consumers_lock;
  std::condition_variable m_consumers_ended;
  int m_consumers = 0;  // guarded by m_consumers_lock: consumer tasks that have not ended
  std::atomic<std::uint64_t>* m_id_counter;
  mutable std::mutex m_lock;
  std::unique_ptr<ActiveSession> m_session;  // guarded by m_lock
  bool m_starting = false;                   // guarded by m_lock: a start holds the slot from its check on
};

}  // namespace qc::audio
