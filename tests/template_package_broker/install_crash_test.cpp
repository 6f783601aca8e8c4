// A replacement killed before any of its mutating file calls, and then its recovery killed the same way, must
// always end with the whole old tree or the whole new one, never a mix and never a torn journal.
#include "template_package_broker/installed/install_journal.h"

#include "install_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace template_package_broker {

// NB: Found by argument-dependent lookup, so it lives beside the enum; the test names and failure messages read it.
static void PrintTo(Replacing replacing, std::ostream* out)
{
    *out << (replacing == Replacing::Yes ? "Replacing" : "FirstInstall");
}

} // namespace template_package_broker

namespace {

namespace broker = template_package_broker;
using install_fixture::InstallRootTest;
using install_fixture::NEW_TREE;
using install_fixture::OLD_TREE;
using install_fixture::read_tree;
using install_fixture::write_tree;

constexpr int INSTALL_CRASH_EXIT_CODE = 86;

enum class ChildEnd {
    Stopped,  // exited just before the chosen call
    Finished, // did all its work first
    Failed,
};

// Runs `work` in a forked child that ends itself just before its `stop_at`-th mutating file call.
ChildEnd run_in_child_until_step(int stop_at, std::function<bool()> const& work)
{
    pid_t const child = ::fork();
    if (child == 0) {
        int calls = 0;
        file_system::set_write_step_hook([&](file_system::WriteStep, std::filesystem::path const&) {
            if (++calls == stop_at)
                ::_exit(INSTALL_CRASH_EXIT_CODE);
            return true;
        });
        ::_exit(work() ? 0 : 1);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return ChildEnd::Failed;
    if (WEXITSTATUS(status) == INSTALL_CRASH_EXIT_CODE)
        return ChildEnd::Stopped;
    return WEXITSTATUS(status) == 0 ? ChildEnd::Finished : ChildEnd::Failed;
}

class InstallCrashTest : public InstallRootTest, public ::testing::WithParamInterface<broker::Replacing> {
protected:
    [[nodiscard]] bool replacing() const { return GetParam() == broker::Replacing::Yes; }

    void arrange()
    {
        std::filesystem::remove_all(m_root);
        std::filesystem::create_directories(m_root);
        if (replacing())
            write_tree(m_target, OLD_TREE);
        write_tree(partial(), NEW_TREE);
    }

    [[nodiscard]] bool replace() const
    {
        return broker::replace_checked_directory(partial(), m_target, backup(), GetParam(),
                   [](std::filesystem::path const&) -> std::expected<void, std::string> { return {}; })
            .has_value();
    }

    struct KeySteps {
        int journal = 0; // linking the journal into place: stopping at it or before leaves no journal
        int commit = 0;  // moving the new tree in: stopping at it or before keeps the old tree
    };

    // The 1-based numbers of the two mutating calls that change what recovery finds.
    [[nodiscard]] KeySteps key_steps()
    {
        arrange();
        std::vector<std::pair<file_system::WriteStep, std::filesystem::path>> steps;
        file_system::set_write_step_hook([&](file_system::WriteStep step, std::filesystem::path const& path) {
            steps.emplace_back(step, path);
            return true;
        });
        EXPECT_TRUE(replace());
        file_system::set_write_step_hook({});
        KeySteps found;
        for (std::size_t at = 0; at < steps.size(); ++at) {
            if (steps[at].first == file_system::WriteStep::Link && steps[at].second == journal())
                found.journal = static_cast<int>(at) + 1;
            if (steps[at].first == file_system::WriteStep::Rename && steps[at].second == m_target)
                found.commit = static_cast<int>(at) + 1;
        }
        return found;
    }

    [[nodiscard]] std::string recovery_state_signature() const
    {
        std::string signature;
        for (auto const& [path, mark] : { std::pair { journal(), 'j' },
                 std::pair { m_root / ".alpha.install-journal.json.tmp", 't' }, std::pair { m_target, 'T' },
                 std::pair { backup(), 'B' }, std::pair { partial(), 'P' } })
            signature += std::filesystem::exists(path) ? mark : '-';
        return signature;
    }

    // Before the journal existed the staged tree is still the caller's, untouched; after it recovery removed it.
    void expect_whole_tree(bool journaled, bool new_tree_landed)
    {
        EXPECT_FALSE(std::filesystem::exists(journal()));
        EXPECT_FALSE(std::filesystem::exists(m_root / ".alpha.install-journal.json.tmp"));
        EXPECT_EQ(read_tree(partial()), journaled ? install_fixture::Tree {} : NEW_TREE);
        EXPECT_EQ(std::filesystem::exists(partial()), !journaled);
        if (new_tree_landed) {
            EXPECT_EQ(read_tree(m_target), NEW_TREE);
            EXPECT_EQ(read_tree(backup()), replacing() ? OLD_TREE : install_fixture::Tree {});
            EXPECT_EQ(std::filesystem::exists(backup()), replacing());
            return;
        }
        EXPECT_FALSE(std::filesystem::exists(backup()));
        EXPECT_EQ(std::filesystem::exists(m_target), replacing());
        if (replacing()) {
            EXPECT_EQ(read_tree(m_target), OLD_TREE);
        }
    }
};

TEST_P(InstallCrashTest, EveryInterruptionRecoversToTheOldOrTheNewTree)
{
    auto const key = key_steps();
    ASSERT_GT(key.journal, 0);
    ASSERT_GT(key.commit, key.journal);
    int stops = 0;
    std::set<std::string> interrupted_states;
    for (int replace_stop = 1;; ++replace_stop) {
        SCOPED_TRACE("replacement stopped before call " + std::to_string(replace_stop));
        arrange();
        auto const replaced = run_in_child_until_step(replace_stop, [&] { return replace(); });
        ASSERT_NE(replaced, ChildEnd::Failed);
        if (replaced == ChildEnd::Finished) {
            expect_whole_tree(true, true);
            break;
        }
        ++stops;
        auto const crashed = m_dir.path() / "crashed";
        std::filesystem::remove_all(crashed);
        std::filesystem::copy(m_root, crashed, std::filesystem::copy_options::recursive);
        // Recovery is interrupted at every call once for each kind of state a replacement leaves (which of the
        // journal, its temporary file, the template, the backup and the partial exist); without a journal or its
        // temporary file it has nothing to interrupt.
        std::string const state = recovery_state_signature();
        bool const recovery_mutates
            = (state[0] == 'j' || state[1] == 't') && interrupted_states.insert(state).second;
        for (int recovery_stop = recovery_mutates ? 1 : 0;; ++recovery_stop) {
            SCOPED_TRACE("recovery stopped before call " + std::to_string(recovery_stop));
            std::filesystem::remove_all(m_root);
            std::filesystem::copy(crashed, m_root, std::filesystem::copy_options::recursive);
            auto const recovered = run_in_child_until_step(
                recovery_stop, [&] { return broker::recover_install_transaction(m_target).has_value(); });
            ASSERT_NE(recovered, ChildEnd::Failed);
            ASSERT_TRUE(broker::recover_install_transaction(m_target));
            expect_whole_tree(replace_stop > key.journal, replace_stop > key.commit);
            if (recovered == ChildEnd::Finished || !recovery_mutates || ::testing::Test::HasFailure())
                break;
        }
        if (::testing::Test::HasFailure())
            break;
    }
    EXPECT_GT(stops, key.commit);
}

INSTANTIATE_TEST_SUITE_P(ReplacingAndFirstInstall, InstallCrashTest,
    ::testing::Values(broker::Replacing::Yes, broker::Replacing::No), ::testing::PrintToStringParamName());

} // namespace
