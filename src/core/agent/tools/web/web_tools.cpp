#include "core/agent/tools/web/web_tools.h"

#include "core/agent/tools/desktop/desktop_tools.h"
#include "core/agent/tools/media/media_tools.h"
#include "core/agent/tools/web/http_tool.h"
#include "core/agent/tools/web/web_fetch.h"
#include "core/agent/tools/web/web_search.h"
#include "platform/known_folders/environment.h"

namespace qc::agent::tools::web {

void register_web_tools(ToolBodies& bodies) {
  // The media tools and the clipboard read (the desktop tools that need nothing of the turn) come
  // with this family, so that the dispatcher's list keeps one line for the three.
  media::register_media_tools(bodies);
  desktop::register_clipboard_read(bodies);
  bodies.add("os.http.request", [](ToolCallPayload const& call, ToolContext& context) {
    return run_http_request_tool(call.args, context.cancel);
  });
  bodies.add("os.web.search", [](ToolCallPayload const& call, ToolContext& context) {
    platform::Environment const& environment =
        context.environment != nullptr ? *context.environment : platform::process_environment();
    return run_web_search_tool(
        call.args, [&](std::string_view name) { return environment.get(name); }, context.cancel);
  });
  bodies.add("os.web.fetch", [](ToolCallPayload const& call, ToolContext& context) {
    return run_web_fetch_tool(call.args, context.working_folder, context.cancel);
  });
}

}  // namespace qc::agent::tools::web
