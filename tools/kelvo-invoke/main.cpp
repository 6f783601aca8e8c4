// kelvo-invoke: the headless driver of the real command dispatcher, for tests and scripting.
//   printf '{"cmd":"ping"}\n' | kelvo-invoke   ->   {"id":1,"ok":"pong"}
// With --gtk the same lines drive the desktop application in its window shell (needs $DISPLAY).
#include "app/run/headless_driver.h"
#include "gtk_driver.h"

#include <iostream>
#include <string_view>

int main(int argc, char** argv)
{
    std::ios::sync_with_stdio(false);
    if (argc == 2 && std::string_view(argv[1]) == "--gtk")
        return kelvo_invoke::run_gtk(std::cin, std::cout);
    if (argc > 1) {
        std::cerr << "usage: kelvo-invoke [--gtk] < requests\n";
        return 2;
    }
    return app_run::run_headless(std::cin, std::cout);
}
