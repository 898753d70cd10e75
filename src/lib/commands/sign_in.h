#pragma once

// The ChatGPT subscription commands: chatgpt_status, chatgpt_login, chatgpt_cancel_login,
// chatgpt_logout and chatgpt_models.

#include "lib/dispatcher.h"

namespace qc::lib {

void register_sign_in_commands(Dispatcher& dispatcher);

}  // namespace qc::lib
