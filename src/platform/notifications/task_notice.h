// The task notice that the interface asks to show, and the pure pieces every shown notice is made of: its
// launch argument, its tag and group, and the escaping of texts the notification server reads as markup.
// Any thread.
#pragma once

#include "support/json.h"

#include <expected>
#include <string>
#include <string_view>

namespace notifications {

// Read from the interface's `notice` object; other keys are ignored.
struct TaskEventNotice {
    std::string id {};
    std::string session_id {};
    std::string title {};
    std::string body {};

    // Fails with the missing or mistyped key's name when `value` is not an object with the four string keys.
    [[nodiscard]] static std::expected<TaskEventNotice, std::string> from_json(Json const& value);
};

// Every task notification belongs to this group.
inline constexpr std::string_view TASK_TOAST_GROUP = "kelvo.tasks";

// "kelvo-task:" followed by the notice id: what a click hands back to the activation routing.
[[nodiscard]] std::string task_launch_argument(std::string_view notice_id);

// The first 8 bytes of the SHA-256 of the id's UTF-8 bytes as 16 lower-case hex digits; equal ids, equal tags.
[[nodiscard]] std::string task_toast_tag(std::string_view notice_id);

// "&", "<", ">", the double quote and the apostrophe replaced, in that order, by their XML entities.
[[nodiscard]] std::string toast_xml_escape(std::string_view text);

} // namespace notifications
