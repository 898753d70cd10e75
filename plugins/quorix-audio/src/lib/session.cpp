/*
 * Runs dictation sessions, at most one registered at a time. A capture thread sends samples
 * through a bounded queue to a segmenter thread, which passes messages to an optional
 * transcription consumer; the cancel flag, counters and target are shared by pointer. Starting
 * builds this chain from the microphone onwards and registers it last, while stopping signals the
 * capture thread and joins the chain in the same order. The session lock guards the registered
 * session and the starting flag. The consumer is not joined when a session stops; the plugin's
 * destructor waits for it instead.
 */
#include "plugins/quorix-audio/src/lib/session.h"

#include "plugins/quorix-audio/src/commands/vad.h"
#include "utils/log.h"

#include <fmt/format.h>

#include <pthread.h>

#include <algorithm>
#include <system_error>

namespace qc::audio {

namespace {

// Shared by the plugins of the process, so two of them do not hand out the same number.
std::atomic<std::uint64_t>& process_session_counter() {
  static std::atomic<std::uint64_t> counter{0};
  return counter;
}

// Folds only A to Z, so "USB Mic" equals "usb mic", while bytes outside ASCII must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Linux keeps 15 bytes of a thread's name.
void name_this_thread(std::string_view name) {
  // A longer name would make the call fail and leave the thread unnamed, so it is cut:
  // "quorix-audio-capture" shows as "quorix-audio-ca".
  std::string n(name.substr(0, 15));
  (void)pthread_setname_np(pthread_self(), n.c_str());
}

}  // namespace

std::string make_session_id(std::atomic<std::uint64_t>& counter) {
  auto const since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives 0 instead of a negative number. The counter still keeps the ids
  // apart, as it does for two ids made in the same clock tick.
  auto const ns = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return fmt::format("dictation-{}-{}", ns, counter.fetch_add(1));
}

// Looks for an exact id first, then a device name without regard to case, then takes the default
// microphone. The only error is that there is no default device when one is needed.
tl::expected<SelectedDevice, AudioError> select_input_device(CaptureFacility& facility,
                                                             std::optional<std::string> const& device_id) {
  auto fallback = [&](bool fell_back) -> tl::expected<SelectedDevice, AudioError> {
    auto d = facility.default_input_device();
    if (!d) return tl::make_unexpected(audio_error(AudioErrorCode::NoInputDevice, msg::kNoMicrophone));
    return SelectedDevice{std::move(d), fell_back};
  };
  // No device was asked for, so using the default does not count as a fallback. The other calls
  // pass true, which start_dictation reports as "device_fallback".
  if (!device_id || device_id->empty()) return fallback(false);
  auto devices = facility.input_devices();
  if (!devices) return fallback(true);
  std::shared_ptr<InputDevice> by_name;
  for (auto const& d : *devices) {
    if (auto id = input_device_id(*d); id && *id == *device_id) return SelectedDevice{d, false};
    // Remembers the first name match but keeps looking, because a later device whose id matches
    // exactly takes precedence.
    if (!by_name && ascii_iequal(input_device_name(*d), *device_id)) by_name = d;
  }
  if (by_name) return SelectedDevice{by_name, false};
  return fallback(true);
}

// Prefers a range that contains 16000 Hz, which spares the resampling, and among those the one
// with the fewest channels. With 44100-48000 mono, 8000-48000 stereo and 16000-16000 mono, the
// first is skipped and the last replaces the second. On equal channel counts the earlier range
// stays. If no range fits or the listing fails, the device's default configuration is used at its
// own rate.
tl::expected<InputConfig, AudioError> select_input_config(InputDevice const& device) {
  std::optional<InputConfigRange> best;
  if (auto ranges = device.supported_input_configs()) {
    for (auto const& r : *ranges) {
      if (r.min_sample_rate > 16000 || r.max_sample_rate < 16000) continue;
      if (!best || r.channels < best->channels) best = r;
    }
  }
  if (best) return InputConfig{16000, best->channels, best->format};
  auto config = device.default_input_config();
  if (!config) return tl::make_unexpected(map_capture_error(config.error()));
  return *config;
}

DelayThread::~DelayThread() {
  std::thread t;
  {
    std::lock_guard lock(m_lock);
    m_quit = true;
    // The thread is moved out under the lock but joined after it, since run needs the lock to see
    // m_quit. Tasks still queued at that point are not run.
    t = std::move(m_thread);
  }
  m_changed.notify_all();
  if (t.joinable()) t.join();
}

void DelayThread::after(std::chrono::milliseconds pause, std::function<void()> task) {
  {
    std::lock_guard lock(m_lock);
    m_tasks.emplace(std::chrono::steady_clock::now() + pause, std::move(task));
    // The thread starts with the first task, so a plugin that never delays anything has none.
    if (!m_thread.joinable()) m_thread = std::thread([this] { run(); });
  }
  m_changed.notify_all();
}

void DelayThread::hurry() {
  {
    std::lock_guard lock(m_lock);
    // Stays set, so tasks added later also run without their pause.
    m_hurry = true;
  }
  m_changed.notify_all();
}

void DelayThread::run() {
  name_this_thread("quorix-audio-delay");
  std::unique_lock lock(m_lock);
  while (!m_quit) {
    if (m_tasks.empty()) {
      // The waits need no predicate: each wake-up goes back to the loop's start and checks quit,
      // queue, hurry and due time afresh. A spurious wake-up does no harm, and a newly added
      // earlier task is noticed.
      m_changed.wait(lock);
      continue;
    }
    // A copy, because the wait below releases the lock and the queue may change meanwhile.
    auto const due = m_tasks.begin()->first;
    if (!m_hurry && std::chrono::steady_clock::now() < due) {
      m_changed.wait_until(lock, due);
      continue;
    }
    // The task leaves the queue before the unlock, as other threads may then alter the queue. It
    // runs unlocked so that it can call after() itself without deadlock.
    auto task = std::move(m_tasks.begin()->second);
    m_tasks.erase(m_tasks.begin());
    lock.unlock();
    task();
    lock.lock();
  }
}

// The state of one running session. It must not be destroyed before join_session_threads has run,
// because destroying a joinable std::thread terminates the process.
struct AudioPlugin::ActiveSession {
  Sender<StopMessage> stop;
  std::string sessionId;
  std::string deviceName;
  std::chrono::steady_clock::time_point started;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<SessionStats> stats;
  std::thread capture;
  std::thread vad;
  std::shared_ptr<TranscriptionTarget> target;
  // Wakes the segmenter's waits on a full consumer queue (cancel, exit).
  std::stop_source wake;
};

AudioPlugin::AudioPlugin(AudioServices services)
    : m_services(std::move(services)), m_id_counter(&process_session_counter()) {}

AudioPlugin::~AudioPlugin() {
  (void)stop_on_shutdown();
  // The consumers hold the HTTP engine's client and the delay thread: they end first. Their
  // requests in flight are cancelled and what is still queued is dropped.
  m_closing.request_stop();
  // Runs waiting delayed tasks at once, so a consumer that sits out a pause does not use up the
  // time limit below.
  m_delays.hurry();
  std::unique_lock lock(m_consumers_lock);
  if (!m_consumers_ended.wait_for(lock, std::chrono::seconds(10), [this] { return m_consumers == 0; }))
    QC_LOG_WARN(kLogTarget, "[quorix-audio] a transcription consumer did not end in time");
}

// Creates the engine on first use. The lock lets a session start and a transcribe_wav call that
// arrive together share one engine.
http::Engine& AudioPlugin::engine() {
  std::lock_guard lock(m_engine_lock);
  if (!m_services.engine) m_services.engine = std::make_shared<http::Engine>();
  return *m_services.engine;
}

tl::expected<std::vector<AudioInputDevice>, AudioError> AudioPlugin::list_input_devices() {
  // The qualification selects the free function; without it the name would find this method.
  return audio::list_input_devices(*m_services.facility);
}

tl::expected<DictationSession, AudioError> AudioPlugin::start_dictation(DictationOptions const& options) {
  // 2. One session at a time: the slot is held from this check to the registration.
  {
    std::lock_guard lock(m_lock);
    // Most of the start runs without the lock, so m_session alone would let a second start
    // through. The flag covers the time until registration.
    if (m_session || m_starting)
      return tl::make_unexpected(audio_error(AudioErrorCode::AlreadyActive, msg::kAlreadyRunning));
    m_starting = true;
  }
  // Clears the starting flag on each early return, so that a failed start does not block later
  // ones.
  struct Release {
    AudioPlugin* self;
    bool armed = true;
    ~Release() {
      if (!armed) return;
      std::lock_guard lock(self->m_lock);
      self->m_starting = false;
    }
  } release{this};

  // 3. Consent: only "denied" stops the start.
  if (read_microphone_consent() == MicrophonePermission::Denied)
    return tl::make_unexpected(audio_error(AudioErrorCode::PermissionDenied, msg::kConsentDenied));
  // 4, 5. The session's id and plumbing.
  std::string const id = make_session_id(*m_id_counter);
  auto stats = std::make_shared<SessionStats>();
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto [sample_tx, sample_rx] = make_channel<CaptureChunk>(kSampleQueueCapacity);
  auto [stop_tx, stop_rx] = make_channel<StopMessage>();
  auto device_error = std::make_shared<DeviceErrorSlot>();
  // 6.
  emit_dictation_state(*m_services.events, id, "starting");
  // 7.
  auto dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
  // 8, 9, 10. The microphone and its configuration.
  auto selected = select_input_device(*m_services.facility, options.deviceId);
  if (!selected) return tl::make_unexpected(std::move(selected).error());
  auto config = select_input_config(*selected->device);
  if (!config) return tl::make_unexpected(std::move(config).error());
  auto const device_id = input_device_id(*selected->device);
  std::string const device_name = input_device_name(*selected->device);
  // 11. The capture thread.
  auto [report_tx, report_rx] = make_channel<StartReport>();
  std::thread capture;
  try {
    // The sending ends and the stop receiver move to the capture thread with no copy kept here, so
    // the segmenter sees the end of the samples once that thread is done.
    CaptureInputs in{m_services.facility,
                     selected->device,
                     std::move(sample_tx),
                     std::move(report_tx),
                     std::move(stop_rx),
                     StreamConfig{config->sample_rate, config->channels},
                     dropped,
                     device_error,
                     config->format};
    capture = std::thread([in = std::move(in)]() mutable {
      name_this_thread("quorix-audio-capture");
      run_capture_thread(std::move(in));
    });
  } catch (std::system_error const& e) {
    return tl::make_unexpected(audio_error(AudioErrorCode::Internal, msg::kCaptureThread, e.what()));
  }
  // On a failure from here on the stop channel closes, which stops the capture; its thread is
  // let go without waiting.
  auto abandon = [&] {
    stop_tx.reset();
    sample_rx.reset();
    // A std::thread that is destroyed while joinable terminates the process, so a return after the
    // capture thread has started must come through here unless the thread was handed to the
    // session.
    if (capture.joinable()) capture.detach();
  };
  // 12. The start report.
  std::optional<StartReport> report;
  // A timeout and a channel closed without a report are treated alike.
  if (report_rx.recv_for(m_services.start_report_limit, &report) != RecvStatus::Item) {
    abandon();
    return tl::make_unexpected(audio_error(AudioErrorCode::DeviceUnavailable, msg::kStartTimeout));
  }
  // The optional is filled at this point; this tests the result inside it, which carries the
  // device's own error.
  if (!*report) {
    abandon();
    return tl::make_unexpected(std::move(*report).error());
  }
  // 13. The transcription consumer, when the session transcribes.
  std::shared_ptr<TranscriptionTarget> target;
  std::optional<Sender<ConsumerMessage>> consumer_tx;
  std::stop_source wake;
  // Comes after the start report, so a microphone that fails to open leaves no consumer behind.
  // transcribes() has to imply that URL, key and model are set, because they are dereferenced
  // below without a check.
  if (options.transcribes()) {
    auto client = make_transcription_client(engine(), options.requestTimeoutSecs);
    if (!client) {
      abandon();
      return tl::make_unexpected(std::move(client).error());
    }
    target = std::make_shared<TranscriptionTarget>(TargetFields{*options.baseUrl, *options.apiKey, *options.model,
                                                                options.language, options.prompt,
                                                                options.requestTimeoutSecs});
    auto [tx, rx] = make_channel<ConsumerMessage>(kConsumerQueueCapacity);
    consumer_tx = std::move(tx);
    ConsumerInputs c;
    c.events = m_services.events;
    c.session_id = id;
    c.queue = std::move(rx);
    c.target = target;
    c.stats = stats;
    if (m_services.transcriber) {
      c.transcribe = m_services.transcriber(*client);
    } else {
      c.transcribe = [client = *client, closing = m_closing.get_token()](TargetFields const& t, std::string const& wav,
                                                                         std::uint64_t seed,
                                                                         std::function<void(TranscriptResult)> done) {
        transcribe_segment(client, t, wav, seed, std::move(done), closing);
      };
    }
    c.executors.spawn = m_services.spawn;
    c.executors.after = [this](std::chrono::milliseconds pause, std::function<void()> task) {
      // The delay thread only does the timing and then passes the task to the executor, so a slow
      // task does not hold up others that are due. The callback uses the plugin itself, one reason
      // why the destructor waits for the consumers.
      m_delays.after(pause, [spawn = m_services.spawn, task = std::move(task)]() mutable { spawn(std::move(task)); });
    };
    c.closing = m_closing.get_token();
    {
      std::lock_guard lock(m_consumers_lock);
      // Counted before the consumer starts: one that ends immediately would otherwise lower the
      // count first.
      ++m_consumers;
    }
    c.on_end = [this] {
      {
        std::lock_guard lock(m_consumers_lock);
        --m_consumers;
      }
      m_consumers_ended.notify_all();
    };
    run_transcription_consumer(std::move(c));
  }
  // 14. The segmenter thread.
  std::thread vad;
  try {
    VadInputs v;
    v.samples = std::move(sample_rx);
    v.sample_rate = config->sample_rate;
    v.channels = config->channels;
    v.params = options.vad;
    v.session_id = id;
    v.events = m_services.events;
    v.stats = stats;
    v.cancel = cancel;
    v.dropped = dropped;
    v.device_error = device_error;
    v.consumer = std::move(consumer_tx);
    v.stop = wake.get_token();
    vad = std::thread([v = std::move(v)]() mutable {
      name_this_thread("quorix-audio-vad");
      run_vad_worker(std::move(v));
    });
  } catch (std::system_error const& e) {
    // The unwinding has already destroyed the inputs along with the consumer's sender, so only the
    // capture side is left to let go.
    abandon();
    return tl::make_unexpected(audio_error(AudioErrorCode::Internal, msg::kWorkerFailed, e.what()));
  }
  // 15. Registration.
  {
    std::lock_guard lock(m_lock);
    auto s = std::make_unique<ActiveSession>();
    s->stop = std::move(stop_tx);
    s->sessionId = id;
    s->deviceName = device_name;
    s->started = std::chrono::steady_clock::now();
    s->cancel = cancel;
    s->stats = stats;
    s->capture = std::move(capture);
    s->vad = std::move(vad);
    s->target = target;
    // A copy of a stop_source shares its state, so a request made through the session reaches the
    // token given to the segmenter.
    s->wake = wake;
    m_session = std::move(s);
    m_starting = false;
    // Session and flag change under one lock, leaving no gap for a second start. The guard must be
    // disarmed, or it would later clear a flag that by then might belong to another start.
    release.armed = false;
  }
  // 16, 17.
  emit_dictation_state(*m_services.events, id, "recording",
                       selected->fellBack ? std::optional<std::string>("device_fallback") : std::nullopt);
  // The fifth value says whether the audio is resampled: true at 48000 Hz, false at 16000.
  return DictationSession{
      id, device_id, device_name, config->sample_rate, config->sample_rate != 16000, selected->fellBack};
}

void AudioPlugin::signal_capture_stop(ActiveSession& s, bool cancel) {
  // The flag is stored before the stop message, so the threads that react to the message find the
  // right value. The send does not wait, which matters because callers hold the session lock, and
  // its result is ignored since the capture thread may have ended already.
  s.cancel->store(cancel);
  if (cancel) s.wake.request_stop();
  (void)s.stop.try_send(StopMessage{});
}

void AudioPlugin::join_session_threads(ActiveSession& s) {
  // Capture goes first because its end closes the sample queue, which is what lets the segmenter
  // finish.
  if (s.capture.joinable()) s.capture.join();
  if (s.vad.joinable()) s.vad.join();
}

tl::expected<void, AudioError> AudioPlugin::finish_dictation_session(std::string const& session_id, bool cancel) {
  std::unique_ptr<ActiveSession> s;
  {
    std::lock_guard lock(m_lock);
    // Stopping when nothing runs succeeds, so a repeated stop is harmless; a different id while a
    // session runs is an error.
    if (!m_session) return {};
    if (m_session->sessionId != session_id)
      return tl::make_unexpected(audio_error(AudioErrorCode::SessionNotFound, msg::kNoLongerRunning));
    // Sent before the signal, so it precedes the events that the threads emit in response.
    emit_dictation_state(*m_services.events, session_id, "stopping",
                         cancel ? std::optional<std::string>("cancelled") : std::nullopt);
    // Taking the session out under the lock leaves exactly one caller to join its threads. The
    // joins run unlocked, so status calls are not held up, and a new session may start while the
    // old threads wind down.
    s = std::move(m_session);
    signal_capture_stop(*s, cancel);
  }
  join_session_threads(*s);
  return {};
}

tl::expected<void, AudioError> AudioPlugin::stop_dictation(std::string const& session_id) {
  return finish_dictation_session(session_id, false);
}

tl::expected<void, AudioError> AudioPlugin::cancel_dictation(std::string const& session_id) {
  return finish_dictation_session(session_id, true);
}

DictationStatus AudioPlugin::get_dictation_status() const {
  std::lock_guard lock(m_lock);
  DictationStatus st;
  if (!m_session) return st;
  st.active = true;
  st.sessionId = m_session->sessionId;
  st.deviceName = m_session->deviceName;
  // The steady clock is unaffected by changes of the system time. It counts from registration, not
  // from the moment the device was opened.
  auto const elapsed = std::chrono::steady_clock::now() - m_session->started;
  st.elapsedMs = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  // The counters are read one by one while the threads go on, so together they are not an exact
  // snapshot.
  st.segmentsClosed = m_session->stats->segmentsClosed.load();
  st.segmentsTranscribed = m_session->stats->segmentsTranscribed.load();
  st.droppedFrames = m_session->stats->droppedFrames.load();
  return st;
}

tl::expected<void, AudioError> AudioPlugin::set_transcription_target(std::string const& session_id,
                                                                     std::string base_url, std::string api_key,
                                                                     std::string model) {
  std::lock_guard lock(m_lock);
  if (!m_session) return tl::make_unexpected(audio_error(AudioErrorCode::SessionNotFound, msg::kNoSession));
  if (m_session->sessionId != session_id)
    return tl::make_unexpected(audio_error(AudioErrorCode::SessionNotFound, msg::kNoLongerRunning));
  if (!m_session->target)
    return tl::make_unexpected(audio_error(AudioErrorCode::SessionNotFound, msg::kDoesNotTranscribe));
  // The consumer holds the same target object, so a running session can be redirected without a
  // restart.
  m_session->target->replace(std::move(base_url), std::move(api_key), std::move(model));
  return {};
}

// Cancels the session instead of flushing it, which also frees a segmenter waiting on a full
// consumer queue. With no session it returns nullopt, so the destructor may call it again after an
// explicit shutdown.
std::optional<std::string> AudioPlugin::stop_on_shutdown() {
  std::optional<std::string> id;
  {
    std::lock_guard lock(m_lock);
    if (m_session) {
      std::unique_ptr<ActiveSession> s = std::move(m_session);
      signal_capture_stop(*s, true);
      // Unlike finish_dictation_session, this joins with the session lock held, so code running on
      // those two threads must not take that lock.
      join_session_threads(*s);
      id = s->sessionId;
    }
  }
  if (id) QC_LOG_INFO(kLogTarget, "[quorix-audio] stopped session {} on shutdown", *id);
  return id;
}

}  // namespace qc::audio
