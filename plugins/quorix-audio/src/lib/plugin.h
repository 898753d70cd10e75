#pragma once

// The `quorix-audio` plugin (`plugin:quorix-audio|<command>`): microphones, consent, dictation
// sessions and the transcription of a WAV file, with the five "quorix-audio://" events.

#include "plugins/quorix-audio/src/lib/session.h"

#include <array>
#include <functional>
#include <memory>
#include <string_view>

namespace qc::shell {
class App;
}

namespace qc::audio {

inline constexpr std::string_view kPluginName = "quorix-audio";
inline constexpr std::array<std::string_view, 9> kCommandNames = {
    "list_input_devices", "get_microphone_permission", "request_microphone_permission", "start_dictation",
    "stop_dictation",     "cancel_dictation",          "get_dictation_status",          "set_transcription_target",
    "transcribe_wav"};

// Registers the plugin with its default set-up: the PortAudio facility, the application's events
// and run time. `services` replaces parts of it (tests); their empty members keep the defaults.
std::shared_ptr<AudioPlugin> install_audio_plugin(shell::App& app, AudioServices services = {});

// The application's exit: stops a running session of the plugin registered with `app`.
void stop_on_shutdown(shell::App& app);

// The facility that install_audio_plugin() uses when none is given (tests of the whole host).
void set_default_facility_for_testing(std::function<std::shared_ptr<CaptureFacility>()> make);

}  // namespace qc::audio
