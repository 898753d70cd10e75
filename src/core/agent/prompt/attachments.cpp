/*
 * Turns the attachments of a request into files in a staging folder and into a text block that
 * describes them to the model. `validate_attachments` has to run first, because staging
 * dereferences the path or data URL that it has proved present. Staging then takes each attachment
 * in order: images are decoded from their data URL and typed by their leading bytes, while files
 * are opened, checked and read through one descriptor. Both kinds add to one running size total,
 * and the first failure discards the folder. `attachment_block` finally works from the staged
 * records alone and touches no file.
 */
#include "core/agent/prompt/attachments.h"

#include "core/agent/runtime/folders.h"
#include "core/threads/thread_store.h"
#include "utils/digest.h"
#include "utils/file.h"
#include "utils/os_error.h"
#include "utils/text.h"
#include "utils/uuid.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <system_error>
#include <utility>

namespace qc::agent::prompt {
namespace {

namespace fs = std::filesystem;
using runtime::AgentAttachment;
using runtime::AgentAttachmentKind;

// The closing tag here pairs with the opening one that `attachment_block` writes.
constexpr std::string_view kBlockFooter =
    "Copy attachment:// paths exactly; they are virtual references resolved by the runtime. For file attachments, "
    "original_path is the canonical absolute path selected by the user. Use vision.describe for images, "
    "os.fs.read_document for supported documents, os.fs.read for text or source files, and archive tools for "
    "archives. Do not interpret unknown binary formats as text.\n[/ATTACHED_FILES]";

// The type is later printed unquoted into a line whose fields are separated by "; ", so semicolons
// and spaces are refused. "image/svg+xml" passes; "text/plain; charset=utf-8" does not.
bool valid_media_type(std::string_view type) {
  if (type.empty() || type.size() > 127) return false;
  for (char c : type) {
    bool const ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                    c == '+' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Looks at decoded code points rather than bytes, because bytes 0x80 to 0x9F also occur inside
// ordinary characters: "À" is C3 80 and passes, while U+0085 is C2 85 and is caught.
bool has_control_character(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t const c = utils::decode_utf8(text, pos);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

// The last return stands for "image/webp", the only other type `sniff_image_mime` yields. A type
// added there needs its own line here.
std::string_view image_extension(std::string_view mime) {
  if (mime == "image/png") return "png";
  if (mime == "image/jpeg") return "jpg";
  if (mime == "image/gif") return "gif";
  return "webp";
}

// An opened source file; the descriptor is closed with it.
class OpenedFile {
 public:
  // Takes ownership of `fd`; the caller must not close it afterwards.
  OpenedFile(fs::path canonical, int fd, std::uint64_t size) : canonical(std::move(canonical)), size(size), m_fd(fd) {}
  // The source is left with -1, which its destructor skips. Otherwise returning the object through
  // `tl::expected` could close the descriptor twice.
  OpenedFile(OpenedFile&& other) noexcept
      : canonical(std::move(other.canonical)), size(other.size), m_fd(std::exchange(other.m_fd, -1)) {}
  OpenedFile(OpenedFile const&) = delete;
  OpenedFile& operator=(OpenedFile const&) = delete;
  OpenedFile& operator=(OpenedFile&&) = delete;
  ~OpenedFile() {
    if (m_fd >= 0) ::close(m_fd);
  }
  [[nodiscard]] int fd() const { return m_fd; }

  fs::path canonical;
  // Taken from the open descriptor, and used both for the limit check and as the length of the
  // read buffer.
  std::uint64_t size;

 private:
  int m_fd;
};

std::string not_regular(AgentAttachment const& a) {
  return fmt::format("Attachment '{}' is not a regular file", a.name);
}

// A regular file, sized from its metadata before anything is read: a link, a directory, a FIFO
// or a device is refused without being read (a FIFO is opened without waiting for a writer).
tl::expected<OpenedFile, std::string> open_regular_file(AgentAttachment const& a) {
  // `path` must be set; `validate_attachments` ensures this for attachments of kind File.
  std::string const& given = *a.path;
  std::error_code ec;
  fs::path canonical = fs::canonical(fs::path(given), ec);
  if (ec)
    return tl::make_unexpected(
        fmt::format("Could not resolve attachment '{}': {}", a.name, utils::os_error(ec).message));
  // Inspects the path as given, since the canonical one has already had its links resolved and
  // would hide that the user's path is itself a link.
  struct stat given_st {};
  if (::lstat(given.c_str(), &given_st) != 0)
    return tl::make_unexpected(
        fmt::format("Could not inspect attachment '{}': {}", a.name, utils::last_os_error().message));
  if (S_ISLNK(given_st.st_mode) || !S_ISREG(given_st.st_mode)) return tl::make_unexpected(not_regular(a));
  // The path may have changed since the check above. With O_NOFOLLOW a link now standing at its
  // end fails with ELOOP, and O_NOCTTY keeps a terminal device from becoming the controlling
  // terminal.
  int const fd = ::open(canonical.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    // Saved at once, because later calls may overwrite errno.
    int const err = errno;
    if (err == ELOOP) return tl::make_unexpected(not_regular(a));
    return tl::make_unexpected(
        fmt::format("Could not inspect attachment '{}': {}", a.name, utils::os_error(err).message));
  }
  // Asks the descriptor, not the path, so type and size belong to the very file that will be read.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Fetched before the close, which may change errno itself.
    auto const error = utils::last_os_error();
    ::close(fd);
    return tl::make_unexpected(fmt::format("Could not inspect attachment '{}': {}", a.name, error.message));
  }
  // From here on the object owns the descriptor, so the refusal below closes it as well.
  OpenedFile file(std::move(canonical), fd, static_cast<std::uint64_t>(st.st_size));
  if (!S_ISREG(st.st_mode)) return tl::make_unexpected(not_regular(a));
  return file;
}

// At most the size checked from the metadata: a file that grows meanwhile is not read further.
tl::expected<std::string, std::string> read_opened_file(AgentAttachment const& a, OpenedFile const& file) {
  // Allocates the full size up front, so `check_attachment_size` must have accepted it before this
  // call.
  std::string bytes(file.size, '\0');
  std::size_t done = 0;
  // One read may deliver less than asked for, hence the loop. It continues after an interrupting
  // signal and stops early at the end of a file that has become shorter.
  while (done < bytes.size()) {
    ssize_t const n = ::read(file.fd(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::make_unexpected(
          fmt::format("Could not read attachment '{}': {}", a.name, utils::last_os_error().message));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  // Cuts off the zero bytes left over when the file ended early.
  bytes.resize(done);
  return bytes;
}

}  // namespace

tl::expected<void, std::string> validate_attachments(std::span<AgentAttachment const> attachments) {
  if (attachments.size() > kMaxAttachments)
    return tl::make_unexpected(fmt::format("Agent accepts at most {} attachments per turn", kMaxAttachments));
  for (AgentAttachment const& a : attachments) {
    std::string_view const trimmed = utils::trim_whitespace(a.name);
    // The limit counts code points, not bytes: 255 times "é" is 510 bytes and still passes.
    if (trimmed.empty() || utils::count_code_points(trimmed) > kMaxAttachmentNameChars)
      return tl::make_unexpected(std::string("Attachment name is empty or too long"));
    if (trimmed == "." || trimmed == ".." || trimmed.find('/') != std::string_view::npos)
      return tl::make_unexpected(fmt::format("Attachment name '{}' is not a file name", a.name));
    if (trimmed.find('\\') != std::string_view::npos)
      return tl::make_unexpected(fmt::format("Attachment name '{}' contains invalid characters", a.name));
    if (has_control_character(trimmed))
      return tl::make_unexpected(fmt::format("Attachment name '{}' contains control characters", a.name));
    if (a.media_type && !valid_media_type(*a.media_type))
      return tl::make_unexpected(fmt::format("Attachment '{}' has an invalid media type", a.name));
    // Equal answers mean both sources or neither, so one comparison covers both mistakes. Past it,
    // the two checks by kind only need to look for the source they require.
    if (a.path.has_value() == a.data_url.has_value())
      return tl::make_unexpected(fmt::format("Attachment '{}' must provide exactly one source", a.name));
    if (a.kind == AgentAttachmentKind::Image && !a.data_url)
      return tl::make_unexpected(fmt::format("Image attachment '{}' requires data_url", a.name));
    if (a.kind == AgentAttachmentKind::File && !a.path)
      return tl::make_unexpected(fmt::format("File attachment '{}' requires path", a.name));
  }
  return {};
}

// `total` is the caller's running sum and must start at 0 for each batch. Two files of 52,428,800
// bytes reach exactly 104,857,600 and pass; one more byte fails.
tl::expected<void, std::string> check_attachment_size(std::string_view name, std::uint64_t size, std::uint64_t& total) {
  if (size < 1 || size > kMaxAttachmentBytes)
    return tl::make_unexpected(
        fmt::format("Attachment '{}' must be between 1 byte and {} bytes", name, kMaxAttachmentBytes));
  // Compares by subtraction because the addition itself could wrap around to a small sum.
  if (total > std::numeric_limits<std::uint64_t>::max() - size)
    return tl::make_unexpected(std::string("Total attachment size overflow"));
  total += size;
  if (total > kMaxAttachmentsTotalBytes)
    return tl::make_unexpected(
        fmt::format("Agent attachments exceed the {}-byte total limit", kMaxAttachmentsTotalBytes));
  return {};
}

std::optional<std::string_view> sniff_image_mime(std::string_view bytes) {
  if (bytes.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return "image/png";
  if (bytes.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) return "image/gif";
  // Bytes 4 to 7 of a RIFF file hold its length and vary, so they are skipped. The size test comes
  // first so that offset 8 exists.
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return "image/webp";
  return std::nullopt;
}

// Positions differ within a batch, so the number alone keeps names apart: two files called "a.txt"
// become "01.txt" and "02.txt".
std::string staged_file_name(std::size_t position, AgentAttachment const& attachment,
                             std::optional<std::string_view> image_mime) {
  if (image_mime) return fmt::format("{:02}.{}", position + 1, image_extension(*image_mime));
  std::string_view const name = attachment.name;
  auto const dot = name.rfind('.');
  // A leading dot marks a hidden file, not an extension: ".profile" in first place becomes
  // "01.bin", while "data.tar.GZ" in third place becomes "03.gz".
  if (dot != std::string_view::npos && dot != 0) {
    std::string_view const ext = name.substr(dot + 1);
    bool ok = ext.size() <= 16;
    for (char c : ext) ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
    if (ok) return fmt::format("{:02}.{}", position + 1, utils::ascii_lower(ext));
  }
  return fmt::format("{:02}.bin", position + 1);
}

tl::expected<StagedAttachments, std::string> stage_attachments(fs::path const& data_folder, std::string_view session_id,
                                                               std::span<AgentAttachment const> attachments) {
  StagedAttachments result;
  // Returns before the session id or the disk is looked at, so a turn without attachments creates
  // no folder.
  if (attachments.empty()) return result;
  if (auto ok = runtime::validate_session_id(session_id); !ok) return tl::make_unexpected(ok.error());
  std::error_code ec;
  // Both directories are resolved before they are compared, which means that both must already
  // exist. If the thread directory is a link leading elsewhere, its resolved parent differs from
  // the threads root and staging stops.
  fs::path const threads = fs::canonical(threads::threads_dir(data_folder), ec);
  if (ec)
    return tl::make_unexpected(fmt::format("Could not resolve threads directory: {}", utils::os_error(ec).message));
  fs::path const thread = fs::canonical(threads::agent_thread_dir(data_folder, session_id), ec);
  if (ec)
    return tl::make_unexpected(
        fmt::format("Could not resolve agent thread directory: {}", utils::os_error(ec).message));
  if (thread.parent_path() != threads)
    return tl::make_unexpected(std::string("Agent thread directory escapes the threads root"));
  // The new name gives each call a folder of its own, so the cleanup after a failure can't remove
  // files staged by an earlier turn.
  fs::path const folder = thread / kAttachmentsFolderName / utils::uuid_v4();
  fs::create_directories(folder, ec);
  if (ec)
    return tl::make_unexpected(
        fmt::format("Could not create Agent attachment directory: {}", utils::os_error(ec).message));

  // Gathers the per-file work in one lambda so that each of its error returns passes through the
  // single cleanup below.
  auto stage_all = [&]() -> tl::expected<void, std::string> {
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < attachments.size(); ++i) {
      AgentAttachment const& a = attachments[i];
      StagedAttachment staged{a.name, {}, std::nullopt, std::nullopt, 0, a.kind};
      std::string bytes;
      if (a.kind == AgentAttachmentKind::Image) {
        std::string_view const url = *a.data_url;
        // The first comma ends the header, as in "data:image/png;base64,AAAA".
        auto const comma = url.find(',');
        if (comma == std::string_view::npos)
          return tl::make_unexpected(fmt::format("Image attachment '{}' has an invalid data URL", a.name));
        std::string_view const header = url.substr(0, comma);
        std::string_view const payload = url.substr(comma + 1);
        if (!header.starts_with("data:image/") || !header.ends_with(";base64"))
          return tl::make_unexpected(fmt::format("Image attachment '{}' requires a base64 image data URL", a.name));
        // Checked on the encoded text, so an oversized image is refused before memory is spent on
        // decoding it.
        if (payload.size() > kMaxImageBase64Chars)
          return tl::make_unexpected(fmt::format("Image attachment '{}' is too large", a.name));
        auto decoded = utils::base64_decode(payload, utils::Base64Alphabet::Standard, utils::Base64Padding::Yes);
        if (!decoded)
          return tl::make_unexpected(
              fmt::format("Image attachment '{}' is not valid base64: {}", a.name, decoded.error()));
        bytes = std::move(*decoded);
        if (auto ok = check_attachment_size(a.name, bytes.size(), total); !ok) return tl::make_unexpected(ok.error());
        // The bytes decide, not the header: JPEG data announced as "data:image/png" is staged as
        // ".jpg" with type "image/jpeg".
        auto const mime = sniff_image_mime(bytes);
        if (!mime) return tl::make_unexpected(fmt::format("Image attachment '{}' is not a supported image", a.name));
        staged.media_type = std::string(*mime);
        staged.staged_path = folder / staged_file_name(i, a, *mime);
      } else {
        auto opened = open_regular_file(a);
        if (!opened) return tl::make_unexpected(opened.error());
        // Has to come before the read, which allocates as many bytes as the file claims to have.
        if (auto ok = check_attachment_size(a.name, opened->size, total); !ok) return tl::make_unexpected(ok.error());
        auto read = read_opened_file(a, *opened);
        if (!read) return tl::make_unexpected(read.error());
        bytes = std::move(*read);
        // For files this is the request's own statement, neither compared with the content nor
        // required.
        staged.media_type = a.media_type;
        staged.original_path = opened->canonical;
        staged.staged_path = folder / staged_file_name(i, a, std::nullopt);
      }
      if (auto written = utils::replace_file(staged.staged_path, bytes); !written)
        return tl::make_unexpected(fmt::format("Could not stage attachment '{}': {}", a.name, written.error().message));
      // Counts the bytes actually staged, which can be fewer than the metadata promised if the
      // file shrank.
      staged.size = bytes.size();
      result.files.push_back(std::move(staged));
    }
    return {};
  };
  if (auto staged = stage_all(); !staged) {
    // A separate error code, so that a failed removal doesn't replace the staging error reported
    // to the caller.
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return tl::make_unexpected(staged.error());
  }
  fs::path const canonical = fs::canonical(folder, ec);
  if (ec)
    return tl::make_unexpected(
        fmt::format("Could not resolve Agent attachment directory: {}", utils::os_error(ec).message));
  // Rebuilds each path on the resolved folder so that it agrees with `result.folder`; only the
  // "NN.ext" part is kept.
  for (auto& file : result.files) file.staged_path = canonical / file.staged_path.filename();
  result.folder = canonical;
  return result;
}

std::string attachment_block(std::string_view message, std::span<StagedAttachment const> staged) {
  if (staged.empty()) return std::string(message);
  std::string out(message);
  out += "\n\n[ATTACHED_FILES]\n";
  for (StagedAttachment const& s : staged) {
    std::string const file_name = s.staged_path.has_filename() ? s.staged_path.filename().string() : "attachment.bin";
    // Dumping the path as JSON adds the quotes and escapes quotes, backslashes and line breaks. A
    // path need not be valid UTF-8, and the `replace` handler substitutes bad bytes where the
    // default one would throw. Images have no path and get a bare null.
    std::string const original =
        s.original_path
            ? nlohmann::json(s.original_path->string()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
            : "null";
    out += fmt::format("- kind={}; name={}; mime={}; size={}; path=attachment://{}; original_path={}\n",
                       s.kind == AgentAttachmentKind::Image ? "image" : "file", s.name,
                       s.media_type.value_or("application/octet-stream"), s.size, file_name, original);
  }
  out += kBlockFooter;
  return out;
}

}  // namespace qc::agent::prompt
