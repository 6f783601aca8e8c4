#include "root_support/commands.h"

#include "root_support/renderer_fs_command_bodies.h"

namespace renderer_fs {

// NB: Every synchronous file command, the grants among them, runs in the renderer-files lane: one at a time, in
// the order the page sent them, so a grant is in force for every call after it and a revoke for none, and no
// read overtakes the write before it, while the event loop never waits for the disk. The hash command is
// asynchronous and moves its own work to the blocking pool; it starts from the lane, after the grants before it.
static constexpr RunOn LANE = RunOn::BlockingPool;
static constexpr CommandLane FILES = CommandLane::RendererFiles;
static constexpr CommandBinding BINDINGS[] = {
    {"renderer_fs_allow_paths", renderer_fs_allow_paths, LANE, FILES},
    {"renderer_fs_set_workspace_root", renderer_fs_set_workspace_root, LANE, FILES},
    {"renderer_fs_read_file", renderer_fs_read_file, LANE, FILES},
    {"renderer_fs_read_file_range", renderer_fs_read_file_range, LANE, FILES},
    {"renderer_fs_sha256_file", renderer_fs_sha256_file, RunOn::Caller, FILES},
    {"renderer_fs_read_text_file", renderer_fs_read_text_file, LANE, FILES},
    {"renderer_fs_exists", renderer_fs_exists, LANE, FILES},
    {"renderer_fs_read_dir", renderer_fs_read_dir, LANE, FILES},
    {"renderer_fs_stat", renderer_fs_stat, LANE, FILES},
    {"renderer_fs_copy_file", renderer_fs_copy_file, LANE, FILES},
    {"renderer_fs_delete_paths", renderer_fs_delete_paths, LANE, FILES},
    {"renderer_fs_write_file", renderer_fs_write_file, LANE, FILES},
};

CommandBindings command_bindings() { return BINDINGS; }

} // namespace renderer_fs
