// SIGTERM right after the start, for the programs that handle it without a display.
#include "app/run/quit_at_start_cases.h"

namespace {

TEST(QuitAtStart, ASigtermRightAfterTheStartEndsEachProgramByItsOwnHandling)
{
    quit_at_start::run_quit_cases([](std::string const& name) { return name.find("--gtk") == std::string::npos; });
}

} // namespace
