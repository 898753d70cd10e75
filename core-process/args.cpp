/*
 * Turns the argument list into one typed command or a one-line error text. The first word picks
 * the command; the daemon's flags go to a parser of their own that walks flag and value pairs,
 * while the other commands are checked by argument count. Parsing stops at the first error, so the
 * caller gets a complete command or a reason, not a half-filled result. No state is kept between
 * calls.
 */
#include "core-process/args.h"

#include <fmt/format.h>

#include <charconv>

namespace qc::core_process {
namespace {

// The value is read into a type wider than 16 bits so that 70000 parses and is then refused by the
// range check; a plain cast would turn it into 4464. The test of ptr against end refuses trailing
// text: "12a" stops at the a.
tl::expected<std::uint16_t, std::string> parse_port(std::string_view text) {
  unsigned value = 0;
  auto const* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end || value > 65535)
    return tl::make_unexpected(fmt::format("--control-port needs a port number from 0 to 65535, not \"{}\"", text));
  return static_cast<std::uint16_t>(value);
}

// Flags may come in any order, and a repeated flag keeps its last value.
tl::expected<Command, std::string> parse_daemon(std::span<std::string const> args) {
  DaemonOptions out;
  bool have_data_folder = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view const flag = args[i];
    // Moves i onto the value, so the loop's own ++i lands on the next flag. The value is taken as
    // it stands, even if it looks like a flag.
    auto value = [&]() -> tl::expected<std::string, std::string> {
      if (i + 1 >= args.size()) return tl::make_unexpected(fmt::format("{} needs a value", flag));
      return args[++i];
    };
    if (flag == "--data-folder") {
      auto v = value();
      if (!v) return tl::make_unexpected(v.error());
      if (v->empty()) return tl::make_unexpected(std::string("--data-folder must not be empty"));
      // A relative folder is tied to the working directory at this moment. Normalizing works on
      // the text alone: "/d/../e" becomes "/e" without asking the disk.
      out.data_folder = std::filesystem::absolute(*v).lexically_normal();
      have_data_folder = true;
    } else if (flag == "--control-port") {
      auto v = value();
      if (!v) return tl::make_unexpected(v.error());
      auto port = parse_port(*v);
      if (!port) return tl::make_unexpected(port.error());
      out.control_port = *port;
    } else if (flag == "--resources-dir") {
      auto v = value();
      if (!v) return tl::make_unexpected(v.error());
      out.resources_dir = *v;
    } else if (flag == "--cloudflared-bin") {
      auto v = value();
      if (!v) return tl::make_unexpected(v.error());
      out.cloudflared_bin = std::filesystem::path(*v);
    } else if (flag == "--telemetry") {
      auto v = value();
      if (!v) return tl::make_unexpected(v.error());
      if (*v == "on")
        out.telemetry = Telemetry::On;
      else if (*v == "off")
        out.telemetry = Telemetry::Off;
      else
        return tl::make_unexpected(fmt::format("--telemetry takes on or off, not \"{}\"", *v));
    } else {
      return tl::make_unexpected(fmt::format("unknown argument \"{}\"", flag));
    }
  }
  if (!have_data_folder) return tl::make_unexpected(std::string("daemon needs --data-folder"));
  return Command{std::move(out)};
}

}  // namespace

tl::expected<Command, std::string> parse_command_line(std::span<std::string const> args) {
  if (args.empty()) return tl::make_unexpected(std::string("missing command"));
  std::string_view const command = args[0];
  if (command == "--version" || command == "version") {
    if (args.size() != 1) return tl::make_unexpected(std::string("--version takes no arguments"));
    return Command{VersionRequest{}};
  }
  if (command == "daemon") return parse_daemon(args.subspan(1));
  if (command == "host-step") {
    // The count includes the command word: host-step, exec and the file.
    if (args.size() != 3 || args[1] != "exec")
      return tl::make_unexpected(std::string("usage: host-step exec <request file>"));
    if (args[2].empty()) return tl::make_unexpected(std::string("host-step exec needs a request file"));
    return Command{HostStepOptions{std::filesystem::path(args[2])}};
  }
  return tl::make_unexpected(fmt::format("unknown command \"{}\"", command));
}

std::string usage_text(std::string_view program) {
  return fmt::format(
      "usage: {0} daemon --data-folder <folder> [--control-port <port>] [--resources-dir <folder>]\n"
      "           [--cloudflared-bin <path>] [--telemetry on|off]\n"
      "       {0} host-step exec <request file>\n"
      "       {0} --version\n",
      program);
}

}  // namespace qc::core_process
