#pragma once

// The upstream plugin's own commands: the speculative-decoding support probe and the manifest
// fetch over HTTP/1.1.

#include "plugins/llamacpp-upstream/errors.h"

#include <tl/expected.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qc::http {
class Engine;
}

namespace qc::llamacpp {

inline constexpr std::chrono::milliseconds kSpecProbeTimeout{5000};

// CUDA runtime libraries whose names in a server program show it was built for CUDA.
inline constexpr std::array<std::string_view, 7> kCudaLibraryNames = {"cudart",   "cublas",   "cufft", "curand",
                                                                      "cusparse", "cusolver", "cudnn"};

struct SpecProbeOptions {
  // The environment the CUDA folder search reads (the host's by default).
  std::map<std::string, std::string> host_environment;
  bool use_process_environment = true;
  // Where CUDA toolkits are installed; each sub-folder whose name begins with "cuda" counts.
  std::filesystem::path toolkit_root = "/usr/local";
  std::chrono::milliseconds timeout = kSpecProbeTimeout;
};

// The CUDA runtime folders that exist: <CUDA_PATH>/bin, <CUDA_PATH_V*>/bin and the toolkit
// folders' bin, without duplicates, sorted by bytes.
[[nodiscard]] std::vector<std::string> find_cuda_runtime_folders(std::map<std::string, std::string> const& env,
                                                                 std::filesystem::path const& toolkit_root);

// The Windows form of the toolkit location: "<ProgramFiles>\NVIDIA GPU Computing Toolkit\CUDA",
// with "C:\Program Files" when ProgramFiles is unset.
[[nodiscard]] std::string windows_cuda_toolkit_folder(std::map<std::string, std::string> const& env);

// Whether the file's bytes name one of the CUDA libraries (read in pieces, never whole).
[[nodiscard]] bool program_mentions_cuda(std::filesystem::path const& program);

// Runs `<backendPath> -h` with `envs` added to the environment, the program's folder first on
// PATH (and LD_LIBRARY_PATH), for at most five seconds; answers whether `specType` occurs in the
// output.
[[nodiscard]] tl::expected<bool, LlamacppError> check_spec_type_support(std::string const& backend_path,
                                                                        std::string const& spec_type,
                                                                        std::map<std::string, std::string> const& envs,
                                                                        SpecProbeOptions const& options = {});

// GET over HTTP/1.1 with `timeout_ms` for the whole request and for the connection, the
// User-Agent "quorix-chat", the body decoded from the content type's character set.
[[nodiscard]] tl::expected<std::string, std::string> fetch_manifest_http1(http::Engine& engine, std::string const& url,
                                                                          std::uint64_t timeout_ms);

// The body as UTF-8: from the charset named by a Content-Type value (UTF-8 when none),
// invalid sequences replaced.
[[nodiscard]] std::string decode_body(std::string_view body, std::string_view content_type);

}  // namespace qc::llamacpp
