// The keyring quit cases with kelvo-invoke --gtk on the virtual X server. KEYRING_QUIT_RUNS sets how many runs
// each row gets (default 2), for a longer series by hand.
#include "app/run/keyring_quit_cases.h"

#include <cstdlib>

namespace {

TEST(KeyringQuitCases, DesktopQuitDuringAKeyringPromptAnswersTheStopAndWritesNothing)
{
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "no X display";
    char const* runs = std::getenv("KEYRING_QUIT_RUNS");
    keyring_quit_cases::run_keyring_quit_cases({"--gtk"}, runs ? std::max(1, std::atoi(runs)) : 2);
}

} // namespace
