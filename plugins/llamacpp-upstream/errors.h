#pragma once

// LlamacppError, the structured error of the llama.cpp plugins: {code, message, details?}.

#include <nlohmann/json.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace qc::llamacpp {

enum class ErrorCode {
  BinaryNotFound,
  ModelFileNotFound,
  ModelFileCorrupt,
  LibraryPathInvalid,
  ModelLoadFailed,
  DraftModelLoadFailed,
  MultimodalProjectorLoadFailed,
  ModelArchNotSupported,
  ModelLoadTimedOut,
  LlamaCppProcessError,
  OsVersionUnsupported,
  OutOfMemory,
  InvalidArgument,
  DeviceListParseFailed,
  IoError,
  InternalError,
};

// The codes' texts in their declared order.
inline constexpr std::array<std::string_view, 16> kErrorCodeNames = {
    "BINARY_NOT_FOUND",
    "MODEL_FILE_NOT_FOUND",
    "MODEL_FILE_CORRUPT",
    "LIBRARY_PATH_INVALID",
    "MODEL_LOAD_FAILED",
    "DRAFT_MODEL_LOAD_FAILED",
    "MULTIMODAL_PROJECTOR_LOAD_FAILED",
    "MODEL_ARCH_NOT_SUPPORTED",
    "MODEL_LOAD_TIMED_OUT",
    "LLAMA_CPP_PROCESS_ERROR",
    "OS_VERSION_UNSUPPORTED",
    "OUT_OF_MEMORY",
    "INVALID_ARGUMENT",
    "DEVICE_LIST_PARSE_FAILED",
    "IO_ERROR",
    "INTERNAL_ERROR",
};

[[nodiscard]] constexpr std::string_view error_code_name(ErrorCode code) {
  return kErrorCodeNames[static_cast<std::size_t>(code)];
}

struct LlamacppError {
  ErrorCode code = ErrorCode::InternalError;
  std::string message;
  std::optional<std::string> details;

  // An input/output error of the operating system.
  [[nodiscard]] static LlamacppError io(std::string text) {
    return {ErrorCode::IoError, "An input/output error occurred.", std::move(text)};
  }
  // Any other unexpected failure.
  [[nodiscard]] static LlamacppError internal(std::string text) {
    return {ErrorCode::InternalError, "An internal application error occurred.", std::move(text)};
  }
};

// {"code", "message"} and "details" only when there are details.
[[nodiscard]] inline nlohmann::ordered_json to_json(LlamacppError const& e) {
  nlohmann::ordered_json j;
  j["code"] = error_code_name(e.code);
  j["message"] = e.message;
  if (e.details) j["details"] = *e.details;
  return j;
}

}  // namespace qc::llamacpp
