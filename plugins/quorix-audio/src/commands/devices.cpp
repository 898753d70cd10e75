/*
 * Describes the facility's input devices as records and translates its errors into the plugin's
 * own. list_input_devices first learns which device is the default, then fills one record per
 * device through the id and name helpers; to_json turns a record into JSON. map_capture_error also
 * serves the capture thread.
 */
#include "plugins/quorix-audio/src/commands/devices.h"

namespace qc::audio {

nlohmann::ordered_json to_json(AudioInputDevice const& d) {
  nlohmann::ordered_json j;
  // A missing id is written as null, so the key is present in either case. The ordered type keeps
  // the keys in the order they are assigned.
  j["id"] = d.id ? nlohmann::ordered_json(*d.id) : nlohmann::ordered_json(nullptr);
  j["name"] = d.name;
  j["isDefault"] = d.isDefault;
  j["supports16k"] = d.supports16k;
  j["defaultSampleRate"] = d.defaultSampleRate;
  j["channels"] = d.channels;
  return j;
}

std::string_view permission_name(MicrophonePermission permission) {
  switch (permission) {
    case MicrophonePermission::Granted:
      return "granted";
    case MicrophonePermission::Denied:
      return "denied";
    case MicrophonePermission::Undetermined:
      return "undetermined";
    case MicrophonePermission::Unsupported:
      break;
  }
  // Reached by Unsupported and by any value outside the enumeration.
  return "unsupported";
}

MicrophonePermission read_microphone_consent() {
  // Access to the microphone is the sound server's and the file permissions' business here.
  return MicrophonePermission::Unsupported;
}

// A failed lookup becomes "no id" and its error is dropped; list_input_devices then compares names
// instead.
std::optional<std::string> input_device_id(InputDevice const& device) {
  auto id = device.id();
  if (!id) return std::nullopt;
  return std::move(*id);
}

// A failed lookup and an empty name both give the fallback, so the result is never empty.
std::string input_device_name(InputDevice const& device) {
  auto name = device.name();
  if (!name || name->empty()) return "Unknown microphone";
  return std::move(*name);
}

AudioError map_capture_error(CaptureError const& error) {
  // Kinds that only break out of the switch keep this code: DeviceBusy is reported as
  // DeviceUnavailable, with the original text passed along.
  AudioErrorCode code = AudioErrorCode::DeviceUnavailable;
  switch (error.kind) {
    case CaptureErrorKind::RouteChanged:
    case CaptureErrorKind::DeviceNotAvailable:
      code = AudioErrorCode::DeviceDisconnected;
      break;
    case CaptureErrorKind::HostUnavailable:
      code = AudioErrorCode::NoInputDevice;
      break;
    case CaptureErrorKind::PermissionDenied:
      code = AudioErrorCode::PermissionDenied;
      break;
    case CaptureErrorKind::DeviceBusy:
    case CaptureErrorKind::InvalidArgument:
    case CaptureErrorKind::ConfigurationNotSupported:
    case CaptureErrorKind::BackendSpecific:
    case CaptureErrorKind::Unknown:
      break;
  }
  return audio_error(code, msg::kMicrophoneUnusable, error.text);
}

// Fails only when the device list itself cannot be read. A device whose configurations cannot be
// queried is still listed, with those fields left at the record's defaults.
tl::expected<std::vector<AudioInputDevice>, AudioError> list_input_devices(CaptureFacility& facility) {
  // 1. The default device's identifier and, asked again, its name.
  std::optional<std::string> default_id;
  std::optional<std::string> default_name;
  if (auto d = facility.default_input_device()) {
    default_id = input_device_id(*d);
    if (auto again = facility.default_input_device()) default_name = input_device_name(*again);
  }
  // 2. The list.
  auto devices = facility.input_devices();
  if (!devices) return tl::make_unexpected(map_capture_error(devices.error()));
  // 3. One record per device.
  std::vector<AudioInputDevice> out;
  out.reserve(devices->size());
  for (auto const& device : *devices) {
    AudioInputDevice d;
    d.name = input_device_name(*device);
    d.id = input_device_id(*device);
    if (auto config = device->default_input_config()) {
      d.defaultSampleRate = config->sample_rate;
      d.channels = config->channels;
    }
    if (auto ranges = device->supported_input_configs()) {
      for (auto const& r : *ranges) {
        // Both bounds are inclusive: 8000 to 48000 qualifies, as does 16000 to 16000, but 44100 to
        // 48000 does not.
        if (r.min_sample_rate <= 16000 && r.max_sample_rate >= 16000) {
          d.supports16k = true;
          break;
        }
      }
    }
    // Ids decide when both sides have one; otherwise names are compared. Without a default device
    // both optionals are empty and no record is marked.
    if (d.id && default_id)
      d.isDefault = *d.id == *default_id;
    else
      d.isDefault = default_name && *default_name == d.name;
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace qc::audio
