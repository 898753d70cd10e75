/*
 * Prepares and runs a llama-server process: it writes a small model, puts the program and its
 * libraries in place, starts it on a free loopback port and polls /health until it is ready.
 * start_shipped_engine chains the model, the copy and Engine::start, while install_backend only
 * lays out a folder and starts nothing. An Engine owns its child through m_child, which is set
 * only while there is a process for this object to end; the moves, stop() and the destructor all
 * rest on that. sse_data stands apart and works on text alone.
 */
#include "testing/llama-engine/engine.h"

#include "testing/gguf-writer/tiny_llama.h"
#include "utils/port.h"

#include <httplib.h>

#include <csignal>
#include <system_error>
#include <thread>
#include <utility>

#include <unistd.h>

namespace qc::llama_engine {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path wrapper_path() { return fs::path(QC_LLAMA_ENGINE_DIR) / "llama-server"; }

fs::path shipped_llama_server(fs::path const& binary_dir) {
  return binary_dir / "src" / "main" / "resources" / "llamacpp-backend" / "build" / "bin" / "llama-server";
}

// The error_code overloads make a path that cannot be examined count as missing instead of
// throwing. The files are checked before node is run, so the cheap test comes first and names the
// npm step.
std::optional<std::string> missing_install() {
  fs::path const dir = QC_LLAMA_ENGINE_DIR;
  std::error_code ec;
  if (!fs::exists(dir / "node_modules" / "node-llama-cpp" / "dist" / "index.js", ec) ||
      !fs::is_directory(dir / "node_modules" / "@node-llama-cpp" / "linux-x64", ec))
    return "the llama engine is not installed: run scripts/install-deps.sh (npm ci --omit=optional in " + dir.string() +
           ")";
  auto node = utils::run_capture({"node", "--version"}, 30s);
  if (!node || !node->status.success()) return std::string("node is not on the PATH: run scripts/install-deps.sh");
  return std::nullopt;
}

tl::expected<void, std::string> write_tiny_model(fs::path const& file, std::uint32_t context_length) {
  gguf_writer::TinyLlamaOptions options;
  options.context_length = context_length;
  return gguf_writer::write_file(file.string(), gguf_writer::make_tiny_llama(options));
}

namespace {

// Copies `program` to `target` and links the shared libraries of its folder beside the copy: the
// program finds its engine libraries, and ggml its CPU variants, in the program's own folder.
tl::expected<void, std::string> copy_program(fs::path const& program, fs::path const& target) {
  // The target's folder must exist already, since copy_file does not create it.
  std::error_code ec;
  fs::copy_file(program, target, fs::copy_options::overwrite_existing, ec);
  if (ec) return tl::make_unexpected("copy " + program.string() + " to " + target.string() + ": " + ec.message());
  for (auto const& entry : fs::directory_iterator(program.parent_path(), ec)) {
    // Only names that end in .so pass: libx.so is linked, while libx.so.1 has the extension .1 and
    // is skipped. is_regular_file follows links, so a link to a library counts too.
    if (entry.path().extension() != ".so" || !entry.is_regular_file()) continue;
    fs::path const link = target.parent_path() / entry.path().filename();
    fs::remove(link, ec);
    // The link needs an absolute target, because a relative one would be resolved from the link's
    // own folder and not from the current directory.
    fs::create_symlink(fs::absolute(entry.path()), link, ec);
    if (ec) return tl::make_unexpected("link " + link.string() + ": " + ec.message());
  }
  if (ec) return tl::make_unexpected("list " + program.parent_path().string() + ": " + ec.message());
  return {};
}

}  // namespace

tl::expected<fs::path, std::string> install_backend(fs::path const& backends, std::string const& version,
                                                    std::string const& backend, fs::path const& program) {
  fs::path const folder = backends / version / backend;
  std::error_code ec;
  fs::create_directories(folder / "build" / "bin", ec);
  if (ec) return tl::make_unexpected("mkdir " + folder.string() + ": " + ec.message());
  fs::path const link = folder / "build" / "bin" / "llama-server";
  // Removing the old entry lets a folder be installed again: create_symlink fails on a name that
  // exists, and copy_file would write through an old link into the wrapper it points to.
  fs::remove(link, ec);
  if (program.empty()) {
    fs::create_symlink(wrapper_path(), link, ec);
    if (ec) return tl::make_unexpected("link " + link.string() + ": " + ec.message());
  } else {
    // A copy, not a link: the process's executable is then this folder's, and the model-server
    // reaper of another host (whose resource folder holds the shipped program) leaves it alone.
    if (auto copied = copy_program(program, link); !copied) return tl::make_unexpected(std::move(copied).error());
  }
  return folder;
}

// Every return after the child is stored in `engine` goes through the destructor, so a start that
// times out leaves no server running.
tl::expected<Engine, std::string> Engine::start(EngineOptions o) {
  auto port = utils::pick_free_port();
  if (!port) return tl::make_unexpected("no free port: " + port.error().message);
  utils::SpawnOptions spawn;
  fs::path const program = o.program.empty() ? wrapper_path() : o.program;
  spawn.argv = {program.string(),      "-m", o.model.string(),          "--host", "127.0.0.1", "--port",
                std::to_string(*port), "-c", std::to_string(o.ctx_size)};
  if (o.api_key) {
    spawn.argv.push_back("--api-key");
    spawn.argv.push_back(*o.api_key);
  }
  // The caller's arguments come last, after the model, address, context size and key set here.
  spawn.argv.insert(spawn.argv.end(), o.extra_args.begin(), o.extra_args.end());
  spawn.stdout_mode = utils::Stdio::Null;
  spawn.stderr_mode = o.log.empty() ? utils::Stdio::Null : utils::Stdio::Pipe;
  auto child = utils::spawn_process(spawn);
  if (!child) return tl::make_unexpected("could not start " + program.string() + ": " + child.error().message);

  Engine engine;
  engine.m_port = *port;
  if (!o.log.empty()) {
    // A thread copies standard error into the log, so that the pipe never fills.
    int const fd = child->stderr_pipe().release();
    // The thread owns the descriptor released above and closes it, and it holds its own copy of
    // the log path because `o` is gone once start returns. It is detached and ends when read
    // reports end of file or an error. If the log cannot be opened it goes on reading, so the
    // server still never blocks on a full pipe.
    std::thread([fd, log = o.log] {
      FILE* out = std::fopen(log.c_str(), "ab");
      char buf[4096];
      for (;;) {
        ssize_t const n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        if (out) {
          std::fwrite(buf, 1, static_cast<std::size_t>(n), out);
          // Flushing each chunk keeps the log current for whoever opens it after a failed start.
          std::fflush(out);
        }
      }
      if (out) std::fclose(out);
      ::close(fd);
    }).detach();
  }
  engine.m_child.emplace(std::move(*child));

  httplib::Client client("127.0.0.1", *port);
  client.set_connection_timeout(500ms);
  client.set_read_timeout(5s);
  auto const deadline = std::chrono::steady_clock::now() + o.ready_timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Looking for an early exit in each round reports a bad argument or model at once, not after
    // the whole ready_timeout.
    auto ended = engine.m_child->try_wait();
    if (ended && *ended) {
      engine.m_child.reset();
      return tl::make_unexpected("the engine ended before it was ready (exit " +
                                 ((*ended)->code ? std::to_string(*(*ended)->code) : std::string("by a signal")) + ")" +
                                 (o.log.empty() ? std::string() : "; see " + o.log.string()));
    }
    // A refused connection gives an empty result and any status but 200 means not ready, so both
    // lead to another try 50 ms later. The deadline is tested only between rounds, so a slow last
    // request can overrun it by its own timeouts.
    auto res = client.Get("/health");
    if (res && res->status == 200) return engine;
    std::this_thread::sleep_for(50ms);
  }
  return tl::make_unexpected("the engine did not answer /health in time");
}

