// Hashing a readable file: the rule is applied on the asynchronous task, the file is streamed through
// the digest on the blocking pool, so large files hold up no other command.
#include "root_support/renderer_fs_command_bodies.h"

#include "root_support/file_reading.h"
#include "root_support/renderer_fs_guards.h"
#include "runtime/run_blocking.h"
#include "file_system/file_sha256.h"
#include "support/sha256.h"
#include "support/str_cat.h"
#include "support/system_error.h"

#include <exception>

namespace renderer_fs {

// The digest of a canonical path as 64 lower-case hex digits, without any "sha256:" prefix.
static std::expected<std::string, std::string> sha256_renderer_file(std::string const& path)
{
    auto digest = sha256::sha256_file_hex(path);
    if (digest)
        return std::move(*digest);
    auto const& failure = digest.error();
    if (failure.refusal != file_system::ReadRefusal::System || failure.system.call != "read")
        return std::unexpected(str_cat("open file failed: ", describe_read_error(failure)));
    return std::unexpected(str_cat("hash file read failed: ", os_error_text(failure.system.error_number)));
}

CommandResult renderer_fs_sha256_file(CommandContext& context)
{
    auto path = ensure_renderer_read_access(context.state<RendererFsAccess>(), context.get<std::string>("path"),
                                            AllowMissing::No);
    if (!path)
        return command_failure(std::move(path.error()));
    std::expected<std::string, std::string> digest;
    try {
        digest = runtime::run_blocking(context.runtime(), [&path] { return sha256_renderer_file(*path); });
    } catch (std::exception const& failure) {
        return command_failure(str_cat("hash file worker failed: ", std::string_view(failure.what())));
    } catch (...) {
        return command_failure("hash file worker failed: unknown failure");
    }
    if (!digest)
        return command_failure(std::move(digest.error()));
    return Json(std::move(*digest));
}

} // namespace renderer_fs
