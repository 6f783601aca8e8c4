// A key saved to the fallback file by a process that dies before any one of the save's file calls: whatever the
// crash leaves (the folder, a temporary sibling, the file) holds the key only where the finished file may, in a
// file only the user can read inside folders only the user can enter.
#include "auth/corvenath/credential_store.h"
#include "security/leak_corpus.h"
#include "support/write_step_crash.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>

using leak_corpus::Corpus;
using leak_corpus::MarkerKind;

namespace {

namespace fs = std::filesystem;

// Sets a variable for one test and puts the old value back.
class CrashLeakEnv {
public:
    CrashLeakEnv(char const* name, char const* value)
        : m_name(name)
    {
        if (char const* old = std::getenv(name))
            m_old = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~CrashLeakEnv()
    {
        if (m_old)
            ::setenv(m_name, m_old->c_str(), 1);
        else
            ::unsetenv(m_name);
    }
    CrashLeakEnv(CrashLeakEnv const&) = delete;
    CrashLeakEnv& operator=(CrashLeakEnv const&) = delete;

private:
    char const* m_name;
    std::optional<std::string> m_old;
};

// The mode bits others hold on `path`, and on each folder from it up to (not including) `root`.
std::string crash_leftover_openness(fs::path const& root, fs::path path)
{
    std::string open;
    for (; path != root && path.has_relative_path(); path = path.parent_path()) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0)
            return path.string() + " is gone";
        if ((info.st_mode & 077) != 0)
            open += path.string() + " has mode " + std::to_string(info.st_mode & 0777) + "; ";
    }
    return open;
}

TEST(CredentialCrashLeaks, AnInterruptedSaveLeavesTheKeyOnlyInPrivateFiles)
{
    Corpus corpus;
    // Longer than the Secret Service takes, so the key goes to the file at once.
    auto const key = corpus.plant(MarkerKind::ApiKey).value + std::string(auth_corvenath::MAX_SECRET_BYTES, 'k');
    gateway_test::TempDir scratch("leak-credential-crash");
    CrashLeakEnv const bus("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (scratch.path() / "no-bus").string()).c_str());
    CrashLeakEnv const local("LOCALAPPDATA", nullptr);
    CrashLeakEnv const profile("USERPROFILE", nullptr);

    auto const save_into = [&](fs::path const& home) {
        fs::create_directories(home);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        return auth_corvenath::keychain_set("api_key", key).has_value();
    };
    CrashLeakEnv const home_back("HOME", nullptr);
    CrashLeakEnv const data_back("XDG_DATA_HOME", nullptr);
    // NB: Counted in a child too: the Secret Service client starts threads that a later fork would not carry.
    pid_t const counter = ::fork();
    if (counter == 0) {
        auto const steps = test_support::record_write_steps([&] { (void)save_into(scratch.path() / "whole"); });
        ::_exit(static_cast<int>(std::min<std::size_t>(steps.size(), 80)));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(counter, &status, 0), counter);
    ASSERT_TRUE(WIFEXITED(status));
    int const steps = WEXITSTATUS(status);
    ASSERT_GE(steps, 3) << "the save makes its folder, a temporary and the file";

    for (int stop = 1; stop <= steps; ++stop) {
        auto const home = scratch.path() / ("stop-" + std::to_string(stop));
        EXPECT_EQ(test_support::run_until_write_step(stop, [&] { return save_into(home); }), test_support::CrashChildEnd::Stopped)
            << "stop " << stop;
        corpus.scan_tree(home, "stop " + std::to_string(stop));
    }
    corpus.scan_tree(scratch.path() / "whole", "whole");
    auto const& findings = corpus.findings();
    EXPECT_TRUE(std::ranges::any_of(findings, [](auto const& finding) { return finding.place.find(".tmp-") != std::string::npos; }))
        << "a crash before the rename leaves the filled temporary, which the scan must have seen";
    EXPECT_TRUE(std::ranges::any_of(findings, [](auto const& finding) { return finding.place.starts_with("whole/"); }))
        << "the key reached the finished file";
    for (auto const& finding : corpus.findings()) {
        auto const label_end = finding.place.find('/');
        auto const home = finding.place.starts_with("whole") ? scratch.path() / "whole"
                                                             : scratch.path() / ("stop-" + finding.place.substr(5, label_end - 5));
        auto const file = home / finding.place.substr(label_end + 1);
        EXPECT_TRUE(std::regex_search(finding.place, std::regex("/data/Kelvo/(\\.credentials\\.json\\.tmp-[0-9a-f]{16}|credentials\\.json)$")))
            << finding.place;
        EXPECT_EQ(crash_leftover_openness(home / "data", file), "") << finding.place;
    }
}

} // namespace
