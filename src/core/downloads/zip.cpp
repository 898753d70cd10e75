#include "core/downloads/zip.h"

#include "core/downloads/log_targets.h"
#include "core/downloads/zip_reader.h"
#include "utils/log.h"
#include "utils/os_error.h"
#include "utils/path.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <thread>

namespace qc::downloads {

namespace fs = std::filesystem;

namespace {

std::vector<std::string_view> split_components(std::string_view name) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/' || name[i] == '\\') {
      if (i > start) parts.push_back(name.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

bool is_drive_prefix(std::string_view component) {
  return component.size() >= 2 && component[1] == ':' &&
         ((component[0] >= 'A' && component[0] <= 'Z') || (component[0] >= 'a' && component[0] <= 'z'));
}

std::string error_text(int errnum) { return utils::os_error_text(errnum); }

// Throttles the extraction's progress events to one per 250 ms, plus the one where the counts
// meet.
class ProgressThrottle {
 public:
  ProgressThrottle(ExtractionJob const& job, utils::Clock& clock)
      : m_job(job), m_clock(clock), m_last(clock.now() - std::chrono::seconds(1)) {}
  void emit(std::uint64_t transferred, std::uint64_t total) {
    auto const now = m_clock.now();
    if (transferred != total && now - m_last < std::chrono::milliseconds(250)) return;
    m_last = now;
    emit_event(m_job.events, m_job.event_name, download_event_json(DownloadEvent{transferred, total, std::nullopt}));
  }

 private:
  ExtractionJob const& m_job;
  utils::Clock& m_clock;
  utils::Clock::TimePoint m_last;
};

struct Planned {
  fs::path destination;
  std::string relative;
  std::size_t index = 0;
  bool folder = false;
};

// The canonical form of an existing folder lies inside the canonical root (no link leads out).
bool stays_inside(fs::path const& existing, fs::path const& canonical_root) {
  std::error_code ec;
  fs::path const real = fs::canonical(existing, ec);
  return !ec && utils::path_is_inside(real, canonical_root);
}

}  // namespace

std::optional<std::string> zip_safe_name(std::string_view stored_name) {
  if (stored_name.find('\0') != std::string_view::npos) return std::nullopt;
  if (!stored_name.empty() && (stored_name.front() == '/' || stored_name.front() == '\\')) return std::nullopt;
  auto const parts = split_components(stored_name);
  if (!parts.empty() && is_drive_prefix(parts.front())) return std::nullopt;
  std::int64_t depth = 0;
  for (auto const part : parts) {
    if (part == ".") continue;
    if (part == "..") {
      if (depth == 0) return std::nullopt;
      --depth;
      continue;
    }
    ++depth;
  }
  return std::string(stored_name);
}

tl::expected<ExtractReport, std::string> run_zip_extraction(ExtractionJob const& job) {
  utils::Clock& clock = job.clock ? *job.clock : utils::real_clock();
  ProgressThrottle progress(job, clock);
  std::string const archive_text = job.archive.string();

  // 2-3. The archive and its central directory.
  int const fd = ::open(job.archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tl::make_unexpected(fmt::format("cannot open {}: {}", archive_text, error_text(errno)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  auto reader = ZipReader::open(fd);
  if (!reader) return tl::make_unexpected("not a zip archive: " + reader.error());
  auto const& entries = reader->entries();

  // 4-5. Every name must be safe before anything is written.
  fs::path const root = utils::normalize_path(job.output);
  if (entries.size() > job.limits.max_entries)
    return tl::make_unexpected(fmt::format("zip archive holds {} entries, more than the {} that may be unpacked",
                                           entries.size(), job.limits.max_entries));
  struct Inspected {
    std::string name;  // safe, with "/" separators
    std::size_t index;
    bool folder;
    std::uint64_t size;
    std::vector<std::string> components;
  };
  std::vector<Inspected> inspected;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto safe = zip_safe_name(entries[i].name);
    if (!safe)
      return tl::make_unexpected(fmt::format("zip entry \"{}\" would land outside the folder", entries[i].name));
    Inspected item{*safe, i, entries[i].is_folder(), entries[i].uncompressed_size, {}};
    std::replace(item.name.begin(), item.name.end(), '\\', '/');
    for (auto part : split_components(item.name)) item.components.emplace_back(part);
    inspected.push_back(std::move(item));
  }

  // 6. A common top folder: every name starts with the same component, and that component is a
  // folder (an archive of a single top-level file keeps its file).
  std::optional<std::string> top;
  if (!inspected.empty()) {
    bool common = true;
    bool top_is_file = false;
    for (auto const& item : inspected) {
      if (item.components.empty() || item.components.front() != inspected.front().components.front()) {
        common = false;
        break;
      }
      if (item.components.size() == 1 && !item.folder) top_is_file = true;
    }
    if (common && !top_is_file && !inspected.front().components.empty()) top = inspected.front().components.front();
  }

  // 7. The plan.
  std::vector<Planned> plan;
  std::uint64_t total = 0;
  for (auto const& item : inspected) {
    std::string relative;
    auto first = item.components.begin();
    if (top) ++first;
    for (auto it = first; it != item.components.end(); ++it) {
      if (!relative.empty()) relative += '/';
      relative += *it;
    }
    if (relative.empty()) continue;
    fs::path const destination = utils::normalize_path(root / relative);
    if (!utils::path_is_inside(destination, root) || destination == root)
      return tl::make_unexpected(fmt::format("zip entry \"{}\" would land outside the folder", relative));
    if (!item.folder) {
      if (item.size > job.limits.max_total_bytes - std::min(total, job.limits.max_total_bytes))
        return tl::make_unexpected(fmt::format("zip archive declares more than the {} bytes that may be unpacked",
                                               job.limits.max_total_bytes));
      total += item.size;
    }
    plan.push_back(Planned{destination, relative, item.index, item.folder});
  }
  if (auto const free = available_space(root, job.volumes); free && total > *free)
    return tl::make_unexpected(
        fmt::format("zip archive declares {} bytes, more than the {} bytes free for {}", total, *free, root.string()));

  // 8-9.
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return tl::make_unexpected(fmt::format("cannot create {}: {}", root.string(), utils::os_error(ec).message));
  fs::path const canonical_root = fs::canonical(root, ec);
  if (ec) return tl::make_unexpected(fmt::format("cannot create {}: {}", root.string(), utils::os_error(ec).message));
  progress.emit(0, total);

  // 10. The entries.
  ExtractReport report;
  for (auto const& planned : plan) {
    if (job.token.cancelled()) return tl::make_unexpected(std::string("Extraction cancelled"));
    fs::path const parent = planned.folder ? planned.destination : planned.destination.parent_path();
    fs::create_directories(parent, ec);
    if (ec)
      return tl::make_unexpected(fmt::format("cannot create {}: {}", parent.string(), utils::os_error(ec).message));
    if (!stays_inside(parent, canonical_root))
      return tl::make_unexpected(fmt::format("zip entry \"{}\" would land outside the folder", planned.relative));
    if (planned.folder) continue;

    ZipEntry const& entry = entries[planned.index];
    std::string const destination = planned.destination.string();
    // A link at the destination is replaced, never followed; so is a read-only file.
    struct stat st {};
    if (::lstat(destination.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::unlink(destination.c_str()) != 0)
      return tl::make_unexpected(fmt::format("cannot write {}: {}", destination, error_text(errno)));
    mode_t mode = 0644;
    if (auto const unix_mode = entry.unix_mode(); unix_mode && (S_ISREG(*unix_mode) || (*unix_mode & S_IFMT) == 0))
      mode = *unix_mode & 0777;
    // The entry's permission bits (less the umask, as for any new file); the creating open
    // may write even when they grant no write permission.
    int const out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (out < 0) return tl::make_unexpected(fmt::format("cannot write {}: {}", destination, error_text(errno)));
    struct OutCloser {
      int fd;
      ~OutCloser() { ::close(fd); }
    } out_closer{out};
    auto copied = reader->extract(planned.index, [out](std::string_view bytes) -> tl::expected<void, std::string> {
      while (!bytes.empty()) {
        ssize_t const n = ::write(out, bytes.data(), bytes.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          return tl::make_unexpected(utils::last_os_error().message);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
      }
      return {};
    });
    if (!copied) return tl::make_unexpected(fmt::format("cannot write {}: {}", destination, copied.error()));
    report.files += 1;
    report.bytes += *copied;
    progress.emit(report.bytes, total);
  }
  return report;
}

tl::expected<ExtractReport, std::string> extract_zip(DownloadServices const& services, std::string const& archive,
                                                     std::string const& output_dir, std::string const& task_id,
                                                     bool remove_archive) {
  fs::path const data_folder = services.data_folder();
  fs::path const archive_path = utils::normalize_path(archive);
  fs::path const output_path = utils::normalize_path(output_dir);
  for (auto const& [label, path] : {std::pair<std::string_view, fs::path const&>{"archive", archive_path},
                                    std::pair<std::string_view, fs::path const&>{"output folder", output_path}}) {
    if (!path.is_absolute() || !utils::path_is_inside(path, data_folder))
      return tl::make_unexpected(
          fmt::format("the {} {} is not inside the data folder {}", label, path.string(), data_folder.string()));
  }
  DownloadTaskEntry const entry = services.registry->register_quietly(task_id);
  ExtractionJob job;
  job.events = services.events;
  job.event_name = download_event_name(task_id);
  job.token = entry.token;
  job.archive = archive_path;
  job.output = output_path;
  job.limits = services.extract_limits;
  job.clock = services.clock;
  job.volumes = services.volumes;
  tl::expected<ExtractReport, std::string> result = tl::make_unexpected(std::string("unpacking stopped: no result"));
  std::thread worker([&] {
    try {
      result = run_zip_extraction(job);
    } catch (std::exception const& e) {
      result = tl::make_unexpected(fmt::format("unpacking stopped: {}", e.what()));
    } catch (...) {
      result = tl::make_unexpected(std::string("unpacking stopped: unknown error"));
    }
  });
  worker.join();
  services.registry->unregister_download_task(task_id, entry);
  if (result && remove_archive && ::unlink(archive_path.c_str()) != 0)
    return tl::make_unexpected(
        fmt::format("unpacked, but cannot delete {}: {}", archive_path.string(), error_text(errno)));
  return result;
}

}  // namespace qc::downloads
