// The keyring quit cases with kelvo-invoke headless.
#include "app/run/keyring_quit_cases.h"

namespace {

TEST(KeyringQuitCases, HeadlessQuitDuringAKeyringPromptAnswersTheStopAndWritesNothing)
{
    keyring_quit_cases::run_keyring_quit_cases({}, 1);
}

} // namespace
