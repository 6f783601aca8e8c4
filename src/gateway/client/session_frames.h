// Frames that create, list, browse and manage Gateway sessions. Pure; safe on any thread. Builders that check their
// input answer the frame or the first refusal text, checking in the order their comment gives.
#pragma once

#include "support/json.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gateway_client {

// "session.create": mode ("chat", "code", "cowork" or "cua"), sessionId, visibility ("visible" by default, or
// "hidden"), source ("desktop" by default, any word), scope ("project" or "conversation", optional), workDir
// (optional); checked in that order.
[[nodiscard]] std::expected<Json, std::string> build_session_create_frame(
    std::optional<std::string_view> mode, std::optional<std::string_view> session_id,
    std::optional<std::string_view> visibility, std::optional<std::string_view> source,
    std::optional<std::string_view> scope, std::optional<std::string_view> work_dir, std::string_view command_id);

// "session.update": sessionId, scope ("project" or "conversation", optional), workDir (absent, null, or a string;
// blank means null), workspaceRoute (absent, null, or an object); checked in that order.
[[nodiscard]] std::expected<Json, std::string> build_session_update_frame(std::optional<std::string_view> session_id,
                                                                         std::optional<std::string_view> scope,
                                                                         std::optional<Json> work_dir,
                                                                         std::optional<Json> workspace_route,
                                                                         std::string_view command_id);

// "session.list". Never fails.
[[nodiscard]] Json build_session_list_frame(std::optional<std::string_view> query, std::optional<std::uint32_t> limit,
                                            std::optional<std::string_view> mode,
                                            std::optional<std::vector<std::string>> const& modes,
                                            std::optional<std::string_view> scope_work_dir,
                                            std::optional<bool> include_all, std::string_view command_id);

// "session.reset", "session.delete", "session.revert": the session identifier as given. Never fail.
[[nodiscard]] Json build_session_reset_frame(std::string_view session_id, std::string_view command_id);
[[nodiscard]] Json build_session_delete_frame(std::string_view session_id, std::string_view command_id);
[[nodiscard]] Json build_session_revert_frame(std::string_view session_id, std::uint32_t message_index,
                                              std::string_view command_id);

// "session.compact": sessionId, then mode ("chat", "code" or "cowork"); a manual trigger.
[[nodiscard]] std::expected<Json, std::string> build_session_compact_frame(std::optional<std::string_view> mode,
                                                                          std::optional<std::string_view> session_id,
                                                                          std::string_view command_id);

// "session.restore": mode and sessionId as given; the scope is not checked here. Never fails.
[[nodiscard]] Json build_session_restore_frame(std::string_view mode, std::string_view session_id,
                                               std::vector<Json> messages, std::optional<std::string_view> work_dir,
                                               std::optional<std::string_view> scope, std::string_view command_id);

// The session display frames: identifiers, queries, cursors and locators as given unless marked optional. Never fail.
[[nodiscard]] Json build_session_display_page_frame(std::string_view session_id,
                                                    std::optional<std::string_view> cursor,
                                                    std::optional<std::uint32_t> limit,
                                                    std::optional<std::uint32_t> max_bytes,
                                                    std::string_view command_id);
[[nodiscard]] Json build_session_display_search_frame(std::string_view session_id, std::string_view query,
                                                      std::optional<std::string_view> cursor,
                                                      std::optional<std::uint32_t> limit,
                                                      std::optional<std::uint32_t> max_scan_bytes,
                                                      std::string_view command_id);
[[nodiscard]] Json build_session_display_content_frame(std::string_view session_id, std::string_view cursor,
                                                       std::optional<std::uint32_t> max_bytes,
                                                       std::string_view command_id);
[[nodiscard]] Json build_session_display_context_frame(std::string_view session_id, std::string_view locator,
                                                       std::optional<std::uint32_t> max_bytes,
                                                       std::string_view command_id);

// "session.turn_states": the turn identifiers as given, neither trimmed nor filtered. Never fails.
[[nodiscard]] Json build_session_turn_states_frame(std::string_view session_id, std::vector<std::string> const& turn_ids,
                                                   std::string_view command_id);

} // namespace gateway_client
