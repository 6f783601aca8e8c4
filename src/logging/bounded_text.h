// A logged text after trimming and truncation, without a copy when the text needs neither repair nor cutting
// (the usual case). Then it borrows the caller's bytes, so it must not outlive them. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace logging {

class BoundedText {
public:
    explicit BoundedText(std::string_view text);

    BoundedText(BoundedText const&) = delete;
    BoundedText& operator=(BoundedText const&) = delete;

    // Valid UTF-8, trimmed, at most 2000 characters plus the truncation mark.
    std::string_view view() const { return m_owned ? std::string_view(m_storage) : m_view; }
    // Whether the view is of a repaired or cut copy, which lives only as long as this.
    bool owns_text() const { return m_owned; }

private:
    std::string_view m_view;
    std::string m_storage;
    bool m_owned = false;
};

} // namespace logging
