// The guard for files that the template area reads from the user's folders as attachments: stricter
// than the read rule, because no component of the path, the file included, may be a symbolic link,
// even one that points into a granted folder. Any thread.
#pragma once

#include "core/bridge/shared_states.h"
#include "root_support/renderer_fs_access.h"

#include <expected>
#include <string>
#include <string_view>

namespace renderer_fs {

inline constexpr std::string_view ATTACHMENT_ACCESS_DENIED = "template.package.attachment_access_denied";
inline constexpr std::string_view ATTACHMENT_SYMLINK_FORBIDDEN = "template.package.symlink_forbidden";

// Answers the canonical path, or one of the two error codes above. The path is taken as passed (not
// trimmed) and must be absolute. Refused when the states hold no RendererFsAccess.
[[nodiscard]] std::expected<std::string, std::string> authorize_template_attachment_read(SharedStates const& states,
                                                                                         std::string_view path);
// The same for a command body that already holds the state.
[[nodiscard]] std::expected<std::string, std::string> authorize_template_attachment_read(RendererFsAccess& access,
                                                                                         std::string_view path);

} // namespace renderer_fs
