// kelvo: the desktop application. Until the window shell is built it serves the command bridge
// headlessly on standard input and output, exactly as kelvo-invoke does.
#include "app/run/headless_driver.h"

#include <iostream>
#include <unistd.h>

int main()
{
    std::ios::sync_with_stdio(false);
    if (isatty(STDIN_FILENO))
        std::cerr << "kelvo: no window shell in this build; type one command per line, e.g. {\"cmd\":\"ping\"}\n";
    return app_run::run_headless(std::cin, std::cout);
}
