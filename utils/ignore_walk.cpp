#include "utils/ignore_walk.h"

#include "utils/glob.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace qc::utils {

struct IgnoreRules::Rule {
  GlobPattern glob;
  bool negated = false;
  bool directory_only = false;
  bool name_only = false;  // no "/" in the pattern: it matches the last component at any depth
};

namespace {

std::optional<std::string> read_small_file(std::string const& path) {
  int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  // An ignore file is a regular file of sane size; a FIFO or a device must not hang the walk.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size < (64 << 20)) {
    std::string bytes;
    char buffer[16384];
    for (;;) {
      ssize_t const n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      bytes.append(buffer, static_cast<std::size_t>(n));
    }
    out = std::move(bytes);
  }
  ::close(fd);
  return out;
}

std::optional<IgnoreRules> load_rules(std::string const& path) {
  auto text = read_small_file(path);
  if (!text) return std::nullopt;
  IgnoreRules rules(*text);
  if (rules.empty()) return std::nullopt;
  return rules;
}

std::string_view last_component(std::string_view path) {
  auto const slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool path_exists(std::string const& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string join(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  std::string out;
  out.reserve(a.size() + 1 + b.size());
  out.append(a);
  if (a.back() != '/') out.push_back('/');
  out.append(b);
  return out;
}

// The exclude file of the work tree whose top is `top`: ".git/info/exclude", or, when ".git" is
// a file ("gitdir: <path>"), the info/exclude of that folder.
std::optional<IgnoreRules> load_exclude(std::string const& top) {
  std::string const dot_git = join(top, ".git");
  struct stat st {};
  if (::lstat(dot_git.c_str(), &st) != 0) return std::nullopt;
  if (S_ISDIR(st.st_mode)) return load_rules(join(dot_git, "info/exclude"));
  auto text = read_small_file(dot_git);
  if (!text || !text->starts_with("gitdir: ")) return std::nullopt;
  std::string dir = text->substr(8);
  while (!dir.empty() && (dir.back() == '\n' || dir.back() == '\r')) dir.pop_back();
  if (!dir.starts_with('/')) dir = join(top, dir);
  return load_rules(join(dir, "info/exclude"));
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string trim(std::string_view text) {
  std::size_t b = 0;
  std::size_t e = text.size();
  while (b < e && (text[b] == ' ' || text[b] == '\t' || text[b] == '\r')) ++b;
  while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t' || text[e - 1] == '\r')) --e;
  return std::string(text.substr(b, e - b));
}

// `core.excludesFile` of one git config file, as far as a plain "[core]" section sets it.
std::optional<std::string> config_excludes_file(std::string const& config_path) {
  auto text = read_small_file(config_path);
  if (!text) return std::nullopt;
  std::optional<std::string> value;
  std::string section;
  std::size_t pos = 0;
  while (pos < text->size()) {
    std::size_t end = text->find('\n', pos);
    if (end == std::string::npos) end = text->size();
    std::string line = trim(std::string_view(*text).substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      auto const close = line.find(']');
      section = lower_ascii(trim(line.substr(1, close == std::string::npos ? std::string::npos : close - 1)));
      continue;
    }
    if (section != "core") continue;
    auto const eq = line.find('=');
    if (eq == std::string::npos || lower_ascii(trim(line.substr(0, eq))) != "excludesfile") continue;
    std::string v = trim(line.substr(eq + 1));
    if (v.size() >= 2 && v.front() == '"') {
      auto const q = v.find('"', 1);
      v = v.substr(1, q == std::string::npos ? std::string::npos : q - 1);
    } else if (auto const c = v.find_first_of("#;"); c != std::string::npos) {
      v = trim(v.substr(0, c));
    }
    value = v;
  }
  return value;
}

std::optional<IgnoreRules> load_global_excludes(WalkOptions const& options) {
  auto env = [](char const* name) -> std::string {
    char const* v = std::getenv(name);
    return v ? v : "";
  };
  std::string const home = options.home ? *options.home : env("HOME");
  std::string xdg = options.xdg_config_home ? *options.xdg_config_home : env("XDG_CONFIG_HOME");
  if (xdg.empty() && !home.empty()) xdg = join(home, ".config");
  std::optional<std::string> file;
  // git reads its XDG config before ~/.gitconfig, so the latter wins.
  if (!xdg.empty())
    if (auto v = config_excludes_file(join(xdg, "git/config"))) file = v;
  if (!home.empty())
    if (auto v = config_excludes_file(join(home, ".gitconfig"))) file = v;
  if (file && file->starts_with("~/") && !home.empty()) file = join(home, file->substr(2));
  if (!file && !xdg.empty()) file = join(xdg, "git/ignore");
  if (!file || file->empty()) return std::nullopt;
  return load_rules(*file);
}

// The ignore state of one folder: its own files, and a link to its parent's.
struct Frame {
  std::shared_ptr<Frame const> parent;
  // Below the root: the byte length of this folder's path relative to the root, plus one for
  // the "/" (0 for the root). Above it: unused.
  std::size_t offset = 0;
  // Above the root: the root's path relative to this folder ("x/y").
  std::optional<std::string> path_to_root;
  std::optional<IgnoreRules> ignore;
  std::optional<IgnoreRules> gitignore;
  std::optional<IgnoreRules> exclude;  // on the top of a work tree only
  bool work_tree_top = false;
  bool in_work_tree = false;
};

struct WalkShared {
  std::string root;  // as given, without trailing "/"
  std::optional<IgnoreRules> global;
  std::function<bool(WalkEntry const&)> const* on_entry = nullptr;
  std::stop_token stop;
  std::atomic<bool> stopped{false};
};

IgnoreRules::Verdict frame_match(Frame const& f, std::optional<IgnoreRules> const& rules, std::string_view rel,
                                 bool is_dir) {
  if (f.path_to_root) return rules->match(*f.path_to_root + "/" + std::string(rel), is_dir);
  return rules->match(rel.substr(f.offset), is_dir);
}

// `rel` is the entry's path relative to the root; `frame` is the frame of its folder.
bool is_ignored(Frame const& frame, WalkShared const& shared, std::string_view rel, bool is_dir) {
  using V = IgnoreRules::Verdict;
  for (Frame const* f = &frame; f != nullptr; f = f->parent.get()) {
    if (!f->ignore) continue;
    V const v = frame_match(*f, f->ignore, rel, is_dir);
    if (v != V::None) return v == V::Ignore;
  }
  if (!frame.in_work_tree) return false;
  Frame const* top = nullptr;
  for (Frame const* f = &frame; f != nullptr; f = f->parent.get()) {
    if (f->gitignore) {
      V const v = frame_match(*f, f->gitignore, rel, is_dir);
      if (v != V::None) return v == V::Ignore;
    }
    if (f->work_tree_top) {
      top = f;
      break;
    }
  }
  if (top == nullptr) return false;
  if (top->exclude) {
    V const v = frame_match(*top, top->exclude, rel, is_dir);
    if (v != V::None) return v == V::Ignore;
  }
  if (shared.global) {
    // The global rules read paths from the work tree's top, as the exclude file does.
    V const v = top->path_to_root ? shared.global->match(*top->path_to_root + "/" + std::string(rel), is_dir)
                                  : shared.global->match(rel.substr(top->offset), is_dir);
    if (v != V::None) return v == V::Ignore;
  }
  return false;
}

struct DirItem {
  std::string name;
  unsigned char type = DT_UNKNOWN;
};

// The names of one folder, without "." and ".."; none when it cannot be opened.
std::optional<std::vector<DirItem>> list_folder(std::string const& path) {
  DIR* dir = ::opendir(path.empty() ? "." : path.c_str());
  if (dir == nullptr) return std::nullopt;
  std::vector<DirItem> items;
  while (dirent* e = ::readdir(dir)) {
    std::string_view const name = e->d_name;
    if (name == "." || name == "..") continue;
    items.push_back({std::string(name), e->d_type});
  }
  ::closedir(dir);
  return items;
}

WalkEntryKind kind_of(std::string const& path, unsigned char type) {
  if (type == DT_UNKNOWN) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return WalkEntryKind::Other;
    if (S_ISREG(st.st_mode)) return WalkEntryKind::File;
    if (S_ISDIR(st.st_mode)) return WalkEntryKind::Directory;
    if (S_ISLNK(st.st_mode)) return WalkEntryKind::Symlink;
    return WalkEntryKind::Other;
  }
  switch (type) {
    case DT_REG:
      return WalkEntryKind::File;
    case DT_DIR:
      return WalkEntryKind::Directory;
    case DT_LNK:
      return WalkEntryKind::Symlink;
    default:
      return WalkEntryKind::Other;
  }
}

// The frame of a folder whose names are `items`.
std::shared_ptr<Frame const> make_frame(std::shared_ptr<Frame const> parent, std::string const& path,
                                        std::size_t offset, std::vector<DirItem> const& items) {
  auto frame = std::make_shared<Frame>();
  frame->offset = offset;
  bool has_ignore = false;
  bool has_gitignore = false;
  for (DirItem const& item : items) {
    if (item.name == ".git") frame->work_tree_top = true;
    if (item.name == ".ignore") has_ignore = true;
    if (item.name == ".gitignore") has_gitignore = true;
  }
  frame->in_work_tree = frame->work_tree_top || (parent && parent->in_work_tree);
  if (has_ignore) frame->ignore = load_rules(join(path, ".ignore"));
  if (has_gitignore && frame->in_work_tree) frame->gitignore = load_rules(join(path, ".gitignore"));
  if (frame->work_tree_top) frame->exclude = load_exclude(path);
  frame->parent = std::move(parent);
  return frame;
}

// The frames of the root's parent folders, outermost first, each with its path to the root.
std::shared_ptr<Frame const> parent_frames(std::string const& root) {
  std::error_code ec;
  std::filesystem::path const absolute = std::filesystem::absolute(root, ec).lexically_normal();
  if (ec) return nullptr;
  std::vector<std::filesystem::path> parents;  // nearest first
  for (std::filesystem::path p = absolute.parent_path(); !p.empty(); p = p.parent_path()) {
    parents.push_back(p);
    if (p == p.root_path()) break;
  }
  // The work tree's top: the nearest folder holding ".git", the root included.
  std::optional<std::size_t> top;  // index into parents, or SIZE_MAX for the root itself
  if (path_exists((absolute / ".git").string())) {
    top = SIZE_MAX;
  } else {
    for (std::size_t i = 0; i < parents.size(); ++i)
      if (path_exists((parents[i] / ".git").string())) {
        top = i;
        break;
      }
  }
  std::shared_ptr<Frame const> chain;
  for (std::size_t k = parents.size(); k-- > 0;) {
    auto frame = std::make_shared<Frame>();
    std::string const dir = parents[k].string();
    frame->path_to_root = absolute.lexically_relative(parents[k]).generic_string();
    frame->ignore = load_rules(join(dir, ".ignore"));
    bool const in_tree = top && *top != SIZE_MAX && k <= *top;
    if (in_tree) {
      frame->in_work_tree = true;
      frame->work_tree_top = k == *top;
      frame->gitignore = load_rules(join(dir, ".gitignore"));
      if (frame->work_tree_top) frame->exclude = load_exclude(dir);
    }
    if (!frame->ignore && !frame->gitignore && !frame->exclude && !frame->work_tree_top) continue;
    frame->parent = chain;
    // A parent frame without rules is kept only for its work-tree flag.
    chain = std::move(frame);
  }
  return chain;
}

std::string root_text(std::string root) {
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

// Tests, reports and sorts out the entries of one folder; answers its subfolders (relative
// paths) to descend into, or none when the walk was stopped.
void visit_folder(WalkShared& shared, std::shared_ptr<Frame const> const& parent, std::string const& rel,
                  std::size_t depth, bool sorted,
                  std::function<void(std::shared_ptr<Frame const> const&, std::string, std::size_t)> const& descend) {
  if (shared.stopped.load(std::memory_order_relaxed)) return;
  if (shared.stop.stop_requested()) {
    shared.stopped = true;
    return;
  }
  std::string const folder = rel.empty() ? shared.root : join(shared.root, rel);
  auto items = list_folder(folder);
  if (!items) return;
  if (sorted)
    std::sort(items->begin(), items->end(), [](DirItem const& a, DirItem const& b) { return a.name < b.name; });
  auto const frame = make_frame(parent, folder, rel.empty() ? 0 : rel.size() + 1, *items);
  bool const any_rules = [&] {
    for (Frame const* f = frame.get(); f != nullptr; f = f->parent.get())
      if (f->ignore || f->gitignore || f->exclude || f->in_work_tree) return true;
    return false;
  }();
  WalkEntry entry;
  entry.depth = depth;
  for (DirItem const& item : *items) {
    if (item.name.front() == '.') continue;
    std::string child_rel = rel.empty() ? item.name : join(rel, item.name);
    entry.path = join(shared.root, child_rel);
    entry.kind = kind_of(entry.path, item.type);
    bool const is_dir = entry.kind == WalkEntryKind::Directory;
    if (any_rules && is_ignored(*frame, shared, child_rel, is_dir)) continue;
    if (!(*shared.on_entry)(entry)) {
      shared.stopped = true;
      return;
    }
    if (is_dir) descend(frame, std::move(child_rel), depth + 1);
    if (shared.stopped.load(std::memory_order_relaxed)) return;
  }
}

}  // namespace

IgnoreRules::IgnoreRules(std::string_view file_text) {
  auto rules = std::make_shared<std::vector<Rule>>();
  std::size_t pos = 0;
  while (pos <= file_text.size()) {
    std::size_t end = file_text.find('\n', pos);
    if (end == std::string_view::npos) end = file_text.size();
    std::string line(file_text.substr(pos, end - pos));
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    // Trailing spaces go unless a backslash keeps them.
    while (!line.empty() && line.back() == ' ' && !(line.size() >= 2 && line[line.size() - 2] == '\\')) line.pop_back();
    Rule rule;
    if (line[0] == '!') {
      rule.negated = true;
      line.erase(0, 1);
    }
    if (!line.empty() && line.back() == '/') {
      rule.directory_only = true;
      line.pop_back();
    }
    if (line.empty()) continue;
    rule.name_only = line.find('/') == std::string::npos;
    if (line[0] == '/') line.erase(0, 1);
    auto glob = GlobPattern::compile(line, GlobDialect::Ignore);
    if (!glob) continue;
    rule.glob = std::move(*glob);
    rules->push_back(std::move(rule));
  }
  m_rules = std::move(rules);
}

bool IgnoreRules::empty() const { return m_rules->empty(); }

IgnoreRules::Verdict IgnoreRules::match(std::string_view relative_path, bool is_directory) const {
  std::string_view const name = last_component(relative_path);
  for (auto it = m_rules->rbegin(); it != m_rules->rend(); ++it) {
    if (it->directory_only && !is_directory) continue;
    if (it->glob.matches(it->name_only ? name : relative_path)) return it->negated ? Verdict::Keep : Verdict::Ignore;
  }
  return Verdict::None;
}

void walk_ignoring(std::string const& root, WalkOptions const& options,
                   std::function<bool(WalkEntry const&)> const& on_entry) {
  WalkShared shared;
  shared.root = root_text(root);
  shared.global = load_global_excludes(options);
  shared.on_entry = &on_entry;
  shared.stop = options.stop;
  std::function<void(std::shared_ptr<Frame const> const&, std::string, std::size_t)> descend;
  descend = [&](std::shared_ptr<Frame const> const& frame, std::string rel, std::size_t depth) {
    visit_folder(shared, frame, rel, depth, true, descend);
  };
  descend(parent_frames(shared.root), std::string(), 1);
}

void walk_ignoring_parallel(std::string const& root, WalkOptions const& options, std::size_t threads,
                            std::function<bool(WalkEntry const&)> const& on_entry) {
  if (threads == 0) threads = std::min<std::size_t>(12, std::max(1u, std::thread::hardware_concurrency()));
  WalkShared shared;
  shared.root = root_text(root);
  shared.global = load_global_excludes(options);
  shared.on_entry = &on_entry;
  shared.stop = options.stop;

  struct Work {
    std::shared_ptr<Frame const> frame;
    std::string rel;
    std::size_t depth;
  };
  std::mutex mutex;
  std::condition_variable wake;
  std::vector<Work> queue;  // guarded by mutex
  std::size_t busy = 0;     // guarded by mutex: workers holding a folder
  queue.push_back({parent_frames(shared.root), std::string(), 1});

  auto const push = [&](std::shared_ptr<Frame const> const& frame, std::string rel, std::size_t depth) {
    {
      std::lock_guard const lock(mutex);
      queue.push_back({frame, std::move(rel), depth});
    }
    wake.notify_one();
  };
  auto const worker = [&] {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return !queue.empty() || busy == 0; });
      if (queue.empty()) return;  // nothing queued and nobody left to queue more
      Work work = std::move(queue.back());
      queue.pop_back();
      ++busy;
      lock.unlock();
      visit_folder(shared, work.frame, work.rel, work.depth, false, push);
      lock.lock();
      --busy;
      if (shared.stopped) queue.clear();
      if (busy == 0 && queue.empty()) wake.notify_all();
    }
  };
  std::vector<std::jthread> pool;
  for (std::size_t i = 1; i < threads; ++i) pool.emplace_back(worker);
  worker();
}

}  // namespace qc::utils
