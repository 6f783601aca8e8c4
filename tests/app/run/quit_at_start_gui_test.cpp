// SIGTERM right after the start of kelvo-invoke --gtk, on the virtual X server.
#include "app/run/quit_at_start_cases.h"

#include <cstdlib>

namespace {

TEST(QuitAtStart, ASigtermRightAfterTheStartEndsTheDesktopRunByItsQuit)
{
    if (!std::getenv("DISPLAY"))
        GTEST_SKIP() << "no X display";
    quit_at_start::run_quit_cases([](std::string const& name) { return name.find("--gtk") != std::string::npos; });
}

} // namespace
