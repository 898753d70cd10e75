#pragma once

// The capture facility over PortAudio's ALSA host API (PulseAudio is reached through ALSA's pulse
// plugin). Devices are named "alsa:<PortAudio device name>"; their configurations come from
// Pa_IsFormatSupported probes; PortAudio and ALSA errors are classified into CaptureErrorKind.

#include "plugins/quorix-audio/src/platform/facility.h"

#include <memory>

namespace qc::audio {

[[nodiscard]] std::shared_ptr<CaptureFacility> make_portaudio_facility();

// The rates probed for a device's supported configurations.
inline constexpr std::uint32_t kProbedRates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000};

}  // namespace qc::audio
