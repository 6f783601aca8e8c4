#include "file_system/file_system.h"

#include <charconv>
#include <fstream>
#include <string>
#include <string_view>

namespace file_system {

// The "Umask:" line of /proc/self/status (octal, Linux 4.7 and later); the usual 022 when none reads.
static mode_t read_process_umask()
{
    constexpr mode_t USUAL_UMASK = 022;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        std::string_view text(line);
        if (!text.starts_with("Umask:"))
            continue;
        text.remove_prefix(6);
        while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
            text.remove_prefix(1);
        unsigned mask = 0;
        auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), mask, 8);
        if (error != std::errc() || end != text.data() + text.size() || mask > 0777)
            return USUAL_UMASK;
        return static_cast<mode_t>(mask);
    }
    return USUAL_UMASK;
}

mode_t user_file_mode()
{
    // NB: The program never changes its umask, so the first read holds for the whole run.
    static mode_t const mode = 0666 & ~read_process_umask();
    return mode;
}

} // namespace file_system
