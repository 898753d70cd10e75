#pragma once

// The web family's bodies: os.http.request, os.web.search and os.web.fetch, and with them the
// media family's (os.media.transcribe, os.media.youtube) and os.clipboard.read.

#include "core/agent/tools/tool_bodies.h"

namespace qc::agent::tools::web {

void register_web_tools(ToolBodies& bodies);

}  // namespace qc::agent::tools::web
