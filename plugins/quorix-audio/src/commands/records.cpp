/*
 * Reads the start options from JSON and writes the session and status records back to JSON.
 * Parsing begins with the struct's defaults and overwrites the keys that are present, through
 * small readers with one convention: true for an absent, null or well-typed member, false with the
 * error text filled in. The first failing key ends the parse, and the caller gets its message
 * instead of partly read options.
 */
#include "plugins/quorix-audio/src/commands/records.h"

#include <limits>

namespace qc::audio {

namespace {

using Json = nlohmann::ordered_json;

// Reads one optional member into `out`; a present member of another type is an error.
bool read_text(Json const& j, char const* key, std::optional<std::string>& out, std::string& error) {
  auto it = j.find(key);
  // Null counts as absent, so out keeps the value it came with.
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) {
    error = std::string("invalid type for options.") + key + ": expected a string";
    return false;
  }
  out = it->get<std::string>();
  return true;
}

template <class U>
bool read_unsigned(Json const& j, char const* key, U& out, std::string& error, char const* where) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  // A negative or fractional number fails the type test before get() runs. The limit test then
  // keeps the cast from cutting a value: 4294967296 for a 32-bit field would become 0.
  if (!it->is_number_unsigned() || it->get<std::uint64_t>() > std::numeric_limits<U>::max()) {
    error = std::string("invalid type for ") + where + key + ": expected an unsigned integer";
    return false;
  }
  out = static_cast<U>(it->get<std::uint64_t>());
  return true;
}

bool read_float(Json const& j, char const* key, float& out, std::string& error) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  // Whole numbers pass too, so -45 is read like -45.0.
  if (!it->is_number()) {
    error = std::string("invalid type for options.vad.") + key + ": expected a number";
    return false;
  }
  out = it->get<float>();
  return true;
}

}  // namespace

tl::expected<DictationOptions, std::string> parse_dictation_options(Json const& j) {
  DictationOptions o;
  // Null options give the defaults, for which transcribes() is false.
  if (j.is_null()) return o;
  if (!j.is_object()) return tl::make_unexpected(std::string("invalid type for options: expected an object"));
  std::string e;
  // The chain stops at the first reader that returns false, so e holds the message for that key
  // alone.
  if (!read_text(j, "baseUrl", o.baseUrl, e) || !read_text(j, "apiKey", o.apiKey, e) ||
      !read_text(j, "model", o.model, e) || !read_text(j, "language", o.language, e) ||
      !read_text(j, "prompt", o.prompt, e) || !read_text(j, "deviceId", o.deviceId, e) ||
      !read_unsigned(j, "requestTimeoutSecs", o.requestTimeoutSecs, e, "options."))
    return tl::make_unexpected(e);
  if (auto v = j.find("vad"); v != j.end() && !v->is_null()) {
    if (!v->is_object()) return tl::make_unexpected(std::string("invalid type for options.vad: expected an object"));
    // A reference, so the readers write straight into o.vad and keys not given keep their
    // defaults.
    VadParams& p = o.vad;
    char const* w = "options.vad.";
    if (!read_unsigned(*v, "frameMs", p.frameMs, e, w) ||
        !read_float(*v, "absoluteFloorDbfs", p.absoluteFloorDbfs, e) ||
        !read_float(*v, "onsetDbOverFloor", p.onsetDbOverFloor, e) ||
        !read_unsigned(*v, "minSpeechMs", p.minSpeechMs, e, w) ||
        !read_unsigned(*v, "hangoverMs", p.hangoverMs, e, w) ||
        !read_unsigned(*v, "minSegmentMs", p.minSegmentMs, e, w) ||
        !read_unsigned(*v, "maxSegmentMs", p.maxSegmentMs, e, w) || !read_unsigned(*v, "preRollMs", p.preRollMs, e, w))
      return tl::make_unexpected(e);
  }
  return o;
}

Json to_json(DictationSession const& s) {
  Json j;
  j["sessionId"] = s.sessionId;
  // A missing id is written as null, so the key is present either way.
  j["deviceId"] = s.deviceId ? Json(*s.deviceId) : Json(nullptr);
  j["deviceName"] = s.deviceName;
  j["sampleRate"] = s.sampleRate;
  j["resampled"] = s.resampled;
  j["fellBackToDefault"] = s.fellBackToDefault;
  return j;
}

Json to_json(DictationStatus const& s) {
  Json j;
  j["active"] = s.active;
  j["sessionId"] = s.sessionId ? Json(*s.sessionId) : Json(nullptr);
  j["deviceName"] = s.deviceName ? Json(*s.deviceName) : Json(nullptr);
  j["elapsedMs"] = s.elapsedMs;
  j["segmentsClosed"] = s.segmentsClosed;
  j["segmentsTranscribed"] = s.segmentsTranscribed;
  j["droppedFrames"] = s.droppedFrames;
  return j;
}

}  // namespace qc::audio
