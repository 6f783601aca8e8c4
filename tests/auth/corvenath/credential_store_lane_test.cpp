// The key store without a Secret Service, in-process behind the real dispatcher (and under the thread checker):
// saves handed over without waiting take effect in order, and a save first removes the temporary files that
// killed saves left, and nothing else.
#include "auth/corvenath/credential_store.h"
#include "support/answer_value.h"

#include "core/bridge/dispatcher.h"
#include "runtime/runtime.h"
#include "shell/app_handle.h"
#include "support/environment_override.h"
#include "support/temp_dir.h"
#include "support/silent_app.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using test_support::EnvironmentOverride;

class CredentialStoreLane : public ::testing::Test {
protected:
    // Follows from the XDG_DATA_HOME value set below, so the tests look in the folder that the
    // store writes to.
    fs::path data_folder() const { return m_home.path() / "data" / "Kelvo"; }

    // Answers of the calls, in call order, once all have come.
    std::vector<Json> run_at_once(std::vector<std::pair<std::string, Json>> const& calls)
    {
        SharedStates states;
        auto dispatcher = CommandDispatcher::create({auth_corvenath::credential_command_bindings()}, states, m_app);
        EXPECT_TRUE(dispatcher.has_value());
        if (!dispatcher)
            return {};
        std::mutex mutex;
        std::condition_variable changed;
        // One slot for each call, filled by number, so the result is in call order even if the
        // replies come in another order.
        std::vector<std::optional<Json>> answers(calls.size());
        std::size_t answered = 0;
        for (std::size_t number = 0; number < calls.size(); ++number) {
            // The number is captured by value because the loop changes it before the reply comes.
            // The rest is shared by reference, which is why this function has to wait for the
            // replies before its locals go away.
            ReplyChannel reply = [&, number](CommandResult result) {
                std::lock_guard lock(mutex);
                // A failure is kept as an object with an error field, so it cannot be mistaken for
                // the null that a successful save answers.
                answers[number] = result ? Json::parse(answer_text(*result)) : Json{{"error", result.error().value()}};
                ++answered;
                changed.notify_all();
            };
            // The call is handed over without waiting for the answers of the earlier ones, which
            // is what puts the order of the saves to the test.
            EXPECT_TRUE((*dispatcher)->handle_command(
                Invocation{.command = calls[number].first, .payload = calls[number].second, .reply = std::move(reply)}));
        }
        std::unique_lock lock(mutex);
        // The condition is checked under the lock, so replies that came before the wait began are
        // counted and a spurious wake-up does not end it.
        EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return answered == calls.size(); }));
        std::vector<Json> values;
        // A call without a reply still takes its place in the list, so the answers after it keep
        // their positions.
        for (auto& answer : answers)
            values.push_back(answer.value_or(Json("no answer")));
        return values;
    }

    // The members below are built in this order and destroyed in reverse: the folder comes first
    // because the overrides use its path, and the app comes last so that it lives entirely within
    // the changed environment.
    test_support::TempDir m_home{"credential-lane"};
    // The address names a socket inside the fresh folder that nobody creates, so no session bus
    // can be reached through it.
    EnvironmentOverride m_bus{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (m_home.path() / "no-bus").string()};
    EnvironmentOverride m_home_variable{"HOME", m_home.path().string()};
    EnvironmentOverride m_data{"XDG_DATA_HOME", (m_home.path() / "data").string()};
    EnvironmentOverride m_local{"LOCALAPPDATA", std::nullopt};
    EnvironmentOverride m_profile{"USERPROFILE", std::nullopt};
    // Eight blocking threads leave room for several saves to run at the same moment, so the pool
    // by itself does not keep them in order.
    test_support::SilentApp m_app{{.task_threads = 1, .blocking_threads = 8}};
};

