/*
 * Routes a file tool call by its exact name to the function that does the work, and turns document
 * files into bounded plain text through a reader passed in from outside. Registration binds the
 * tool names to small closures that all lead back to the same dispatcher. Only the closure for
 * documents carries a reader, so the dispatcher checks for one before it takes that branch.
 * Failures come back as error outcomes.
 */
#include "core/agent/tools/fs/fs_internal.h"

#include "core/agent/tools/tool_args.h"
#include "utils/text.h"

#include <fmt/format.h>

#include <fcntl.h>

namespace qc::agent::tools {

namespace fs = std::filesystem;

namespace {

ToolOutcome fs_read_document(ToolCallPayload const& call, ToolContext& context, DocumentTextReader const& reader) {
  auto path_arg = require_string_arg(call.args, "path");
  if (!path_arg) return error_outcome(std::move(path_arg).error());
  fs::path const path = resolve_tool_path(context.working_folder, *path_arg);
  std::uint64_t const max_chars = get_bounded_count_arg(call.args, "maxChars", 16000, 50000);
  // The type is the extension, ASCII-lower-cased; a leading dot alone is no extension.
  std::string type;
  // The extension keeps its dot, so one character is dropped: "Report.PDF" gives "pdf", and a name
  // without an extension leaves the type empty.
  if (path.has_extension() && utils::is_valid_utf8(path.extension().native()))
    type = utils::ascii_lower(path.extension().native().substr(1));
  if (!utils::is_valid_utf8(path.native())) return error_outcome("Document path is not valid UTF-8");
  // The reader gets the file opened through the roots, by its descriptor's name: whatever is
  // swapped in at the path since the check, it reads the file that was there.
  auto opened = ToolRoots::of_call(context, ToolRoots::Use::Read).open(path, O_RDONLY | O_NONBLOCK);
  if (!opened) return error_outcome(fmt::format("{}: {}", path.string(), opened.error().message));
  // This name works only while `opened` holds the descriptor, so `opened` has to outlive the
  // reader call.
  std::string const held = "/proc/self/fd/" + std::to_string(opened->get());
  auto text = reader(held, type);
  if (!text) {
    // The reader knows the file only by its descriptor name, so that name is replaced with the
    // path before the message is shown.
    std::string message = std::move(text).error();
    for (std::size_t at = message.find(held); at != std::string::npos; at = message.find(held, at))
      message.replace(at, held.size(), path.string());
    return error_outcome(fmt::format("{}: {}", path.string(), message));
  }
  // Counted before the cut, so the caller learns the full length: with a limit of 16000, a text of
  // 20000 code points is reported as truncated and one of exactly 16000 is not.
  std::size_t const original = utils::count_code_points(*text);
  Json details = Json::object();
  details["path"] = path.string();
  details["originalChars"] = original;
  details["truncated"] = original > max_chars;
  return {ToolOutcomeStatus::Ok, truncate_chars(*text, max_chars), std::move(details)};
}

}  // namespace

ToolOutcome run_fs_tool(ToolCallPayload const& call, ToolContext& context, DocumentTextReader const* documents) {
  std::string_view const name = call.tool;
  if (name == "os.fs.read") return fs_read(call, context);
  if (name == "os.fs.read_document") {
    // An empty std::function counts as no reader too, since calling one would throw.
    if (documents == nullptr || !*documents) return error_outcome("No document parser is available");
    return fs_read_document(call, context, *documents);
  }
  if (name == "os.fs.list") return fs_list(call, context);
  if (name == "os.fs.glob") return fs_glob(call, context);
  if (name == "os.fs.grep") return fs_grep(call, context);
  if (name == "os.fs.hash") return fs_hash(call, context);
  if (name == "os.fs.diff") return fs_diff(call, context);
  if (name == "os.fs.write") return fs_write(call, context);
  if (name == "os.fs.mkdir") return fs_mkdir(call, context);
  if (name == "os.fs.edit") return fs_edit(call, context);
  if (name == "os.fs.trash") return fs_trash(call, context);
  if (name == "os.fs.patch") return fs_patch(call, context);
  return error_outcome(fmt::format("Unsupported fs tool: {}", name));
}

void register_fs_tools(ToolBodies& bodies, DocumentTextReader documents) {
  auto const body = [](ToolCallPayload const& call, ToolContext& context) { return run_fs_tool(call, context); };
  // A name listed here also needs its branch in `run_fs_tool`, or its calls end in the
  // "Unsupported fs tool" error.
  for (char const* name : {"os.fs.read", "os.fs.list", "os.fs.glob", "os.fs.grep", "os.fs.hash", "os.fs.diff",
                           "os.fs.write", "os.fs.mkdir", "os.fs.edit", "os.fs.trash", "os.fs.patch"})
    bodies.add(name, body);
  if (documents) {
    bodies.add("os.fs.read_document",
               [reader = std::move(documents)](ToolCallPayload const& call, ToolContext& context) {
                 // The closure owns the reader, so the pointer stays valid for the whole call.
                 return run_fs_tool(call, context, &reader);
               });
  }
}

}  // namespace qc::agent::tools
