// kelvo-invoke: the headless driver of the real command dispatcher, for tests and scripting.
//   printf '{"cmd":"ping"}\n' | kelvo-invoke   ->   {"id":1,"ok":"pong"}
#include "app/run/headless_driver.h"

#include <iostream>

int main()
{
    std::ios::sync_with_stdio(false);
    return app_run::run_headless(std::cin, std::cout);
}
