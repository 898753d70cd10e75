#pragma once

// The llama.cpp models installed in the data folder, as the page lists them: each engine keeps
// its models in <data folder>/<provider>/models and its backends in
// <data folder>/<provider>/backends/<version>/<backend>. In a models folder a ".gguf" file is a
// model named after the file (without ".gguf"); a folder is a model named after the folder,
// whose weights are its first ".gguf" file by name that is not a projector ("mmproj…"), with the
// first projector beside them. Hidden entries are skipped.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qc::core_process {

// The engines whose models the core can start, in the order their folders are read (the first
// of two models with the same id is kept).
inline constexpr char const* kLlamaProviders[] = {"llamacpp-upstream", "llamacpp"};

struct InstalledModel {
  std::string id;
  std::string provider;
  std::filesystem::path path;
  std::optional<std::filesystem::path> mmproj_path;
};

[[nodiscard]] std::vector<InstalledModel> installed_models(std::filesystem::path const& data_folder);

// The backend folder a model of the provider starts with: of the installed backends that hold a
// llama-server program, the highest version (numbers compared as numbers), then the first
// backend name. Nothing when none is installed.
[[nodiscard]] std::optional<std::filesystem::path> newest_backend(std::filesystem::path const& data_folder,
                                                                  std::string const& provider);

// Orders version names by their runs of digits as numbers ("b10" after "b9"), then as text.
[[nodiscard]] bool version_less(std::string const& a, std::string const& b);

}  // namespace qc::core_process
