// The exit cases with kelvo-invoke --gtk on the virtual X server: the desktop's exit path ends every wait too.
#include "app/run/exit_cases.h"

namespace {

TEST(ExitCases, DesktopEndsWithItsInputWhateverWaits)
{
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "no X display";
    exit_cases::run_exit_cases({"--gtk"}, 2);
}

TEST(ExitCases, DesktopQuitEndsWhateverIsInFlight)
{
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "no X display";
    exit_cases::run_quit_cases({"--gtk"});
}

} // namespace
