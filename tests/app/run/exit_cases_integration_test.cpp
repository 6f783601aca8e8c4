// The exit cases with kelvo-invoke headless: every wait ends when the input does.
#include "app/run/exit_cases.h"

namespace {

TEST(ExitCases, HeadlessEndsWithItsInputWhateverWaits) { exit_cases::run_exit_cases({}, 2); }

TEST(ExitCases, HeadlessQuitEndsWhateverIsInFlight) { exit_cases::run_quit_cases({}); }

} // namespace
