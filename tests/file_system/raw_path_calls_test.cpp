// Every path operation goes through the file-system layer (src/file_system/), whose opens never follow a final link
// or wait on a FIFO and whose walks go by descriptor. This walk over src/ finds the raw calls that would bypass it
// (open, openat, fopen, unlink, unlinkat, rename, renameat, remove, rmdir, mkdir, chmod, link, symlink, the
// std::filesystem calls that change the tree, and file streams) and fails on any outside the layer and the short
// list below, where each file says why its calls are sound. Below the app home, work goes through held folders
// (file_system/held_folder.h), so in the files and folders of the second list the layer's own by-path calls that
// follow a link on the way (remove_tree(path), make_directories, create_new(path) ...) are refused too.
// Comments, string literals and preprocessor lines are skipped; member functions of our own that happen to be
// called open or remove are told apart by their qualifier or their arguments.
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace raw_path_calls_test {

namespace fs = std::filesystem;

// Files whose raw calls touch only the program's own private files or fixed system names, with the reason.
std::map<std::string, std::string> const ALLOWED = {
    {"src/root_support/copy_file_command.cpp",
        "creates the copy's target by name in the target's folder held open, without following a link or waiting on a FIFO, then checks it on the descriptor"},
    {"src/root_support/delete_tree.cpp",
        "empties and removes a tree by descriptor (openat without following a link, unlinkat relative to the folder held open)"},
    {"src/auth/corvenath/credential_store.cpp",
        "makes the private (0700) folders of the program's own credentials file"},
    {"src/auth/corvenath/tovrel_api/connector_publication.cpp",
        "removes the export file the program wrote under a name it made, once its reference is spent"},
    {"src/cua_actions/x11/clipboard_paste.cpp",
        "opens /dev/null for a forked helper's standard streams"},
    {"src/gateway/commands/package_file_helpers.h",
        "removes package files the program staged under names it made, after a failure"},
    {"src/gateway/file_selection_broker/publish_ref_registry.cpp",
        "removes a publish file the registry made under a name it made, when its reference ends"},
    {"src/gateway/keeper/main.cpp",
        "reads /proc/PID/stat and opens /dev/null, fixed system names, in the small keeper program that links nothing else"},
    {"src/logging/log_folder_writer.cpp",
        "the program's own log folders (0700), and the current log file opened in the held log folder without waiting or following a link and checked as a regular file"},
    {"src/platform/notifications/desktop_entry.cpp",
        "makes the folder of the program's own notification desktop entry under the user's data home"},
    {"src/platform/private_temp_linux.cpp", "makes the program's private (0700) temporary folders"},
    {"src/platform/proc_stat.cpp", "reads /proc entries of processes, not files anyone names"},
    {"src/platform/process_linux.cpp", "reads /proc entries of processes, not files anyone names"},
    {"src/platform/screenshot_capture/capture_files.cpp",
        "reads and removes the capture files the program wrote in its private temporary folder"},
    {"src/platform/screenshot_capture/capture_store.cpp",
        "removes an abandoned capture's files, which the program wrote in its private temporary folder"},
    {"src/platform/screenshot_capture/finish_capture.cpp",
        "discards a screenshot the program saved, checked to lie in the screenshot folder"},
    {"src/platform/spawn_linux.cpp", "opens /dev/null for a child's standard streams"},
    {"src/platform/x11/window_capture.cpp", "reads /proc entries of processes, not files anyone names"},
    {"src/updates/download_artifact.cpp",
        "removes the program's own partial download files"},
    {"src/updates/download_ranges.cpp",
        "the program's own partial and final installer files: removed after a failure, the part renamed into place"},
    {"src/updates/install_exe_and_restart.cpp",
        "removes the update lock and helper script the program wrote, when the helper cannot start"},
    {"src/updates/install_update.cpp",
        "removes the program's own update lock and failure notice by their fixed names"},
    {"src/updates/installer_file.cpp",
        "opens the program's own installer files by their names in its private cache folder, without following a final link or waiting on a FIFO, and keeps only a regular file"},
    {"src/updates/metadata_locking.cpp",
        "removes the program's own stale update lock and the consumed failure notice by their fixed names"},
};

// The text with comments, string and character literals and preprocessor lines blanked, line breaks kept.
std::string code_only(std::string const& text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    bool line_start = true;
    auto skip_to = [&](std::size_t end) {
        for (; at < end && at < text.size(); ++at)
            out += text[at] == '\n' ? '\n' : ' ';
    };
    while (at < text.size()) {
        char const c = text[at];
        if (line_start && c == '#') {
            std::size_t end = at;
            while (end < text.size() && !(text[end] == '\n' && text[end - 1] != '\\'))
                ++end;
            skip_to(end);
            continue;
        }
        if (c == '\n') {
            line_start = true;
            out += c;
            ++at;
            continue;
        }
        if (!std::isspace(static_cast<unsigned char>(c)))
            line_start = false;
        if (text.compare(at, 2, "//") == 0) {
            skip_to(text.find('\n', at) == std::string::npos ? text.size() : text.find('\n', at));
            continue;
        }
        if (text.compare(at, 2, "/*") == 0) {
            auto const end = text.find("*/", at + 2);
            skip_to(end == std::string::npos ? text.size() : end + 2);
            continue;
        }
        bool const word_before = at > 0 && (std::isalnum(static_cast<unsigned char>(text[at - 1])) || text[at - 1] == '_');
        if (c == 'R' && !word_before && at + 1 < text.size() && text[at + 1] == '"') {
            auto const open = text.find('(', at + 2);
            auto const delimiter = ")" + text.substr(at + 2, open - at - 2) + "\"";
            auto const end = text.find(delimiter, open);
            skip_to(end == std::string::npos ? text.size() : end + delimiter.size());
            continue;
        }
        if (c == '"' || (c == '\'' && !word_before)) {
            std::size_t end = at + 1;
            while (end < text.size() && text[end] != c) {
                if (text[end] == '\\')
                    ++end;
                ++end;
            }
            skip_to(end + 1);
            continue;
        }
        out += c;
        ++at;
    }
    return out;
}

bool is_word(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

struct Hit {
    std::size_t line;
    std::string call;
};

std::set<std::string> const STREAMS = {"ifstream", "ofstream", "fstream"};
std::set<std::string> const OPENS = {"open", "open64"};
std::set<std::string> const C_OPENS = {"fopen", "freopen"};
std::set<std::string> const C_PATH_CALLS = {"unlink", "rename", "remove", "rmdir", "mkdir", "chmod", "link", "symlink"};
// The *at calls: each takes a folder descriptor, so they are raw whatever their arguments.
std::set<std::string> const AT_CALLS = {"openat", "openat2", "unlinkat", "renameat", "renameat2", "linkat", "symlinkat",
    "fchmodat"};
// The layer's calls that take a whole path and follow a link at every component but the last.
std::set<std::string> const LAYER_PATH_CALLS = {"remove_tree", "remove_file", "remove_directory", "rename_replace",
    "rename_no_replace", "make_directories", "make_directories_durable", "make_directory", "make_directory_durable",
    "open_or_create", "create_new", "link_no_replace", "move_file_unflushed", "remove_files_matching"};

// Files and folders whose work lies below the app home and is done through held folders: the layer's by-path calls
// are refused there. Widening the refusal is adding to this list.
std::vector<std::string> const BELOW_APP_HOME = {
    "src/auth/corvenath/tovrel_api/template_archive_staging.cpp",
    "src/platform/owned_entries.cpp",
    "src/root_support/user_temporaries.cpp",
    "src/template_package_broker/building/",
    "src/template_package_broker/connectors/",
    "src/template_package_broker/diagnostics/",
    "src/template_package_broker/execution/",
    // NB: Not held_paths.cpp, which makes the folders of a base outside the app home that its caller chose.
    "src/template_package_broker/foundation/broker_foundation.cpp",
    "src/template_package_broker/foundation/broker_state.cpp",
    "src/template_package_broker/foundation/digest.cpp",
    "src/template_package_broker/foundation/execution_cancel.cpp",
    "src/template_package_broker/foundation/regular_file_reads.cpp",
    "src/template_package_broker/foundation/template_binding.cpp",
    "src/template_package_broker/foundation/work_folders.cpp",
    "src/template_package_broker/foundation/worker_threads.cpp",
    "src/template_package_broker/gateway_link/",
    "src/template_package_broker/import_baseline/",
    "src/template_package_broker/import_commands/",
    "src/template_package_broker/import_transaction/",
    "src/template_package_broker/installed/",
    "src/template_package_broker/legacy_import/",
    "src/template_package_broker/maintenance/",
    "src/template_package_broker/package/",
    "src/template_package_broker/preview/",
    "src/template_package_broker/publishing/",
    "src/template_package_broker/recovery/",
    "src/template_package_broker/skills/",
    "src/template_package_broker/template_write/",
};

bool is_below_app_home(std::string const& file)
{
    return std::ranges::any_of(BELOW_APP_HOME, [&](std::string const& listed) {
        return file == listed || (listed.ends_with('/') && file.starts_with(listed));
    });
}
std::set<std::string> const TREE_CALLS = {"remove", "remove_all", "rename", "copy", "copy_file", "copy_symlink",
    "create_directory", "create_directories", "create_hard_link", "create_symlink", "create_directory_symlink",
    "resize_file"};

enum class Calls {
    Raw,           // system and library calls that bypass the layer
    RawAndByPath,  // and the layer's own by-path calls
};

std::vector<Hit> raw_calls(std::string const& code, Calls calls = Calls::Raw)
{
    std::vector<Hit> hits;
    std::size_t at = 0;
    while (at < code.size()) {
        if (!is_word(code[at]) || (at > 0 && is_word(code[at - 1]))) {
            ++at;
            continue;
        }
        std::size_t end = at;
        while (end < code.size() && is_word(code[end]))
            ++end;
        std::string const name = code.substr(at, end - at);
        // What stands before the name: "::" with the qualifier before it (empty for the global one), or a member
        // access, or nothing.
        std::size_t before = at;
        while (before > 0 && std::isspace(static_cast<unsigned char>(code[before - 1])))
            --before;
        std::string qualifier;
        bool qualified = false;
        bool member = (before > 0 && code[before - 1] == '.') || (before > 1 && code.compare(before - 2, 2, "->") == 0);
        if (before > 1 && code.compare(before - 2, 2, "::") == 0) {
            qualified = true;
            std::size_t q_end = before - 2;
            std::size_t q_start = q_end;
            while (q_start > 0 && is_word(code[q_start - 1]))
                --q_start;
            qualifier = code.substr(q_start, q_end - q_start);
        }
        std::size_t after = end;
        while (after < code.size() && std::isspace(static_cast<unsigned char>(code[after])))
            ++after;
        std::string arguments;
        bool const called = after < code.size() && code[after] == '(';
        if (called) {
            int depth = 0;
            std::size_t close = after;
            for (; close < code.size(); ++close) {
                depth += code[close] == '(' ? 1 : code[close] == ')' ? -1 : 0;
                if (depth == 0)
                    break;
            }
            arguments = code.substr(after, close - after);
        }
        bool const global = qualified && qualifier.empty();
        bool const standard = qualified && qualifier == "std";
        bool const names_a_path = arguments.find("c_str()") != std::string::npos;
        bool hit = false;
        if (member) {
        } else if (STREAMS.contains(name)) {
            hit = !qualified || standard;
        } else if (!called) {
        } else if (OPENS.contains(name)) {
            hit = global || (!qualified && (names_a_path || arguments.find("O_") != std::string::npos));
        } else if (C_OPENS.contains(name)) {
            hit = !qualified || global || standard;
        } else if (qualified && (qualifier == "fs" || qualifier == "filesystem") && TREE_CALLS.contains(name)) {
            hit = true;
        } else if (AT_CALLS.contains(name)) {
            hit = !qualified || global;
        } else if (qualified && qualifier == "file_system" && LAYER_PATH_CALLS.contains(name)) {
            hit = calls == Calls::RawAndByPath;
        } else if (C_PATH_CALLS.contains(name)) {
            hit = global || ((!qualified || standard) && names_a_path);
        }
        if (hit)
            hits.push_back({static_cast<std::size_t>(std::count(code.begin(), code.begin() + static_cast<std::ptrdiff_t>(at), '\n')) + 1,
                            (qualified ? qualifier + "::" : std::string()) + name});
        at = end;
    }
    return hits;
}

TEST(RawPathCalls, TheWalkTellsRawCallsFromOurOwnMembers)
{
    struct Case {
        char const* code;
        std::size_t hits;
    };
    Case const cases[] = {
        {"int fd = ::open(path.c_str(), O_RDONLY);", 1},
        {"int fd = open(target.c_str(), O_RDWR, 0600);", 1},
        {"auto r = zip::Reader::open(source); bool open(bool object); x.open(1); open(m_arguments.start_object());", 0},
        {"::unlink(p.c_str()); std::remove(p.c_str()); fs::remove_all(dir, e); std::filesystem::rename(a, b);", 4},
        {"std::remove(v.begin(), v.end(), 0); void remove(int folder); remove(file.path); s_map.remove(id);", 0},
        {"std::ifstream in(path); FILE* f = fopen(name, \"r\");", 2},
        {"// ::open(path.c_str(), O_RDONLY)\n auto t = \"std::ifstream\"; auto r = R\"x(fs::remove(a))x\";", 0},
        {"#include <fstream>\n", 0},
        {"::openat(fd, name.c_str(), O_RDONLY); unlinkat(fd, n, 0); ::renameat2(a, b, c, d, 0);", 3},
        {"::chmod(path.c_str(), 0600); ::link(a.c_str(), b.c_str()); ::symlink(t.c_str(), l.c_str());", 3},
        {"file_system::link_no_replace(a, b); held.rename(a, held, b, r); folder.remove_file(name);", 0},
    };
    for (auto const& one : cases)
        EXPECT_EQ(raw_calls(code_only(one.code)).size(), one.hits) << one.code;

    // The layer's by-path calls count only where work below the app home must go through held folders.
    auto const by_path = code_only("file_system::remove_tree(p); file_system::make_directories(p, m); "
                                   "file_system::create_new(p, m); file_system::remove_tree_at(fd, n, p);");
    EXPECT_EQ(raw_calls(by_path).size(), 0u);
    EXPECT_EQ(raw_calls(by_path, Calls::RawAndByPath).size(), 3u);
}

// The calls in the sources below `root`/src that the rules refuse, by file (relative to `root`); the files of
// ALLOWED are looked at as well, so that a listed file that no longer needs its place shows.
std::map<std::string, std::vector<Hit>> refused_calls(fs::path const& root)
{
    std::map<std::string, std::vector<Hit>> found;
    for (auto const& entry : fs::recursive_directory_iterator(root / "src")) {
        auto const extension = entry.path().extension();
        if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".h"))
            continue;
        auto const relative = fs::relative(entry.path(), root).generic_string();
        if (relative.starts_with("src/file_system/"))
            continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        auto hits = raw_calls(code_only(text.str()), is_below_app_home(relative) ? Calls::RawAndByPath : Calls::Raw);
        if (!hits.empty())
            found[relative] = std::move(hits);
    }
    return found;
}

