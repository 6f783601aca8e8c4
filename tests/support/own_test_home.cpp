// Every test program runs with a HOME of its own. scripts/run-tests gives the whole run one; a test program started
// any other way (a developer's ctest, a program run by hand or under a sanitizer) would still see the developer's
// HOME, and a test that writes below the app home (a log record, the journal of temporaries) would write there.
// So before main, a HOME that is not a test home is replaced by a fresh private folder, removed at exit, and the
// XDG folders follow it as scripts/run-tests lets them.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace {

// scripts/run-tests makes its home with this prefix.
constexpr std::string_view TEST_HOME_PREFIX = "kelvo-test-home.";

class OwnTestHome {
public:
    OwnTestHome()
    {
        char const* home = std::getenv("HOME");
        if (home && std::filesystem::path(home).filename().string().starts_with(TEST_HOME_PREFIX))
            return;
        char const* temporary = std::getenv("TMPDIR");
        std::string pattern = std::string(temporary && *temporary ? temporary : "/tmp") + "/" +
                              std::string(TEST_HOME_PREFIX) + "XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr)
            std::abort(); // no test may run in the real home
        m_home = pattern;
        ::setenv("HOME", m_home.c_str(), 1);
        for (char const* name : {"XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"})
            ::unsetenv(name);
    }
    OwnTestHome(OwnTestHome const&) = delete;
    OwnTestHome& operator=(OwnTestHome const&) = delete;
    ~OwnTestHome()
    {
        if (m_home.empty())
            return;
        std::error_code ignored;
        std::filesystem::remove_all(m_home, ignored);
    }

private:
    std::string m_home;
};

OwnTestHome const own_test_home;

} // namespace
