// A batch of 32 renderer file calls whose answers depend on the order they take effect in: reads before and after
// the grant that allows them, writes and deletes before and after the workspace root is set, cleared and moved,
// and reads of what the call before wrote, copied or deleted. With its tree, planted afresh before each run.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace renderer_fs_test {

// Empties `granted` and `ws` and plants the files the batch starts from.
inline void plant_sequence_tree(std::filesystem::path const& granted, std::filesystem::path const& ws)
{
    for (auto const& folder : {granted, ws}) {
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
    }
    std::ofstream(granted / "digits.txt", std::ios::binary) << "0123456789";
    std::ofstream(ws / "old.txt", std::ios::binary) << "old";
}

// {"cmd", "args"} objects, as kelvo-invoke reads them.
inline std::vector<nlohmann::json> order_sensitive_sequence(std::filesystem::path const& granted_folder,
                                                           std::filesystem::path const& ws_folder)
{
    using nlohmann::json;
    auto const granted = granted_folder.string();
    auto const ws = ws_folder.string();
    auto call = [](char const* command, json args) { return json{{"cmd", command}, {"args", std::move(args)}}; };
    auto path = [](std::string const& at) { return json{{"path", at}}; };
    auto write = [](std::string const& at, std::string const& text) {
        return json{{"path", at}, {"bytes", std::vector<int>(text.begin(), text.end())}};
    };
    auto grant = [](std::string const& at, bool recursive) {
        return json{{"items", json::array({{{"path", at}, {"recursive", recursive}}})}};
    };
    return {
        call("renderer_fs_read_text_file", path(granted + "/digits.txt")),
        call("renderer_fs_allow_paths", grant(granted, true)),
        call("renderer_fs_read_text_file", path(granted + "/digits.txt")),
        call("renderer_fs_write_file", write(ws + "/new.txt", "hi")),
        call("renderer_fs_set_workspace_root", path(ws)),
        call("renderer_fs_write_file", write(ws + "/new.txt", "hi")),
        call("renderer_fs_read_text_file", path(ws + "/new.txt")),
        call("renderer_fs_exists", path(ws + "/new.txt")),
        call("renderer_fs_stat", path(ws + "/new.txt")),
        call("renderer_fs_copy_file", json{{"from", ws + "/new.txt"}, {"to", ws + "/copy.txt"}}),
        call("renderer_fs_read_file", path(ws + "/copy.txt")),
        call("renderer_fs_delete_paths", json{{"paths", {ws + "/new.txt"}}}),
        call("renderer_fs_exists", path(ws + "/new.txt")),
        call("renderer_fs_set_workspace_root", json{{"path", nullptr}}),
        call("renderer_fs_write_file", write(ws + "/after.txt", "late")),
        call("renderer_fs_delete_paths", json{{"paths", {ws + "/copy.txt"}}}),
        call("renderer_fs_read_dir", path(ws)),
        call("renderer_fs_set_workspace_root", path(ws)),
        call("renderer_fs_delete_paths", json{{"paths", {ws + "/copy.txt"}}}),
        call("renderer_fs_read_dir", path(ws)),
        call("renderer_fs_read_text_file", path(ws + "/old.txt")),
        call("renderer_fs_write_file", write(ws + "/old.txt", "new")),
        call("renderer_fs_read_text_file", path(ws + "/old.txt")),
        call("renderer_fs_read_file_range", json{{"path", granted + "/digits.txt"}, {"offset", 2}, {"length", 3}}),
        call("renderer_fs_write_file", write(ws + "/sub/deep.txt", "deep")),
        call("renderer_fs_read_dir", path(ws + "/sub")),
        call("renderer_fs_set_workspace_root", path(granted)),
        call("renderer_fs_write_file", write(granted + "/w.txt", "w")),
        call("renderer_fs_read_text_file", path(granted + "/w.txt")),
        call("renderer_fs_delete_paths", json{{"paths", {granted + "/w.txt", ws + "/old.txt"}}}),
        call("renderer_fs_exists", path(granted + "/w.txt")),
        call("renderer_fs_stat", path(ws + "/old.txt")),
    };
}

} // namespace renderer_fs_test
