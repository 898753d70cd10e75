#pragma once

// Microphones for the front end, the device helpers of the session start and the capture stream,
// the translation of a facility failure into an AudioError, and the microphone consent (this
// system keeps no consent store: the answer is "unsupported").

#include "plugins/quorix-audio/src/commands/errors.h"
#include "plugins/quorix-audio/src/platform/facility.h"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qc::audio {

struct AudioInputDevice {
  std::optional<std::string> id;
  std::string name;
  bool isDefault = false;
  bool supports16k = false;
  std::uint32_t defaultSampleRate = 0;
  std::uint16_t channels = 0;
};

[[nodiscard]] nlohmann::ordered_json to_json(AudioInputDevice const& device);

enum class MicrophonePermission : std::uint8_t { Granted, Denied, Undetermined, Unsupported };
[[nodiscard]] std::string_view permission_name(MicrophonePermission permission);

// The consent read shared by both permission commands and by start_dictation.
[[nodiscard]] MicrophonePermission read_microphone_consent();

[[nodiscard]] std::optional<std::string> input_device_id(InputDevice const& device);
// "Unknown microphone" on any failure.
[[nodiscard]] std::string input_device_name(InputDevice const& device);

[[nodiscard]] AudioError map_capture_error(CaptureError const& error);

// The devices in the facility's order (blocking: run it on the blocking pool).
[[nodiscard]] tl::expected<std::vector<AudioInputDevice>, AudioError> list_input_devices(CaptureFacility& facility);

}  // namespace qc::audio
