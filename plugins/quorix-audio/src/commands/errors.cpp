/*
 * Builds the plugin's error records and writes them as JSON, with the numeric code spelled out as
 * its text name.
 */
#include "plugins/quorix-audio/src/commands/errors.h"

#include <array>

namespace qc::audio {

std::string_view audio_error_code_name(AudioErrorCode code) {
  // Indexed by the enum's value, so the order has to match AudioErrorCode: DeviceUnavailable is 2
  // and gives the third name. A new code needs its name at the same position here and a larger
  // array size.
  static constexpr std::array<std::string_view, 11> kNames{"PERMISSION_DENIED",
                                                           "NO_INPUT_DEVICE",
                                                           "DEVICE_UNAVAILABLE",
                                                           "DEVICE_DISCONNECTED",
                                                           "ALREADY_ACTIVE",
                                                           "SESSION_NOT_FOUND",
                                                           "SERVER_UNREACHABLE",
                                                           "TRANSCRIPTION_FAILED",
                                                           "TRANSCRIPTION_UNSUPPORTED",
                                                           "TRANSCRIPTION_TIMEOUT",
                                                           "INTERNAL"};
  // at() throws std::out_of_range for a value past 10 instead of reading beyond the table.
  return kNames.at(static_cast<std::size_t>(code));
}

AudioError audio_error(AudioErrorCode code, std::string message, std::optional<std::string> details) {
  return AudioError{code, std::move(message), std::move(details)};
}

nlohmann::ordered_json to_json(AudioError const& error) {
  nlohmann::ordered_json j;
  j["code"] = audio_error_code_name(error.code);
  j["message"] = error.message;
  if (error.details) j["details"] = *error.details;
  return j;
}

}  // namespace qc::audio
