// Deleting files and folders under the write rule, one outcome per requested path. The final
// component is never resolved: a link is judged by where it lies and deleted as the link.
#include "root_support/renderer_fs_command_bodies.h"

#include "root_support/delete_tree.h"
#include "root_support/renderer_fs_guards.h"
#include "root_support/renderer_fs_records.h"
#include "support/str_cat.h"
#include "support/system_error.h"
#include "support/unicode_trim.h"

namespace renderer_fs {

// Deletes one path exactly as sent (not trimmed); the error is the outcome's text.
static std::expected<void, std::string> delete_one(RendererFsAccess& access, std::string const& sent)
{
    if (string_utils::trim_white_space(sent).empty())
        return std::unexpected(std::string("path is required"));
    auto split = split_final_name(sent);
    if (!split)
        return std::unexpected(std::string("path is required"));
    auto parent = canonicalize(split->parent);
    if (!parent)
        return std::unexpected(str_cat("resolve path parent failed: ", os_error_text(parent.error())));
    auto allowed = check_renderer_write_rule(access, join_path(*parent, split->name));
    if (!allowed)
        return allowed;
    auto deleted = delete_entry(*parent, split->name);
    if (!deleted)
        return std::unexpected(str_cat("delete failed for ", sent, ": ", os_error_text(deleted.error())));
    return {};
}

CommandResult renderer_fs_delete_paths(CommandContext& context)
{
    auto& access = context.state<RendererFsAccess>();
    OrderedJson outcomes = OrderedJson::array();
    for (auto const& path : context.get<std::vector<std::string>>("paths")) {
        auto deleted = delete_one(access, path);
        RendererFsDeleteOutcome outcome{.path = path, .ok = deleted.has_value(), .error = std::nullopt};
        if (!deleted)
            outcome.error = std::move(deleted.error());
        outcomes.push_back(to_ordered_json(outcome));
    }
    return outcomes;
}

} // namespace renderer_fs
