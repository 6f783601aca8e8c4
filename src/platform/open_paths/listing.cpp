// The open-with choices of a file: the desktop entries that GIO finds for the type its name suggests.
#include "platform/open_paths/commands.h"

#include "platform/open_paths/gio_error.h"
#include "support/ascii.h"
#include "support/unicode_trim.h"

#include <gio/gio.h>

#include <algorithm>

namespace open_paths {

OrderedJson OpenWithOption::to_json() const
{
    OrderedJson json = OrderedJson::object();
    json["id"] = id;
    json["label"] = label;
    json["kind"] = kind;
    json["isDefault"] = is_default;
    return json;
}

OpenWithOption reveal_option()
{
    return { .id = std::string(REVEAL_OPTION_ID), .label = "Open in folder", .kind = "folder", .is_default = false };
}

void push_open_with_option(std::vector<OpenWithOption>& list, OpenWithOption option)
{
    if (string_utils::trim_white_space(option.id).empty())
        return;
    for (auto const& listed : list) {
        if (listed.id == option.id)
            return;
        if (option.kind == "application" && listed.kind == "application"
            && ascii::equals_ignoring_case(listed.label, option.label))
            return;
    }
    list.push_back(std::move(option));
}

// The type the final name suggests, from the MIME database's name patterns only: the file's bytes are never read,
// so a listing costs no disk access to the file and works for files not yet on disk.
static std::optional<std::string> content_type_of_name(std::string_view path)
{
    auto const slash = path.rfind('/');
    std::string const name(slash == std::string_view::npos ? path : path.substr(slash + 1));
    auto const dot = name.rfind('.');
    if (dot == std::string::npos || dot + 1 == name.size())
        return std::nullopt;
    gboolean uncertain = FALSE;
    gchar* type = g_content_type_guess(name.c_str(), nullptr, 0, &uncertain);
    std::optional<std::string> found;
    if (type && !uncertain)
        found = type;
    g_free(type);
    return found;
}

static OpenWithOption desktop_option(GAppInfo* info, bool is_default)
{
    char const* id = g_app_info_get_id(info);
    std::string const desktop_id = id ? id : "";
    char const* display = g_app_info_get_display_name(info);
    std::string label(string_utils::trim_white_space(display ? display : ""));
    if (label.empty()) {
        label = desktop_id;
        if (label.ends_with(".desktop"))
            label.resize(label.size() - std::string_view(".desktop").size());
    }
    // An entry without an id cannot be started again by id; the adding rule drops its blank id.
    std::string option_id;
    if (!desktop_id.empty())
        option_id = std::string(DESKTOP_OPTION_PREFIX) + base64url_encode(desktop_id);
    return { .id = std::move(option_id),
             .label = std::move(label),
             .kind = "application",
             .is_default = is_default };
}

static void push_all(std::vector<OpenWithOption>& list, GList* infos)
{
    for (GList* item = infos; item; item = item->next)
        push_open_with_option(list, desktop_option(G_APP_INFO(item->data), false));
    g_list_free_full(infos, g_object_unref);
}

std::vector<OpenWithOption> open_with_options_for_path(std::string_view path)
{
    std::vector<OpenWithOption> options;
    if (auto type = content_type_of_name(path)) {
        if (GAppInfo* preferred = g_app_info_get_default_for_type(type->c_str(), FALSE)) {
            push_open_with_option(options, desktop_option(preferred, true));
            g_object_unref(preferred);
        }
        push_all(options, g_app_info_get_recommended_for_type(type->c_str()));
        push_all(options, g_app_info_get_all_for_type(type->c_str()));
    }
    push_open_with_option(options, reveal_option());
    return options;
}

} // namespace open_paths