// Each round sends ten pairs of saves and then three reads. The reads must see the last save of
// their own round, neither an earlier one nor one from a later round that has already been sent.
TEST_F(CredentialStoreLane, SavesSentTogetherTakeEffectInTheOrderSent)
{
    std::vector<std::pair<std::string, Json>> calls;
    for (int round = 0; round < 5; ++round) {
        for (int save = 0; save < 10; ++save) {
            auto const key = "r" + std::to_string(round) + "-" + std::to_string(save);
            calls.emplace_back("save_api_key_for_env", Json{{"envKey", "qa"}, {"key", key}});
            calls.emplace_back("save_api_key", Json{{"key", key}});
        }
        // Saved as qa and read as QA: the environment's name is matched without regard to case.
        calls.emplace_back("get_api_key_for_env", Json{{"envKey", "QA"}});
        calls.emplace_back("get_api_key", Json::object());
        calls.emplace_back("has_api_key", Json::object());
    }
    auto const answers = run_at_once(calls);
    ASSERT_EQ(answers.size(), calls.size());
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        // A round has 23 calls, 20 saves and 3 reads, so round 2 starts at index 46 and its reads
        // are at 66, 67 and 68.
        auto const first = static_cast<std::size_t>(round) * 23;
        for (std::size_t save = 0; save < 20; ++save)
            EXPECT_EQ(answers[first + save], nullptr);
        // Saves are numbered from 0, so the tenth ends in 9: round 0 must read r0-9 for both keys.
        auto const tenth = "r" + std::to_string(round) + "-9";
        EXPECT_EQ(answers[first + 20], tenth);
        EXPECT_EQ(answers[first + 21], tenth);
        EXPECT_EQ(answers[first + 22], true);
    }
}

TEST_F(CredentialStoreLane, ASaveRemovesTheTemporariesOfKilledSavesAndNothingElse)
{
    // The folder is made by hand because the leftovers have to be there before the first save.
    fs::create_directories(data_folder());
    auto const planted = [&](std::string const& name) { return data_folder() / name; };
    // A leftover of our own is the fixed prefix followed by exactly 16 hexadecimal digits. Its
    // content does not matter: one of these two holds a complete object and the other a broken
    // one.
    std::ofstream(planted(".credentials.json.tmp-0123456789abcdef")) << R"({"api_key": "before the kill"})";
    std::ofstream(planted(".credentials.json.tmp-fedcba9876543210")) << "{";
    // Not ours: another name, a name that only starts like ours, a link and a folder under our pattern.
    std::ofstream(planted(".other.json.tmp-0123456789abcdef")) << "x";
    // 17 characters follow the prefix here, and the last is not a hexadecimal digit.
    std::ofstream(planted(".credentials.json.tmp-0123456789abcdefg")) << "x";
    auto const outside = m_home.path() / "outside.txt";
    std::ofstream(outside) << "kept";
    // The name fits the pattern but the entry is a link. It must stay, and the file it points to
    // must keep its content, which is checked further down.
    fs::create_symlink(outside, planted(".credentials.json.tmp-1111111111111111"));
    fs::create_directories(planted(".credentials.json.tmp-2222222222222222"));

    auto const answers = run_at_once({{"save_api_key", Json{{"key", "after"}}}, {"get_api_key", Json::object()}});
    // The read must give the newly saved key and not the one in the leftover file.
    ASSERT_EQ(answers, (std::vector<Json>{nullptr, "after"}));
    std::vector<std::string> left;
    for (auto const& entry : fs::directory_iterator(data_folder()))
        left.push_back(entry.path().filename().string());
    // A directory is listed in no fixed order, so the names are sorted before they are compared.
    std::ranges::sort(left);
    // Besides the four entries that are not ours, only the saved file and its lock file may be
    // left.
    EXPECT_EQ(left, (std::vector<std::string>{".credentials.json.tmp-0123456789abcdefg",
                                              ".credentials.json.tmp-1111111111111111",
                                              ".credentials.json.tmp-2222222222222222",
                                              ".other.json.tmp-0123456789abcdef", "credentials.json",
                                              "credentials.lock"}));
    std::ifstream kept(outside);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "kept");
    struct stat status {};
    ASSERT_EQ(::stat((data_folder() / "credentials.json").c_str(), &status), 0);
    // The mask includes the set-id and sticky bits, so the mode must be exactly read and write for
    // the owner.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
}

// With nothing saved the clean-up must not create the folders it looks in; once there is a folder
// with a leftover, it removes that leftover.
TEST_F(CredentialStoreLane, TheStartUpCleanUpMakesNoFolderWhereNothingWasSaved)
{
    auth_corvenath::remove_stale_credential_temporaries();
    EXPECT_FALSE(fs::exists(data_folder()));
    EXPECT_FALSE(fs::exists(m_home.path() / ".kelvo-test"));
    fs::create_directories(m_home.path() / ".kelvo-test");
    // This is a second place the clean-up has to cover, directly under the home folder. The ending
    // is again 16 hexadecimal digits, so the name fits the pattern.
    std::ofstream(m_home.path() / ".kelvo-test" / ".credentials.json.tmp-00000000000000aa") << "{}";
    auth_corvenath::remove_stale_credential_temporaries();
    EXPECT_FALSE(fs::exists(m_home.path() / ".kelvo-test" / ".credentials.json.tmp-00000000000000aa"));
}

} // namespace
