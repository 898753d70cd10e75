/*
 * Turns a Base64 request into a bubblewrap command line, or into a Refusal that says why not.
 * read_config decodes the text, parses it as JSON and checks it member by member, stopping at the
 * first failure; read_paths vets the folder lists for it. The SandboxConfig it returns is what
 * bwrap_arguments expects: that function checks nothing again and only decides flags and mount
 * order. Nothing here starts a process, and no state is kept between calls.
 */
#include "tools/wxc-exec/sandbox.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace qc::wxc {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

tl::unexpected<Refusal> malformed(std::string message) {
  return tl::unexpected(Refusal{"MalformedRequest", std::move(message)});
}
// For requests that are well formed but ask for something the sandbox will not grant; malformed()
// is for those that cannot be understood.
tl::unexpected<Refusal> policy(std::string message) {
  return tl::unexpected(Refusal{"PolicyValidation", std::move(message)});
}

// Gives nullptr both for a missing key and for a parent that is not an object, so lookups can be
// chained without checking each level. The pointer leads into `j` and lasts only as long as it
// does.
Json const* member(Json const& j, char const* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

// Compares text only. The '/' test stops a shared prefix from counting: "/usr/local" is inside
// "/usr", "/usrlocal" is not.
bool inside(std::string const& path, std::string const& folder) {
  if (folder == "/") return true;
  return path == folder || (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

// Places the sandbox builds itself or must never show: granting them would expose the host's
// processes, devices or secrets (/etc holds shadow), or let code change the system.
constexpr char const* kNeverGranted[] = {"/proc", "/dev", "/sys", "/etc"};
// These may still be granted read-only; only a read-write grant is refused.
constexpr char const* kNeverWritable[] = {"/usr", "/bin", "/lib", "/lib64", "/sbin"};

// One bad item refuses the whole list. An empty list is accepted here; read_config decides whether
// that is enough.
tl::expected<std::vector<std::string>, Refusal> read_paths(Json const& list, char const* key, bool writable) {
  std::vector<std::string> out;
  if (!list.is_array()) return malformed(std::string("filesystem.") + key + " must be an array");
  for (Json const& item : list) {
    if (!item.is_string()) return malformed(std::string("filesystem.") + key + " must hold texts");
    std::string const path = item.get<std::string>();
    fs::path const p(path);
    // Normalizing must change nothing: "/a/../b" becomes "/b" and "/a//b" becomes "/a/b", so both
    // are refused rather than silently rewritten.
    if (!p.is_absolute() || p.lexically_normal().string() != path)
      return policy("Not an absolute normal path: " + path);
    if (path == "/") return policy("The whole file system cannot be granted");
    // Only /tmp itself is refused, since the sandbox mounts its own empty one there. A folder
    // below it, such as /tmp/work, can be granted and is mounted on top.
    bool refused = path == "/tmp";
    for (char const* r : kNeverGranted) refused = refused || inside(path, r);
    if (writable)
      for (char const* r : kNeverWritable) refused = refused || inside(path, r);
    if (refused) return policy("A system folder cannot be granted: " + path);
    struct stat st {};
    // Any failure of stat is reported as not found, a folder that may not be searched included.
    if (::stat(path.c_str(), &st) != 0) return policy("Path not found: " + path);
    // A read-only grant may be a single file; a read-write one must be a folder.
    if (writable && !S_ISDIR(st.st_mode)) return policy("Not a folder: " + path);
    out.push_back(path);
  }
  return out;
}

}  // namespace

// Standard Base64 with "=" padding. Decoded here rather than with the crypto library, which
// this short-lived program would otherwise load on every run.
std::optional<std::string> decode_base64(std::string_view text) {
  // The -1 also covers '=', so padding in a place where it is not allowed fails like any foreign
  // character.
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // Empty text passes and decodes to an empty string, which read_config then refuses because it is
  // not JSON.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool const last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char const c = text[i + static_cast<std::size_t>(k)];
      // Padding counts only as the third or fourth character of the last group.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // a character after the padding
      v[k] = value(c);
      if (v[k] < 0) return std::nullopt;
    }
    // Four 6-bit values make 24 bits, or three bytes. "TWE=" gives 19, 22, 4 and 0, so n is
    // 0x4D6100; with one pad the last byte is dropped and "Ma" remains.
    std::uint32_t const n = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                            (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    out.push_back(static_cast<char>((n >> 16) & 0xFF));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

// The first failed check decides the code, so a request with several faults reports just one. Type
// checks come before each get<>(), which would throw on another type outside the try block below.
tl::expected<SandboxConfig, Refusal> read_config(std::string const& base64) {
  auto bytes = decode_base64(base64);
  if (!bytes) return malformed("The configuration is not Base64");
  Json doc;
  try {
    doc = Json::parse(*bytes);
  } catch (Json::exception const& e) {
    return malformed(std::string("The configuration is not JSON: ") + e.what());
  }
  if (!doc.is_object()) return malformed("The configuration is not an object");
  Json const* version = member(doc, "version");
  // A version of another type, such as the number 1, compares unequal to the text and is refused
  // here too.
  if (!version || *version != "1.0.0") return malformed("Unsupported configuration version");
  Json const* containment = member(doc, "containment");
  if (!containment || !containment->is_string()) return malformed("containment must be a text");
  if (*containment != "processcontainer")
    return tl::unexpected(
        Refusal{"UnsupportedContainment", "Unsupported containment: " + containment->get<std::string>()});

  SandboxConfig config;
  Json const* process = member(doc, "process");
  // If "process" is missing or not an object, all four pointers are null and the commandLine check
  // reports it.
  Json const* command = process ? member(*process, "commandLine") : nullptr;
  Json const* cwd = process ? member(*process, "cwd") : nullptr;
  Json const* env = process ? member(*process, "env") : nullptr;
  Json const* timeout = process ? member(*process, "timeout") : nullptr;
  if (!command || !command->is_string()) return malformed("process.commandLine must be a text");
  if (!cwd || !cwd->is_string()) return malformed("process.cwd must be a text");
  if (!env || !env->is_array()) return malformed("process.env must be an array");
  // The parser stores whole numbers without a sign as unsigned, so -1 and 1.5 are refused while 0
  // passes.
  if (!timeout || !timeout->is_number_unsigned()) return malformed("process.timeout must be a whole number");
  config.command_line = command->get<std::string>();
  // JSON can carry a NUL as an escape, but a program argument ends at the first one, so the shell
  // would see a shortened command.
  if (config.command_line.find('\0') != std::string::npos) return malformed("process.commandLine holds a NUL");
  config.cwd = cwd->get<std::string>();
  config.timeout_ms = timeout->get<std::uint64_t>();
  for (Json const& e : *env) {
    if (!e.is_string()) return malformed("process.env must hold texts");
    std::string const text = e.get<std::string>();
    std::size_t const eq = text.find('=');
    // The name must not be empty, but the value may be: "A=" passes, "=x" and "A" do not.
    if (eq == 0 || eq == std::string::npos) return malformed("Not a NAME=value text: " + text);
    config.env.push_back(text);
  }

  Json const* filesystem = member(doc, "filesystem");
  Json const* rw = filesystem ? member(*filesystem, "readwritePaths") : nullptr;
  Json const* ro = filesystem ? member(*filesystem, "readonlyPaths") : nullptr;
  Json const* denied = filesystem ? member(*filesystem, "deniedPaths") : nullptr;
  if (!rw || !ro) return malformed("filesystem.readwritePaths and readonlyPaths are required");
  auto rw_paths = read_paths(*rw, "readwritePaths", true);
  if (!rw_paths) return tl::unexpected(rw_paths.error());
  auto ro_paths = read_paths(*ro, "readonlyPaths", false);
  if (!ro_paths) return tl::unexpected(ro_paths.error());
  // The list may be absent or empty. Anything else is refused, since ignoring it would leave
  // readable what the caller wanted hidden.
  if (denied && (!denied->is_array() || !denied->empty()))
    return policy("Denied paths inside granted ones are not supported");
  if (rw_paths->empty()) return policy("No read-write folder is granted");
  config.readwrite = std::move(*rw_paths);
  config.readonly = std::move(*ro_paths);

  // A grant from either list will do, so the command may start in a read-only folder.
  bool cwd_granted = false;
  for (auto const* list : {&config.readwrite, &config.readonly})
    for (std::string const& p : *list) cwd_granted = cwd_granted || inside(config.cwd, p);
  if (!cwd_granted) return policy("The current folder is not granted: " + config.cwd);

  Json const* network = member(doc, "network");
  Json const* egress = network ? member(*network, "egress") : nullptr;
  Json const* egress_default = egress ? member(*egress, "default") : nullptr;
  // There is no default: a request that does not state the network right is refused.
  if (!egress_default || (*egress_default != "allow" && *egress_default != "deny"))
    return malformed("network.egress.default must be allow or deny");
  config.network = *egress_default == "allow";
  return config;
}

// Bubblewrap carries out its mount options in the order given, so the order below matters: system
// first, then grants, then the read-only remount of "/". The command line stays one argument,
// which /bin/sh parses. timeout_ms is not used here.
std::vector<std::string> bwrap_arguments(SandboxConfig const& config) {
  std::vector<std::string> a = {"--unshare-user", "--unshare-pid", "--unshare-ipc", "--unshare-uts",
                                "--unshare-cgroup-try"};
  if (!config.network) a.push_back("--unshare-net");
  // --clearenv has to come before the --setenv options, or it would wipe them. --new-session cuts
  // the command off from the caller's terminal.
  for (char const* flag : {"--die-with-parent", "--new-session", "--clearenv"}) a.emplace_back(flag);
  for (std::string const& e : config.env) {
    // Splits at the first '=', so "A=b=c" sets A to "b=c".
    std::size_t const eq = e.find('=');
    a.insert(a.end(), {"--setenv", e.substr(0, eq), e.substr(eq + 1)});
  }
  // The system: /usr and the merged-/usr links, a private /proc, a minimal /dev, an empty /tmp.
  a.insert(a.end(), {"--ro-bind", "/usr", "/usr"});
  for (char const* top : {"/bin", "/lib", "/lib64", "/sbin", "/lib32", "/libx32"}) {
    std::error_code ec;
    // The link test comes first because is_directory follows links and would also accept a linked
    // /bin. The link is recreated with the host's own target; a name the host lacks is skipped.
    if (fs::is_symlink(top, ec)) {
      a.insert(a.end(), {"--symlink", fs::read_symlink(top, ec).string(), top});
    } else if (fs::is_directory(top, ec)) {
      a.insert(a.end(), {"--ro-bind", top, top});
    }
  }
  // Must precede the grants: a tmpfs mounted later would hide a granted folder below /tmp.
  a.insert(a.end(), {"--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp"});
  // Only the /etc files that programs read, never /etc whole (it holds shadow and keys).
  std::vector<char const*> etc = {"/etc/ld.so.cache", "/etc/ld.so.conf",      "/etc/ld.so.conf.d", "/etc/alternatives",
                                  "/etc/localtime",   "/etc/nsswitch.conf",   "/etc/passwd",       "/etc/group",
                                  "/etc/ssl/certs",   "/etc/ca-certificates", "/etc/mime.types",   "/etc/perl"};
  // Files for looking up hosts and services are of use only with a network.
  if (config.network)
    for (char const* f : {"/etc/resolv.conf", "/etc/hosts", "/etc/host.conf", "/etc/gai.conf", "/etc/services"})
      etc.push_back(f);
  // The -try form skips files this host does not have instead of failing.
  for (char const* f : etc) a.insert(a.end(), {"--ro-bind-try", f, f});
  // The granted folders, outer ones first, so that a folder inside another is mounted over it.
  struct Mount {
    std::string path;
    bool writable;
  };
  std::vector<Mount> mounts;
  // Read-only grants go in first, and the stable sort keeps that order at equal depth. A path in
  // both lists is therefore mounted writable last and ends up writable.
  for (std::string const& p : config.readonly) mounts.push_back({p, false});
  for (std::string const& p : config.readwrite) mounts.push_back({p, true});
  // Counts slashes: "/w" is 1 and "/w/a/b" is 3, so a parent sorts before what lies in it.
  auto depth = [](std::string const& p) { return std::count(p.begin(), p.end(), '/'); };
  std::stable_sort(mounts.begin(), mounts.end(),
                   [&](Mount const& x, Mount const& y) { return depth(x.path) < depth(y.path); });
  for (Mount const& m : mounts) {
    // The system folders are there already, read-only.
    bool const system =
        inside(m.path, "/usr") || m.path == "/bin" || m.path == "/lib" || m.path == "/lib64" || m.path == "/sbin";
    // Binding these again would add nothing. read_config lets no writable system folder through,
    // so such a mount is not expected here.
    if (!m.writable && system) continue;
    a.insert(a.end(), {m.writable ? "--bind" : "--ro-bind", m.path, m.path});
  }
  // Folders the mounts made on the way stay read-only.
  a.insert(a.end(), {"--remount-ro", "/", "--chdir", config.cwd, "--", "/bin/sh", "-c", config.command_line});
  return a;
}

// dump() without an indent writes no line breaks, and those inside the message are escaped, so the
// reply stays on one line.
std::string reply_line(std::string const& code, std::string const& message) {
  return Json{{"error", {{"code", code}, {"message", message}}}}.dump();
}

}  // namespace qc::wxc
