// Builds a text from pieces: str_cat("invalid args `", key, "` for command `", name, "`"). Numbers are
// written in decimal. Stands in for std::format, which this toolchain's library lacks.
#pragma once

#include <type_traits>
#include <string>
#include <string_view>

namespace support_detail {

template <typename T>
void append_piece(std::string& out, T const& piece)
{
    if constexpr (std::is_same_v<T, bool>)
        out.append(piece ? "true" : "false");
    else if constexpr (std::is_same_v<T, char>)
        out.push_back(piece);
    else if constexpr (std::is_integral_v<T>)
        out.append(std::to_string(piece));
    else
        out.append(std::string_view(piece));
}

} // namespace support_detail

template <typename... Pieces>
std::string str_cat(Pieces const&... pieces)
{
    std::string out;
    (support_detail::append_piece(out, pieces), ...);
    return out;
}