// The exchange matters: moving an optional leaves the source engaged, and its destructor would
// then call kill_tree on a moved-from Child.
Engine::Engine(Engine&& other) noexcept : m_port(other.m_port), m_child(std::exchange(other.m_child, std::nullopt)) {}

// The server this object already runs is ended first, or its handle would be overwritten while it
// still ran.
Engine& Engine::operator=(Engine&& other) noexcept {
  if (this != &other) {
    (void)stop();
    m_port = other.m_port;
    m_child = std::exchange(other.m_child, std::nullopt);
  }
  return *this;
}

Engine::~Engine() { (void)stop(); }

std::string Engine::url(std::string const& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }

tl::expected<utils::ExitStatus, std::string> Engine::stop() {
  if (!m_child) return tl::make_unexpected(std::string("not running"));
  auto status = m_child->kill_tree(5s);
  // The handle is dropped even when the kill failed, so a second stop(), or the destructor after a
  // stop(), finds nothing to do.
  m_child.reset();
  if (!status) return tl::make_unexpected(status.error().message);
  return *status;
}

// Blocks are cut at blank lines, and the data lines within one block are joined by a newline:
// "data: a\ndata: b\n\n" gives the single payload "a\nb". A block without data lines still gives
// an empty payload, and a last block without its blank line is kept.
std::vector<std::string> sse_data(std::string const& body) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < body.size()) {
    std::size_t end = body.find("\n\n", at);
    if (end == std::string::npos) end = body.size();
    std::string_view const block(body.data() + at, end - at);
    std::string data;
    std::size_t line_at = 0;
    while (line_at < block.size()) {
      std::size_t line_end = block.find('\n', line_at);
      if (line_end == std::string_view::npos) line_end = block.size();
      std::string_view line = block.substr(line_at, line_end - line_at);
      if (line.starts_with("data:")) {
        line.remove_prefix(5);
        // Only one space after the colon belongs to the framing; further spaces are part of the
        // payload.
        if (line.starts_with(' ')) line.remove_prefix(1);
        if (!data.empty()) data += '\n';
        data += line;
      }
      line_at = line_end + 1;
    }
    if (!block.empty()) out.push_back(std::move(data));
    at = end + 2;
  }
  return out;
}

// `model_context` goes into the model file, whereas the server's -c still comes from
// options.ctx_size.
tl::expected<Engine, std::string> start_shipped_engine(fs::path const& binary_dir, fs::path const& folder,
                                                       EngineOptions options, std::uint32_t model_context) {
  fs::path const server = shipped_llama_server(binary_dir);
  if (!fs::exists(server))
    return tl::make_unexpected("the shipped llama-server is not built: scripts/build.sh builds it (" + server.string() +
                               ")");
  if (auto written = write_tiny_model(folder / "tiny.gguf", model_context); !written)
    return tl::make_unexpected(std::move(written).error());
  // A copy: a host reaps the model servers that run from its own resource folder.
  if (auto copied = copy_program(server, folder / "llama-server"); !copied)
    return tl::make_unexpected(std::move(copied).error());
  options.program = folder / "llama-server";
  options.model = folder / "tiny.gguf";
  options.log = folder / "engine.log";
  return Engine::start(std::move(options));
}

}  // namespace qc::llama_engine
