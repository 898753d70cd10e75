#pragma once

// The file-system family: join_path, mkdir, exists_sync, readdir_sync, read_file_sync,
// read_file_chunk, write_file_sync, rm, mv, create_symlink, file_stat, get_os_home_dir,
// get_env_vars, get_user_home_path, and the backend installation commands decompress and
// normalize_backend_layout.

#include "lib/commands/services.h"
#include "lib/dispatcher.h"

namespace qc::lib {

// `services` must outlive the dispatcher.
void register_filesystem_commands(Dispatcher& dispatcher, CommandServices const& services);

}  // namespace qc::lib