TEST(RawPathCalls, OnlyTheFileSystemLayerAndTheListedFilesMakeRawPathCalls)
{
    fs::path const root = KELVO_SOURCE_DIR;
    auto const found = refused_calls(root);
    for (auto const& [file, hits] : found) {
        if (ALLOWED.contains(file) && !is_below_app_home(file))
            continue;
        for (auto const& hit : hits)
            ADD_FAILURE() << file << ":" << hit.line << ": " << hit.call
                          << (is_below_app_home(file) ? " below the app home, outside a held folder" : " outside the file-system layer");
    }
    for (auto const& [file, reason] : ALLOWED)
        EXPECT_TRUE(found.contains(file)) << file << " is listed but makes no raw path call any more";
    for (auto const& listed : BELOW_APP_HOME)
        EXPECT_TRUE(fs::exists(root / listed)) << listed << " is listed below the app home but does not exist";
}

// The walk itself must catch a call planted in a real source: a copy of one converted file, in a scratch tree of
// the test's own, with each kind of refused call added in turn.
TEST(RawPathCalls, ACallPlantedInACopyOfASourceIsFound)
{
    fs::path const source = fs::path(KELVO_SOURCE_DIR) / BELOW_APP_HOME.front();
    test_support::TempDir const planted("raw-path-calls-planted");
    auto const& scratch = planted.path();
    auto const copy = scratch / BELOW_APP_HOME.front();
    fs::create_directories(copy.parent_path());
    std::ifstream in(source, std::ios::binary);
    std::stringstream original;
    original << in.rdbuf();
    ASSERT_FALSE(original.str().empty());
    struct Row {
        char const* planted;
        char const* call;
    };
    for (auto const& row : { Row { "", nullptr }, Row { "int planted() { return ::unlinkat(3, \"x\", 0); }", "::unlinkat" },
             Row { "void planted() { ::chmod(p.c_str(), 0777); }", "::chmod" },
             Row { "void planted() { (void)file_system::remove_tree(p); }", "file_system::remove_tree" } }) {
        SCOPED_TRACE(row.planted);
        std::ofstream(copy, std::ios::binary | std::ios::trunc) << original.str() << "\n" << row.planted << "\n";
        auto const found = refused_calls(scratch);
        if (!row.call) {
            EXPECT_TRUE(found.empty()) << "the copy as it is passes";
            continue;
        }
        ASSERT_EQ(found.size(), 1u);
        auto const& hits = found.begin()->second;
        ASSERT_EQ(hits.size(), 1u);
        EXPECT_EQ(hits.front().call, row.call);
        EXPECT_EQ(hits.front().line, static_cast<std::size_t>(std::ranges::count(original.str(), '\n')) + 2);
    }
}

} // namespace raw_path_calls_test
