#pragma once

// The front end's local HTTP proxy: stream_local_http, get_local_http, post_local_http and
// cancel_local_stream.

#include "lib/dispatcher.h"

namespace qc::lib {

void register_local_http_commands(Dispatcher& dispatcher);

}  // namespace qc::lib
