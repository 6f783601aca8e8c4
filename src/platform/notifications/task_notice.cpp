/*
 * Parses the interface's notice and derives from its id the strings that identify a shown
 * notification. The functions keep no state, so equal input gives equal output.
 */
#include "platform/notifications/task_notice.h"

#include "platform/notifications/windows_activation_contract.h"
#include "support/hex.h"
#include "support/sha256.h"

#include <array>

namespace notifications {

std::expected<TaskEventNotice, std::string> TaskEventNotice::from_json(Json const& value)
{
    if (!value.is_object())
        return std::unexpected(std::string("notice"));
    TaskEventNotice notice;
    std::array<std::pair<char const*, std::string*>, 4> const fields { {
        { "id", &notice.id },
        { "sessionId", &notice.session_id },
        { "title", &notice.title },
        { "body", &notice.body },
    } };
    // Checked in table order, and the first bad key ends the parse: {"id": "a", "sessionId": 7}
    // fails with "sessionId" even though title and body are missing too. Empty strings pass.
    for (auto const& [key, target] : fields) {
        auto found = value.find(key);
        if (found == value.end() || !found->is_string())
            return std::unexpected(std::string(key));
        *target = found->get<std::string>();
    }
    return notice;
}

std::string task_launch_argument(std::string_view notice_id)
{
    return std::string(windows_activation_contract::LAUNCH_ARGUMENT_PREFIX) + std::string(notice_id);
}

std::string task_toast_tag(std::string_view notice_id)
{
    sha256::Sha256 digest;
    digest.update(notice_id);
    auto const bytes = digest.finish();
    // Eight bytes give two digits each, so the tag is 16 characters however long the id is.
    return hex::to_lower_hex(std::span(bytes).first(8));
}

std::string toast_xml_escape(std::string_view text)
{
    // NB: One pass gives the same text as the five whole-text replacements in order, since only the first of
    // them ("&") could touch what the later ones insert, and it runs first.
    std::string escaped;
    // A lower bound: the text grows past it when something is escaped, as "a<b" becomes "a&lt;b".
    // Multi-byte UTF-8 characters pass unchanged, since their bytes never equal these ASCII
    // characters.
    escaped.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': escaped += "&amp;"; break;
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        case '"': escaped += "&quot;"; break;
        case '\'': escaped += "&apos;"; break;
        default: escaped += c;
        }
    }
    return escaped;
}

} // namespace notifications
