/*
 * Unpacks a zip archive below one folder in two passes over its entries. The first pass reads
 * names and declared sizes, refuses the whole archive on an unsafe name or too much data, and
 * builds a plan indexed by entry position; the second reads the entries again in the same order
 * and writes the planned ones, so both passes must see the same sequence. Progress events go out
 * through a throttle that shares the job. The outer call confines both paths to the data folder,
 * runs the passes on a thread it waits for, and removes the archive only after success.
 */
#include "core/downloads/zip.h"

#include "core/downloads/log_targets.h"
#include "core/filesystem/archive_reader.h"
#include "utils/beneath.h"
#include "utils/log.h"
#include "utils/os_error.h"
#include "utils/path.h"
#include "utils/process.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <thread>

namespace qc::downloads {

namespace fs = std::filesystem;

namespace {

// Cuts at both separators and drops empty components, so "a//b\c/" yields a, b and c. The views
// point into the storage behind `name`, which must outlive them.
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

// Matches "C:" and also "C:file", since what follows the colon is not looked at; a name such as
// "a:b.txt" counts as a drive prefix too.
bool is_drive_prefix(std::string_view component) {
  return component.size() >= 2 && component[1] == ':' &&
         ((component[0] >= 'A' && component[0] <= 'Z') || (component[0] >= 'a' && component[0] <= 'z'));
}

std::string error_text(int errnum) { return utils::os_error_text(errnum); }

// Throttles the extraction's progress events to one per 250 ms, plus the one where the counts
// meet.
class ProgressThrottle {
 public:
  // The start time lies one second back, so the first emit passes the 250 ms test whatever its
  // counts are. Job and clock are kept as references and must outlive this object.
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

}  // namespace

std::optional<std::string> zip_safe_name(std::string_view stored_name) {
  if (stored_name.find('\0') != std::string_view::npos) return std::nullopt;
  if (!stored_name.empty() && (stored_name.front() == '/' || stored_name.front() == '\\')) return std::nullopt;
  auto const parts = split_components(stored_name);
  if (!parts.empty() && is_drive_prefix(parts.front())) return std::nullopt;
  // Depth counts the folders below the start. "a/../b" goes 1, 0, 1 and passes; "a/../../b" finds
  // depth 0 at its second ".." and is refused, even though later components might lead back
  // inside.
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
  using filesystem::ArchiveReader;
  utils::Clock& clock = job.clock ? *job.clock : utils::real_clock();
  ProgressThrottle progress(job, clock);
  std::string const archive_text = job.archive.string();

  // 2-3. The archive and its central directory. Only a regular file is read: opening a FIFO or
  // a device could wait forever.
  {
    utils::UniqueFd probe(::open(job.archive.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!probe) return tl::make_unexpected(fmt::format("cannot open {}: {}", archive_text, error_text(errno)));
    struct stat st {};
    if (::fstat(probe.get(), &st) != 0)
      return tl::make_unexpected(fmt::format("cannot open {}: {}", archive_text, error_text(errno)));
    if (!S_ISREG(st.st_mode))
      return tl::make_unexpected(fmt::format("cannot open {}: not a regular file", archive_text));
  }
  auto listing = ArchiveReader::open(job.archive, ArchiveReader::Format::Zip);
  if (!listing) return tl::make_unexpected("not a zip archive: " + listing.error());

  // 4-5. Every name must be safe before anything is written.
  fs::path const root = utils::normalize_path(job.output);
  struct Inspected {
    std::string name;  // safe, with "/" separators
    std::size_t index;
    bool folder;
    std::uint64_t size;
    std::vector<std::string> components;
  };
  std::vector<Inspected> inspected;
  // `i` counts entries from the start of the archive and becomes the plan index. An error on the
  // first entry is reported as a file that is no zip archive; later ones are passed on as they
  // are.
  for (std::size_t i = 0;; ++i) {
    auto entry = (*listing)->next();
    if (!entry) return tl::make_unexpected(i == 0 ? "not a zip archive: " + entry.error() : entry.error());
    if (!*entry) break;
    if (inspected.size() >= job.limits.max_entries)
      return tl::make_unexpected(
          fmt::format("zip archive holds more than the {} entries that may be unpacked", job.limits.max_entries));
    filesystem::ArchiveEntry const& e = **entry;
    auto safe = zip_safe_name(e.path);
    if (!safe) return tl::make_unexpected(fmt::format("zip entry \"{}\" would land outside the folder", e.path));
    bool const folder = !e.path.empty() && (e.path.back() == '/' || e.path.back() == '\\');
    // A stored link is written as a file holding its text.
    std::uint64_t const size = e.kind == filesystem::EntryKind::Symlink ? e.link_target.size() : e.size.value_or(0);
    // An entry without a declared size is counted as 0 in the totals; the byte limit on the second
    // reader still covers what it yields.
    Inspected item{*safe, i, folder, size, {}};
    std::replace(item.name.begin(), item.name.end(), '\\', '/');
    for (auto part : split_components(item.name)) item.components.emplace_back(part);
    inspected.push_back(std::move(item));
  }
  (*listing).reset();

  // 6. A common top folder: every name starts with the same component, and that component is a
  // folder (an archive of a single top-level file keeps its file).
  std::optional<std::string> top;
  if (!inspected.empty()) {
    bool common = true;
    bool top_is_file = false;
    for (auto const& item : inspected) {
      // The empty test comes first: when the first entry has no components, the loop ends here
      // before front() is called on its empty list.
      if (item.components.empty() || item.components.front() != inspected.front().components.front()) {
        common = false;
        break;
      }
      if (item.components.size() == 1 && !item.folder) top_is_file = true;
    }
    // For "app/" and "app/bin/x" the top is "app", and the plan drops it: the first has nothing
    // left and gets no plan, the second becomes "bin/x". A lone "a.txt" keeps its name because
    // top_is_file is set.
    if (common && !top_is_file && !inspected.front().components.empty()) top = inspected.front().components.front();
  }

  // 7. The plan, by entry index.
  std::vector<std::optional<Planned>> plan(inspected.size());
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
    // Needed besides zip_safe_name because dropping the top folder can change where a name leads:
    // "a/../b" is accepted there, but without "a" it is "../b".
    if (!utils::path_is_inside(destination, root) || destination == root)
      return tl::make_unexpected(fmt::format("zip entry \"{}\" would land outside the folder", relative));
    if (!item.folder) {
      // Compared by subtraction so that the sum cannot overflow: with a limit of 100 and 70
      // already counted, a size of 40 exceeds the remaining 30 and is refused.
      if (item.size > job.limits.max_total_bytes - std::min(total, job.limits.max_total_bytes))
        return tl::make_unexpected(fmt::format("zip archive declares more than the {} bytes that may be unpacked",
                                               job.limits.max_total_bytes));
      total += item.size;
    }
    plan[item.index] = Planned{destination, relative, item.index, item.folder};
  }
  // The room left on the volume bounds the data before anything is written (declared sizes) and
  // while it is written (bytes actually copied), so a lying archive cannot fill the disk either.
  std::uint64_t budget = job.limits.max_total_bytes;
  if (auto const free = available_space(root, job.volumes)) {
    if (total > *free)
      return tl::make_unexpected(fmt::format("zip archive declares {} bytes, more than the {} bytes free for {}", total,
                                             *free, root.string()));
    budget = std::min(budget, *free);
  }

  // 8-9. The root, made without following a link when the extraction is confined.
  std::error_code ec;
  fs::path canonical_root;
  if (!job.confine_to.empty()) {
    auto relative = utils::confined_relative(job.confine_to, root);
    if (!relative)
      return tl::make_unexpected(
          fmt::format("cannot create {}: it leads outside {}", root.string(), job.confine_to.string()));
    auto made = utils::open_folder_beneath(fs::canonical(job.confine_to, ec), *relative, utils::MissingFolders::Create);
    if (!made) return tl::make_unexpected(fmt::format("cannot create {}: {}", root.string(), made.error().message));
  } else {
    fs::create_directories(root, ec);
    if (ec) return tl::make_unexpected(fmt::format("cannot create {}: {}", root.string(), utils::os_error(ec).message));
  }
  // Resolved after the folder is made, as canonical needs an existing path. The second pass opens
  // everything relative to this resolved root.
  canonical_root = fs::canonical(root, ec);
  if (ec) return tl::make_unexpected(fmt::format("cannot create {}: {}", root.string(), utils::os_error(ec).message));
  progress.emit(0, total);

  // 10. The entries, read a second time in the same order.
  auto reader = ArchiveReader::open(job.archive, ArchiveReader::Format::Zip);
  if (!reader) return tl::make_unexpected("not a zip archive: " + reader.error());
  (*reader)->limit_bytes(
      budget, fmt::format("the archive expands beyond the {} bytes that may be written to {}", budget, root.string()));
  ExtractReport report;
  // next() is called for each slot, also the empty ones, to keep reader and plan in step; skipping
  // the call would pair entries with the wrong destinations.
  for (std::size_t i = 0; i < plan.size(); ++i) {
    auto entry = (*reader)->next();
    if (!entry) return tl::make_unexpected(entry.error());
    if (!*entry) return tl::make_unexpected(std::string("the archive changed while it was unpacked"));
    if (!plan[i]) continue;
    Planned const& planned = *plan[i];
    // Looked at before each planned entry is written, so a running write is finished first. Files
    // written so far stay in place.
    if (job.token.cancelled()) return tl::make_unexpected(std::string("Extraction cancelled"));
    fs::path const relative = planned.destination.lexically_relative(root);
    if (planned.folder) {
      auto made = utils::open_folder_beneath(canonical_root, relative, utils::MissingFolders::Create);
      if (!made)
        return tl::make_unexpected(
            fmt::format("cannot create {}: {}", planned.destination.string(), made.error().message));
      continue;
    }
    filesystem::ArchiveEntry e = std::move(**entry);
    // A stored link must not become a real one, through which later entries could be written
    // elsewhere. link_data is set from the old kind, so it has to come before the kind is
    // overwritten.
    e.link_data = e.kind == filesystem::EntryKind::Symlink;
    e.kind = filesystem::EntryKind::File;
    std::uint64_t copied = 0;
    auto written = (*reader)->extract_to(e, canonical_root, relative, false, &copied);
    if (!written)
      return tl::make_unexpected(fmt::format("cannot write {}: {}", planned.destination.string(), written.error()));
    report.files += 1;
    report.bytes += copied;
    progress.emit(report.bytes, total);
  }
  return report;
}

// Blocks until the unpacking is over. Both paths must be absolute and inside the data folder
// before the task is registered; a refused path therefore leaves no task behind.
tl::expected<ExtractReport, std::string> extract_zip(DownloadServices const& services, std::string const& archive,
                                                     std::string const& output_dir, std::string const& task_id,
                                                     bool remove_archive) {
  fs::path const data_folder = services.data_folder();
  fs::path const archive_path = utils::normalize_path(archive);
  fs::path const output_path = utils::normalize_path(output_dir);
  for (auto const& [label, path] : {std::pair<std::string_view, fs::path const&>{"archive", archive_path},
                                    std::pair<std::string_view, fs::path const&>{"output folder", output_path}}) {
    // Judged by where the path leads too: a link inside the data folder may point out of it.
    if (!path.is_absolute() || !utils::path_is_inside(path, data_folder) ||
        !utils::confined_relative(data_folder, path))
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
  job.confine_to = data_folder;
  tl::expected<ExtractReport, std::string> result = tl::make_unexpected(std::string("unpacking stopped: no result"));
  // An exception that left a thread function would end the process, so each one is turned into an
  // error text. The lambda writes `result` and reads `job` by reference.
  std::thread worker([&] {
    try {
      result = run_zip_extraction(job);
    } catch (std::exception const& e) {
      result = tl::make_unexpected(fmt::format("unpacking stopped: {}", e.what()));
    } catch (...) {
      result = tl::make_unexpected(std::string("unpacking stopped: unknown error"));
    }
  });
  // Waiting here keeps the captured locals alive and makes `result` readable without a lock. The
  // task is unregistered after success and failure alike.
  worker.join();
  services.registry->unregister_download_task(task_id, entry);
  // A failed removal turns a successful unpacking into an error, while the unpacked files stay;
  // the text says so with "unpacked, but".
  if (result && remove_archive) {
    // The archive's folder is reached without following a link, so the file removed is the one
    // inside the data folder.
    auto place = utils::confined_place(data_folder, archive_path, utils::MissingFolders::Fail);
    if (!place)
      return tl::make_unexpected(
          fmt::format("unpacked, but cannot delete {}: {}", archive_path.string(), place.error()));
    if (::unlinkat(place->folder.get(), place->name.c_str(), 0) != 0)
      return tl::make_unexpected(
          fmt::format("unpacked, but cannot delete {}: {}", archive_path.string(), error_text(errno)));
  }
  return result;
}

}  // namespace qc::downloads
