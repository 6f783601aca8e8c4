// The tokens that the asset-table generator writes into HTML where a nonce must go, and that the asset
// handler replaces with a fresh nonce in every response. Both sides include this header, so they cannot
// drift apart. The tokens are chosen so that they cannot occur in an interface document by accident.
#pragma once

#include <string_view>

namespace app_context {

inline constexpr std::string_view SCRIPT_NONCE_PLACEHOLDER = "__KELVO_SCRIPT_NONCE_7f3c91d2a6e84b05__";
inline constexpr std::string_view STYLE_NONCE_PLACEHOLDER = "__KELVO_STYLE_NONCE_c45e0b8f19d2a763__";

} // namespace app_context
