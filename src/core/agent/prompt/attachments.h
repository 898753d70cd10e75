#pragma once

// The files and images attached to one agent turn: checked before anything touches the disk,
// copied into a fresh staging folder of the thread ("agent-attachments/<uuid>", files named
// "NN.ext" so that no request name reaches the file system), and listed in a block appended to
// the user's message under virtual attachment:// references.

#include "core/agent/runtime/request.h"

#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qc::agent::prompt {

inline constexpr std::size_t kMaxAttachments = 8;
inline constexpr std::uint64_t kMaxAttachmentBytes = 52'428'800;
inline constexpr std::uint64_t kMaxAttachmentsTotalBytes = 104'857'600;
inline constexpr std::size_t kMaxAttachmentNameChars = 255;
inline constexpr std::size_t kMaxImageBase64Chars = 69'905'067;
inline constexpr std::string_view kAttachmentsFolderName = "agent-attachments";

struct StagedAttachment {
  std::string name;  // as the request gave it
  std::filesystem::path staged_path;
  std::optional<std::string> media_type;
  std::optional<std::filesystem::path> original_path;  // files: canonical source
  std::uint64_t size = 0;
  runtime::AgentAttachmentKind kind = runtime::AgentAttachmentKind::File;
};

struct StagedAttachments {
  std::vector<StagedAttachment> files;
  std::optional<std::filesystem::path> folder;  // canonical; none without attachments
};

// The request checks, in order; the first failure is the turn's error.
[[nodiscard]] tl::expected<void, std::string> validate_attachments(
    std::span<runtime::AgentAttachment const> attachments);

// A size outside 1..50 MiB, or a running total above 100 MiB, is an error.
[[nodiscard]] tl::expected<void, std::string> check_attachment_size(std::string_view name, std::uint64_t size,
                                                                    std::uint64_t& total);

// "image/png", "image/jpeg", "image/gif", "image/webp" from the leading bytes, or nothing.
[[nodiscard]] std::optional<std::string_view> sniff_image_mime(std::string_view bytes);

// "NN.<ext>" for the attachment at `position` (from 0): the image type's extension, or the
// name's last extension (at most 16 ASCII letters or digits, lower-cased), else "bin".
[[nodiscard]] std::string staged_file_name(std::size_t position, runtime::AgentAttachment const& attachment,
                                           std::optional<std::string_view> image_mime);

// Copies the attachments into a fresh staging folder; any failure removes that folder. Blocking:
// the turn runs it on the blocking pool.
[[nodiscard]] tl::expected<StagedAttachments, std::string> stage_attachments(
    std::filesystem::path const& data_folder, std::string_view session_id,
    std::span<runtime::AgentAttachment const> attachments);

// The user message followed by the [ATTACHED_FILES] block; unchanged without attachments.
[[nodiscard]] std::string attachment_block(std::string_view message, std::span<StagedAttachment const> staged);

}  // namespace qc::agent::prompt
