// The bodies behind renderer_fs::command_bindings(), one small file per group. Private to this folder.
#pragma once

#include "core/bridge/command_binding.h"

#include <cstddef>

namespace renderer_fs {

// Comes to 8388608. The product is computed as int and only then converted to std::size_t, so a
// limit raised to 2048 * 1024 * 1024 would overflow int and need a std::size_t operand.
inline constexpr std::size_t MAX_RANGE_LENGTH = 8 * 1024 * 1024;

CommandResult renderer_fs_allow_paths(CommandContext& context);
CommandResult renderer_fs_set_workspace_root(CommandContext& context);

CommandResult renderer_fs_stat(CommandContext& context);
CommandResult renderer_fs_exists(CommandContext& context);
CommandResult renderer_fs_read_dir(CommandContext& context);
CommandResult renderer_fs_read_file(CommandContext& context);
CommandResult renderer_fs_read_text_file(CommandContext& context);
CommandResult renderer_fs_read_file_range(CommandContext& context);
// Guarded with AllowMissing::No, so a missing path fails before any hashing is queued.
CommandResult renderer_fs_sha256_file(CommandContext& context);

CommandResult renderer_fs_copy_file(CommandContext& context);
CommandResult renderer_fs_write_file(CommandContext& context);
CommandResult renderer_fs_delete_paths(CommandContext& context);

} // namespace renderer_fs
