#include "app/root_support/commands.h"

#include "app/root_support/renderer_fs_command_bodies.h"

namespace renderer_fs {

// NB: The grant commands stay on the event loop, so a grant is in force for every call the page makes
// after it; they only resolve paths. The file commands read and write whole files and run on the
// blocking pool. The hash command is asynchronous and moves its own work to the blocking pool.
static constexpr CommandBinding BINDINGS[] = {
    {"renderer_fs_allow_paths", renderer_fs_allow_paths},
    {"renderer_fs_set_workspace_root", renderer_fs_set_workspace_root},
    {"renderer_fs_read_file", renderer_fs_read_file, RunOn::BlockingPool},
    {"renderer_fs_read_file_range", renderer_fs_read_file_range, RunOn::BlockingPool},
    {"renderer_fs_sha256_file", renderer_fs_sha256_file},
    {"renderer_fs_read_text_file", renderer_fs_read_text_file, RunOn::BlockingPool},
    {"renderer_fs_exists", renderer_fs_exists, RunOn::BlockingPool},
    {"renderer_fs_read_dir", renderer_fs_read_dir, RunOn::BlockingPool},
    {"renderer_fs_stat", renderer_fs_stat, RunOn::BlockingPool},
    {"renderer_fs_copy_file", renderer_fs_copy_file, RunOn::BlockingPool},
    {"renderer_fs_delete_paths", renderer_fs_delete_paths, RunOn::BlockingPool},
    {"renderer_fs_write_file", renderer_fs_write_file, RunOn::BlockingPool},
};

CommandBindings command_bindings() { return BINDINGS; }

} // namespace renderer_fs
