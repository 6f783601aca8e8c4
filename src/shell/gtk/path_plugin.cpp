// The path plugin: lexical path operations and the folders the script API names by number.
#include "shell/gtk/plugin_call.h"

#include "shell/gtk/shell_state.h"
#include "support/str_cat.h"

#include <array>
#include <filesystem>
#include <glib.h>

namespace shell_gtk {

namespace fs = std::filesystem;

// Copying stops at the first element that is not a string, and the size comparison then fails, so
// one wrong element refuses the whole list. ["a", 3, "b"] leaves one text against a size of three.
// An empty array passes as 0 == 0 and gives an empty list; a missing key reads as null and is
// refused.
static std::expected<std::vector<std::string>, std::string> text_list(PluginCall const& call, std::string_view key)
{
    Json const& value = json_argument(call, key);
    std::vector<std::string> texts;
    if (value.is_array()) {
        for (auto const& item : value) {
            if (!item.is_string())
                break;
            texts.push_back(item.get<std::string>());
        }
        if (texts.size() == value.size())
            return texts;
    }
    return std::unexpected(str_cat("invalid args `", key, "` for command `", call.command, "`: expected texts"));
}

// Works on the text alone: symbolic links are not followed and nothing need exist. "a/b/../c/"
// becomes "a/c/" and then "a/c", while "/" keeps its slash through the size check. An empty path
// comes out as ".".
static std::string normal_text(fs::path const& path)
{
    auto normal = path.lexically_normal().string();
    if (normal.size() > 1 && normal.ends_with('/'))
        normal.pop_back();
    return normal.empty() ? std::string(".") : normal;
}

// The script API's numbering of base folders; only the ones this platform has a folder for.
static std::optional<std::string> base_folder(ShellState const& state, std::int64_t directory)
{
    auto const& variables = state.path_variables;
    // A std::string must not be built from a null pointer, so null becomes an empty optional here.
    auto text = [](char const* value) { return value ? std::optional<std::string>(value) : std::nullopt; };
    switch (directory) {
    case 2:
        return text(g_get_user_cache_dir());
    case 3:
        return text(g_get_user_config_dir());
    case 4:
    case 5:
        return text(g_get_user_data_dir());
    case 12:
        return text(g_get_tmp_dir());
    case 13:
        return variables.app_config;
    case 14:
        return variables.app_data;
    case 15:
        return variables.app_local_data;
    case 16:
        return variables.app_cache;
    case 17:
        return variables.app_log;
    case 21:
        return variables.home;
    default:
        return std::nullopt;
    }
}

static CommandResult resolve_directory(PluginCall const& call)
{
    Json const& directory = json_argument(call, "directory");
    if (!directory.is_number_integer())
        return command_failure("invalid args `directory` for command `resolve_directory`: expected a number");
    auto base = base_folder(call.state, directory.get<std::int64_t>());
    if (!base)
        return command_failure(str_cat("unknown path: the base directory ", directory.dump(), " is not available"));
    auto path = optional_text_argument(call, "path");
    // A missing or non-text `path` gives the base folder itself.
    return Json(normal_text(path ? fs::path(*base) / *path : fs::path(*base)));
}

static CommandResult path_command(PluginCall const& call)
{
    std::string_view command = call.command;
    if (command == "join" || command == "resolve") {
        auto parts = text_list(call, "paths");
        if (!parts)
            return command_failure(std::move(parts.error()));
        std::error_code no_folder;
        // The error_code overload does not throw: if the current folder cannot be read, the parts
        // are joined onto an empty path. With no parts at all, `join` gives "." and `resolve` the
        // current folder.
        fs::path joined = command == "resolve" ? fs::current_path(no_folder) : fs::path();
        // An absolute part replaces what was joined before it: "a", "/b", "c" gives "/b/c".
        for (auto const& part : *parts)
            joined /= part;
        return Json(normal_text(joined));
    }
    // Must come before the read of `path` below, which is required there but optional for this
    // command.
    if (command == "resolve_directory")
        return resolve_directory(call);

    auto text = text_argument(call, "path");
    if (!text)
        return command_failure(std::move(text.error()));
    fs::path path(*text);
    if (command == "normalize")
        return Json(normal_text(path));
    if (command == "is_absolute")
        return Json(path.is_absolute());
    if (command == "dirname") {
        // Normalized first because parent_path of "/a/b/" would be "/a/b"; without the slash it is
        // "/a". A bare name such as "b" has no parent and fails.
        fs::path parent = fs::path(normal_text(path)).parent_path();
        if (parent.empty())
            return command_failure("Couldn't get the parent directory");
        return Json(parent.string());
    }
    if (command == "extname") {
        auto extension = fs::path(normal_text(path)).extension().string();
        if (extension.empty())
            return command_failure("Couldn't get the extension of the file");
        // Drops the dot: "a.tar.gz" gives ".gz" and then "gz". A name like ".profile" counts as
        // having no extension.
        return Json(extension.substr(1));
    }
    if (command == "basename") {
        std::string name = fs::path(normal_text(path)).filename().string();
        // The suffix goes only when something remains: "notes.txt" without ".txt" keeps 9 - 4 = 5
        // characters, but a file named ".txt" stays whole.
        if (auto ext = optional_text_argument(call, "ext"); ext && name.size() > ext->size() && name.ends_with(*ext))
            name.resize(name.size() - ext->size());
        return Json(name);
    }
    return command_failure(unsupported_command(call));
}

void handle_path_command(PluginCall&& call)
{
    auto result = path_command(call);
    call.answer(std::move(result));
}

} // namespace shell_gtk
