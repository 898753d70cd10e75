/*
 * Wires the audio plugin into the application: it fills in the default services, builds the plugin
 * object, binds each command name to a handler and hands the application one routing function. A
 * call enters through that function, goes through the router to its binding, runs a plugin method,
 * and leaves as an Answer holding JSON or an error. A process-wide registry remembers which plugin
 * belongs to which application, so that stop_on_shutdown can find it, and is guarded by its own
 * mutex. That mutex must not be held while a plugin is stopped or destroyed, since the deleter
 * takes it too.
 */
#include "plugins/quorix-audio/src/lib/plugin.h"

#include "platform/shell/app.h"
#include "platform/shell/command.h"
#include "plugins/quorix-audio/src/platform/portaudio_facility.h"
#include "plugins/quorix-audio/src/transcribe/transcribe.h"

#include <exception>
#include <mutex>
#include <utility>
#include <vector>

namespace qc::audio {

namespace {

using shell::Answer;
using shell::ArgKind;
using shell::Binding;
using shell::CommandSpec;
using shell::Invocation;
using shell::RunMode;

// The argument names are a contract with the bindings in install_audio_plugin: a handler reads
// "sessionId" or "timeoutSecs" by the same spelling, so a rename has to be made in both places.
// The command names also appear in kCommandNames in plugin.h.
constexpr std::array<CommandSpec, 9> kCommands{{
    CommandSpec{"list_input_devices", RunMode::Async, {}, "AudioInputDevice[]"},
    CommandSpec{"get_microphone_permission", RunMode::Async, {}, "MicrophonePermission"},
    CommandSpec{"request_microphone_permission", RunMode::Async, {}, "MicrophonePermission"},
    CommandSpec{
        "start_dictation", RunMode::Async, {{"options", ArgKind::Record, "DictationOptions"}}, "DictationSession"},
    CommandSpec{"stop_dictation", RunMode::Async, {{"sessionId", ArgKind::Text}}, "null"},
    CommandSpec{"cancel_dictation", RunMode::Async, {{"sessionId", ArgKind::Text}}, "null"},
    CommandSpec{"get_dictation_status", RunMode::Async, {}, "DictationStatus"},
    CommandSpec{
        "set_transcription_target",
        RunMode::Async,
        {{"sessionId", ArgKind::Text}, {"baseUrl", ArgKind::Text}, {"apiKey", ArgKind::Text}, {"model", ArgKind::Text}},
        "null"},
    CommandSpec{"transcribe_wav",
                RunMode::Async,
                {{"baseUrl", ArgKind::Text},
                 {"apiKey", ArgKind::Text},
                 {"model", ArgKind::Text},
                 {"wavPath", ArgKind::Text},
                 {"language", ArgKind::OptText},
                 {"prompt", ArgKind::OptText},
                 {"timeoutSecs", ArgKind::OptJson}},
                "string"},
}};

// The application's events, to every window.
class AppEvents final : public EventSink {
 public:
  explicit AppEvents(shell::App& app) : m_app(app) {}
  std::optional<std::string> emit(std::string_view event, Json const& payload) override {
    try {
      // A failure comes back as text instead of unwinding through the caller, which may be in the
      // middle of a state change; finish_dictation_session, for one, emits while it holds the
      // session lock.
      m_app.events().emit(event, payload);
    } catch (std::exception const& e) {
      return std::string(e.what());
    }
    return std::nullopt;
  }

