// A temporary tree with HOME pointed into it, the renderer file-access state, and a way to call the
// renderer file command bodies the way the dispatcher does: through a CommandContext.
#pragma once

#include "core/bridge/command_context.h"
#include "support/answer_value.h"
#include "core/bridge/shared_states.h"
#include "root_support/commands.h"
#include "root_support/renderer_fs_access.h"
#include "runtime/runtime.h"
#include "shell/app_handle.h"
#include "support/json.h"
#include "support/silent_app.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

namespace renderer_fs_test {

namespace fs = std::filesystem;

class RendererFsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "kelvo-rendererfs-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        // Canonical from the start, so answers can be compared with paths built from it.
        m_root = fs::canonical(pattern);
        home = m_root / "home";
        outside = m_root / "outside";
        fs::create_directories(home);
        fs::create_directories(outside);
        if (char const* previous = std::getenv("HOME"))
            m_previous_home = previous;
        ::setenv("HOME", home.c_str(), 1);
        m_access = std::make_shared<RendererFsAccess>();
        m_states.manage(m_access);
    }

    void TearDown() override
    {
        if (m_previous_home)
            ::setenv("HOME", m_previous_home->c_str(), 1);
        else
            ::unsetenv("HOME");
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }

    RendererFsAccess& access() { return *m_access; }
    SharedStates const& states() const { return m_states; }
    shell::AppHandle& app() { return m_app; }

    // Runs a body as the dispatcher would once the arguments have been checked.
    ValueResult call(std::string_view command, Json payload)
    {
        for (auto const& binding : renderer_fs::command_bindings()) {
            if (binding.name != command)
                continue;
            CommandContext context(command, std::move(payload), m_states, m_app);
            return answer_value(binding.body(context));
        }
        ADD_FAILURE() << "no body bound for " << command;
        return std::unexpected(CommandError::text("unbound"));
    }

    // The error text of a call that must fail.
    std::string error_of(std::string_view command, Json payload)
    {
        auto result = call(command, std::move(payload));
        if (result) {
            ADD_FAILURE() << command << " answered " << result->dump() << " instead of failing";
            return {};
        }
        return result.error().message();
    }

    // The value of a call that must succeed.
    Json value_of(std::string_view command, Json payload)
    {
        auto result = call(command, std::move(payload));
        if (!result) {
            ADD_FAILURE() << command << " failed: " << result.error().value().dump();
            return Json();
        }
        return *result;
    }

    void grant(fs::path const& path, bool recursive)
    {
        auto result = call("renderer_fs_allow_paths",
                           Json{{"items", Json::array({Json{{"path", path.string()}, {"recursive", recursive}}})}});
        ASSERT_TRUE(result) << result.error().value().dump();
    }

    void set_write_root(fs::path const& path)
    {
        auto result = call("renderer_fs_set_workspace_root", Json{{"path", path.string()}});
        ASSERT_TRUE(result) << result.error().value().dump();
    }

    static void write_text(fs::path const& path, std::string const& text)
    {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }

    static std::string read_text(fs::path const& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    fs::path home;    // HOME for the test
    fs::path outside; // a folder outside every built-in data root

private:
    fs::path m_root;
    std::optional<std::string> m_previous_home;
    std::shared_ptr<RendererFsAccess> m_access;
    SharedStates m_states;
    test_support::SilentApp m_app{{.task_threads = 1, .max_task_threads = 4, .blocking_threads = 2}};
};

// Byte contents as the bridge carries them.
inline Json bytes_json(std::string_view text)
{
    Json bytes = Json::array();
    for (unsigned char c : text)
        bytes.push_back(c);
    return bytes;
}

} // namespace renderer_fs_test
