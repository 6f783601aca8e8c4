#include "logging/stderr_line.h"

#include "logging/truncate.h"

#include <algorithm>
#include <cstdio>

namespace logging {

// A control byte would let outside text (an endpoint's reply, a file name) end the line early, rewrite the
// terminal or hide what follows, so each one but the tab goes out as \xNN.
static bool needs_escape(unsigned char byte) { return (byte < 0x20 && byte != '\t') || byte == 0x7F; }

std::string bounded_stderr_line(std::string_view text)
{
    static constexpr char HEX[] = "0123456789abcdef";
    std::string line;
    line.reserve(std::min(text.size(), MAX_STDERR_LINE_BYTES) + TRUNCATION_MARK.size() + 1);
    std::size_t at = 0;
    for (; at < text.size(); ++at) {
        auto const byte = static_cast<unsigned char>(text[at]);
        std::size_t const width = needs_escape(byte) ? 4 : 1;
        if (line.size() + width > MAX_STDERR_LINE_BYTES)
            break;
        if (width == 1) {
            line.push_back(static_cast<char>(byte));
            continue;
        }
        line.append({'\\', 'x', HEX[byte >> 4], HEX[byte & 0xF]});
    }
    if (at < text.size()) {
        // Back to the first byte of the sequence the cut falls in.
        while (at > 0 && !line.empty() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) {
            --at;
            line.pop_back();
        }
        line.append(TRUNCATION_MARK);
    }
    line.push_back('\n');
    return line;
}

void write_stderr_line(std::string_view text)
{
    auto const line = bounded_stderr_line(text);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

} // namespace logging
