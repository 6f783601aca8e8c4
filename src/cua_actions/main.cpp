// The desktop-action helper: one request per run. Not built yet.
#include <cstdio>

int main()
{
    std::fputs("actuator: desktop actions are not available in this build\n", stderr);
    return 1;
}