 private:
  shell::App& m_app;  // owns the plugin
};

Answer error_answer(AudioError const& e) { return Answer::error(to_json(e)); }

template <class T>
Answer answer_of(tl::expected<T, AudioError> const& r) {
  if (!r) return error_answer(r.error());
  // This has to be decided at compile time: for a void result there is no value to pass to
  // to_json, so the other branch must not be instantiated.
  if constexpr (std::is_void_v<T>)
    return Answer::value();
  else
    return Answer::value(to_json(*r));
}

// A failure of a task body (an exception) answers `message` with its text.
template <class F>
Answer guarded(char const* message, F&& f) {
  try {
    return f();
  } catch (std::exception const& e) {
    return error_answer(audio_error(AudioErrorCode::Internal, message, e.what()));
  }
}

// Holds weak pointers, so being registered does not keep a plugin alive. Applications are matched
// by address.
struct Registry {
  std::mutex lock;
  std::vector<std::pair<shell::App*, std::weak_ptr<AudioPlugin>>> plugins;  // guarded by lock
  std::function<std::shared_ptr<CaptureFacility>()> default_facility;       // guarded by lock
};

Registry& registry() {
  // Built on first use, which the language makes thread-safe, so no static initialisation order
  // matters.
  static Registry r;
  return r;
}

}  // namespace

void set_default_facility_for_testing(std::function<std::shared_ptr<CaptureFacility>()> make) {
  std::lock_guard lock(registry().lock);
  registry().default_facility = std::move(make);
}

void stop_on_shutdown(shell::App& app) {
  // Declared outside the locked block on purpose. If this turns out to be the last reference, the
  // plugin's deleter runs when the function returns and locks the registry again, which would
  // deadlock inside the block. Stopping also joins threads, so it too happens after the unlock.
  std::shared_ptr<AudioPlugin> plugin;
  {
    std::lock_guard lock(registry().lock);
    for (auto const& [a, p] : registry().plugins)
      if (a == &app) plugin = p.lock();
  }
  if (plugin) (void)plugin->stop_on_shutdown();
}

std::shared_ptr<AudioPlugin> install_audio_plugin(shell::App& app, AudioServices services) {
  if (!services.facility) {
    std::function<std::shared_ptr<CaptureFacility>()> make;
    {
      std::lock_guard lock(registry().lock);
      // The factory is copied under the lock and called after it, so a factory that takes its time
      // or uses the registry itself does not block on this mutex.
      make = registry().default_facility;
    }
    services.facility = make ? make() : make_portaudio_facility();
  }
  if (!services.events) services.events = std::make_shared<AppEvents>(app);
  // Keeps a reference to the application, so the application must outlive the plugin and the tasks
  // it spawns.
  if (!services.spawn) services.spawn = [&app](std::function<void()> task) { app.spawn(std::move(task)); };
  // The custom deleter removes the registry entry first and deletes the object only after the lock
  // is released. The destructor can wait several seconds for transcription consumers, and holding
  // the lock that long would stall other installs and shutdowns.
  auto plugin = std::shared_ptr<AudioPlugin>(new AudioPlugin(std::move(services)), [&app](AudioPlugin* p) {
    {
      std::lock_guard lock(registry().lock);
      std::erase_if(registry().plugins, [&app](auto const& e) { return e.first == &app; });
    }
    delete p;
  });
  {
    std::lock_guard lock(registry().lock);
    registry().plugins.emplace_back(&app, plugin);
  }

  auto router = std::make_shared<shell::CommandRouter>(app, kCommands);
  // The bindings use a raw pointer because the routing function added at the end owns both the
  // router and the plugin.
  AudioPlugin* a = plugin.get();
  (void)router->bind("list_input_devices", Binding::blocking([a](Invocation&) {
                       return guarded(msg::kListingFailed, [a] {
                         auto devices = a->list_input_devices();
                         if (!devices) return error_answer(devices.error());
                         // Starting from an explicit array makes a machine without microphones
                         // answer [] and not null.
                         shell::Json list = shell::Json::array();
                         for (auto const& d : *devices) list.push_back(to_json(d));
                         return Answer::value(std::move(list));
                       });
                     }));
  (void)router->bind("get_microphone_permission", Binding::sync([](Invocation&) {
                       return Answer::value(permission_name(read_microphone_consent()));
                     }));
  (void)router->bind("request_microphone_permission", Binding::blocking([](Invocation&) {
                       // Answers from the same consent reading as get_microphone_permission, but
                       // as a blocking task whose exceptions become an Internal error.
                       return guarded(msg::kRequestFailed,
                                      [] { return Answer::value(permission_name(read_microphone_consent())); });
                     }));
  (void)router->bind("start_dictation",
                     Binding::blocking([a](Invocation& inv) {
                       // The dereference relies on the decoder attached to this binding under the
                       // same "options" key.
                       return answer_of(a->start_dictation(*inv.record<DictationOptions>("options")));
                     }).decode("options", shell::record_decoder<DictationOptions>(&parse_dictation_options)));
  (void)router->bind("stop_dictation", Binding::blocking([a](Invocation& inv) {
                       return answer_of(a->stop_dictation(inv.text("sessionId")));
                     }));
  (void)router->bind("cancel_dictation", Binding::blocking([a](Invocation& inv) {
                       return answer_of(a->cancel_dictation(inv.text("sessionId")));
                     }));
  (void)router->bind("get_dictation_status",
                     Binding::sync([a](Invocation&) { return Answer::value(to_json(a->get_dictation_status())); }));
  (void)router->bind("set_transcription_target", Binding::sync([a](Invocation& inv) {
                       return answer_of(a->set_transcription_target(inv.text("sessionId"), inv.text("baseUrl"),
                                                                    inv.text("apiKey"), inv.text("model")));
                     }));
  (void)router->bind("transcribe_wav", Binding::blocking([a](Invocation& inv) {
                       TranscribeWavArgs args;
                       args.baseUrl = inv.text("baseUrl");
                       args.apiKey = inv.text("apiKey");
                       args.model = inv.text("model");
                       args.wavPath = inv.text("wavPath");
                       args.language = inv.opt_text("language");
                       args.prompt = inv.opt_text("prompt");
                       // Taken as raw JSON so the type can be checked here. Null leaves the
                       // default of args.timeoutSecs, 30 is accepted, and -1, 1.5 or "30" answer
                       // an invalid-value error before any request is made.
                       shell::Json const& t = inv.json("timeoutSecs");
                       if (!t.is_null()) {
                         if (!t.is_number_unsigned())
                           return Answer::error_text(shell::invalid_value_error("transcribe_wav", "timeoutSecs",
                                                                                "expected an unsigned 64-bit integer"));
                         args.timeoutSecs = t.get<std::uint64_t>();
                       }
                       auto text = transcribe_wav(a->engine(), args);
                       if (!text) return error_answer(text.error());
                       return Answer::value(*text);
                     }));
  (void)app.plugins().add(std::string(kPluginName),
                          [router, plugin](std::string_view command, shell::CommandCall&& call) {
                            // The router knows bare command names, so the call is renamed for
                            // routing. When route declines it, the full name is put back, so that
                            // the caller gets the call under the name it came with.
                            std::string full = std::move(call.name);
                            call.name = std::string(command);
                            if (router->route(std::move(call))) return true;
                            call.name = std::move(full);
                            return false;
                          });
  return plugin;
}

}  // namespace qc::audio
