// What the build does to an HTML page of the interface: it marks each inline style element for a nonce, and
// collects the text of each inline script element for its hash source. Build-time only.
#pragma once

#include <string>
#include <vector>

namespace asset_table {

struct MarkedPage {
    // The page with the style-nonce placeholder as the nonce of every inline style element that had none.
    std::string text;
    // The text of each script element without a src attribute, exactly as stored between its tags.
    std::vector<std::string> inline_scripts;
};

// Understands the tags of a built entry document: comments are skipped; script and style contents are raw text
// up to their end tags.
[[nodiscard]] MarkedPage mark_html_page(std::string const& page);

} // namespace asset_table
