#include "logging/stderr_line.h"

#include "logging/truncate.h"

#include <cstdio>

namespace logging {

std::string bounded_stderr_line(std::string_view text)
{
    if (text.size() <= MAX_STDERR_LINE_BYTES)
        return std::string(text) + "\n";
    auto cut = MAX_STDERR_LINE_BYTES;
    // Back to the first byte of the sequence the cut falls in.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    std::string line(text.substr(0, cut));
    line.append(TRUNCATION_MARK);
    line.push_back('\n');
    return line;
}

void write_stderr_line(std::string_view text)
{
    auto const line = bounded_stderr_line(text);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

} // namespace logging
