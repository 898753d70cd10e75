/*
 * Gives the plugin's failures one shape: audio_error() joins a code, a text such as those in msg
 * and optional details into a value, which to_json() writes out. The code is there for programs to
 * branch on, the message for display. The enum's values double as indices into the name table
 * behind audio_error_code_name(), so the two have to change together.
 */
#pragma once

// The error record of every command and of the error event: a code out of eleven, a message for
// the user and an optional technical detail.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qc::audio {

// In their internal numbering 0..10.
enum class AudioErrorCode : std::uint8_t {
  // The value is the index of the code's name: 0 here, 10 for Internal. Inserting or moving an
  // entry shifts the names of those after it unless the table changes the same way.
  PermissionDenied,
  NoInputDevice,
  DeviceUnavailable,
  DeviceDisconnected,
  AlreadyActive,
  SessionNotFound,
  ServerUnreachable,
  TranscriptionFailed,
  TranscriptionUnsupported,
  TranscriptionTimeout,
  Internal,
};

// "PERMISSION_DENIED", "NO_INPUT_DEVICE", ...
[[nodiscard]] std::string_view audio_error_code_name(AudioErrorCode code);

struct AudioError {
  // A record built without a code counts as Internal instead of holding an indeterminate value.
  AudioErrorCode code = AudioErrorCode::Internal;
  std::string message;
  // When this is empty, to_json() leaves the key out; an empty string is still a value and is
  // written.
  std::optional<std::string> details;

  // Compares all three members, so errors with the same code and message but different details are
  // unequal.
  bool operator==(AudioError const&) const = default;
};

[[nodiscard]] AudioError audio_error(AudioErrorCode code, std::string message,
                                     std::optional<std::string> details = std::nullopt);

// {code, message, details?}: two keys when there are no details.
[[nodiscard]] nlohmann::ordered_json to_json(AudioError const& error);

// The plugin's fixed messages.
namespace msg {
inline constexpr char const* kConsentDenied = "Quorix Chat can't use the microphone.";
inline constexpr char const* kMicrophoneUnusable = "The microphone couldn't be used.";
inline constexpr char const* kNoMicrophone = "No microphone was found.";
inline constexpr char const* kStartTimeout = "The microphone did not start in time.";
inline constexpr char const* kUnreadableFormat = "This microphone uses an audio format we can't read.";
inline constexpr char const* kAlreadyRunning = "Voice input is already running.";
inline constexpr char const* kNoLongerRunning = "That voice session is no longer running.";
inline constexpr char const* kNoSession = "No voice session is running.";
inline constexpr char const* kDoesNotTranscribe = "That voice session does not transcribe.";
inline constexpr char const* kUnreachable = "The voice model isn't reachable.";
inline constexpr char const* kNotReady = "The transcription server is not ready.";
inline constexpr char const* kUnreadableResponse = "The transcription response could not be read.";
inline constexpr char const* kPhraseFailed = "That phrase couldn't be transcribed.";
inline constexpr char const* kBuildBroken = "Voice input isn't working with this llama.cpp build.";
inline constexpr char const* kModelCannotTranscribe = "This model can't transcribe audio.";
inline constexpr char const* kNoEndpoint = "This llama.cpp build has no transcription endpoint.";
inline constexpr char const* kTooSlow = "The voice model took too long to answer.";
inline constexpr char const* kCaptureThread = "The capture thread could not be started.";
inline constexpr char const* kClientFailed = "The transcription client could not be created.";
inline constexpr char const* kWorkerFailed = "The audio worker could not be started.";
inline constexpr char const* kListingFailed = "Listing microphones failed.";
inline constexpr char const* kRequestFailed = "Requesting microphone access failed.";
inline constexpr char const* kUnreadableFile = "That audio file couldn't be read.";
inline constexpr char const* kMalformed = "The transcription request was malformed.";
inline constexpr char const* kCredentials = "The transcription server rejected our credentials.";
}  // namespace msg

// Passed with the warnings logged in events.cpp and vad.cpp, so both appear under one target.
inline constexpr std::string_view kLogTarget = "plugin_quorix_audio::commands";

}  // namespace qc::audio
