/*
 * Matches a pattern in one forward scan, returning to the latest star whenever a later character
 * fails.
 */
#include "core/context/glob_match.h"

namespace app_context {

bool glob_match(std::string_view pattern, std::string_view text)
{
    // Greedy matching with one backtrack point: the latest "*" and where its match started.
    std::size_t p = 0;
    std::size_t t = 0;
    std::size_t star = std::string_view::npos;
    std::size_t star_text = 0;
    while (t < text.size()) {
        // A star is excluded here so that a "*" in the text cannot use it up as an ordinary
        // character.
        if (p < pattern.size() && (pattern[p] == '?' || (pattern[p] != '*' && pattern[p] == text[t]))) {
            ++p;
            ++t;
            continue;
        }
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            star_text = t;
            continue;
        }
        if (star == std::string_view::npos)
            return false;
        // Lets the star take one more character and retries what follows it.
        p = star + 1;
        t = ++star_text;
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

} // namespace app_context
