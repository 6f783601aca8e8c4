// Opening with a chosen handler, and the bodies of the open-path commands for the dispatcher.
#include "platform/open_paths/commands.h"

#include "platform/open_paths/gio_error.h"
#include "platform/open_paths/marked_launch.h"
#include "support/utf8.h"

#include <gio/gio.h>

#include <algorithm>

namespace open_paths {

// Starts the desktop entry with the path as its file: the entry's Exec field codes place it, and GIO hands a
// local file over as a path or URI argument of its own, so no part of it can become an option or a command.
[[nodiscard]] static std::expected<void, std::string> launch_desktop_entry(std::string const& desktop_id,
                                                                         std::string const& path)
{
    GAppInfo* info = nullptr;
    GList* all = g_app_info_get_all();
    for (GList* item = all; item && !info; item = item->next)
        if (char const* id = g_app_info_get_id(G_APP_INFO(item->data)); id && desktop_id == id)
            info = G_APP_INFO(g_object_ref(item->data));
    g_list_free_full(all, g_object_unref);
    if (!info)
        return std::unexpected(std::string("open-with option is no longer available"));
    GFile* file = g_file_new_for_path(path.c_str());
    GList files = { .data = file, .next = nullptr, .prev = nullptr };
    GError* error = nullptr;
    GAppLaunchContext* context = marked_launch_context();
    gboolean const launched = g_app_info_launch(info, &files, context, &error);
    g_object_unref(context);
    g_object_unref(file);
    g_object_unref(info);
    after_marked_launch();
    if (!launched)
        return std::unexpected(take_gio_message(error));
    return {};
}

std::expected<void, std::string> open_path_with(std::string_view path, std::string_view option_id,
                                                RevealOptions const& reveal)
{
    if (option_id == DEFAULT_OPTION_ID)
        return open_external_path_windows(path);
    // A chosen application gets the same absolute, normalised paths the opener takes, never raw text.
    auto normalised = normalize_shell_path(path);
    if (!normalised)
        return std::unexpected(std::move(normalised.error()));

    auto const options = open_with_options_for_path(*normalised);
    auto const chosen = std::find_if(options.begin(), options.end(),
                                     [&](auto const& option) { return option.id == option_id; });
    if (chosen == options.end())
        return std::unexpected(std::string("open-with option is no longer available"));
    if (chosen->kind == "folder" || chosen->id == REVEAL_OPTION_ID)
        return reveal_path(path, reveal); // from the caller's text: normalising twice could change the path
    if (!chosen->id.starts_with(DESKTOP_OPTION_PREFIX))
        return std::unexpected(std::string("unsupported open-with option"));

    auto desktop_id = base64url_decode(std::string_view(chosen->id).substr(DESKTOP_OPTION_PREFIX.size()));
    if (!desktop_id)
        return std::unexpected("invalid open-with option id: " + desktop_id.error());
    if (!utf8::is_valid(*desktop_id))
        return std::unexpected(std::string("invalid open-with option path: the desktop entry id is not UTF-8"));
    return launch_desktop_entry(*desktop_id, *normalised);
}

static CommandResult answer(std::expected<void, std::string> result)
{
    if (!result)
        return command_failure(std::move(result.error()));
    return OrderedJson();
}

static CommandResult open_path_command(CommandContext& context)
{
    return answer(open_external_path_windows(context.get<std::string>("path")));
}

static CommandResult list_open_with_options_command(CommandContext& context)
{
    OrderedJson list = OrderedJson::array();
    for (auto const& option : open_with_options_for_path(context.get<std::string>("path")))
        list.push_back(option.to_json());
    return list;
}

static CommandResult open_path_with_command(CommandContext& context)
{
    return answer(open_path_with(context.get<std::string>("path"), context.get<std::string>("optionId")));
}

// NB: The listing reads the application database and revealing waits for the file manager, so all three run
// on the blocking pool, away from the event loop.
static constexpr CommandBinding OPEN_PATH_BINDINGS[] = {
    { "open_path", open_path_command, RunOn::BlockingPool },
    { "list_open_with_options", list_open_with_options_command, RunOn::BlockingPool },
    { "open_path_with", open_path_with_command, RunOn::BlockingPool },
};

CommandBindings command_bindings() { return OPEN_PATH_BINDINGS; }

} // namespace open_paths
