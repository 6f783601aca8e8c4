#include "cua_actions/x11/key_names.h"

#include "cua_actions/unicode_lower.h"
#include "support/ascii.h"
#include "support/unicode_trim.h"

#include <X11/keysym.h>

#include <array>
#include <utility>

namespace cua_actions::x11 {

namespace {

constexpr std::array<std::pair<std::string_view, std::uint16_t>, 36> NAMED_KEYS = {{
    {"backspace", 0x08}, {"delete", 0x08},        {"tab", 0x09},       {"enter", 0x0D},     {"return", 0x0D},
    {"ret", 0x0D},       {"shift", VK_SHIFT},     {"ctrl", VK_CONTROL}, {"control", VK_CONTROL},
    {"cmd", VK_CONTROL}, {"command", VK_CONTROL}, {"alt", VK_MENU},    {"option", VK_MENU}, {"capslock", 0x14},
    {"escape", 0x1B},    {"esc", 0x1B},           {"space", 0x20},     {"pageup", 0x21},    {"pagedown", 0x22},
    {"end", 0x23},       {"home", 0x24},          {"left", 0x25},      {"up", 0x26},        {"right", 0x27},
    {"down", 0x28},      {"forwarddelete", 0x2E}, {"forward_delete", 0x2E}, {"win", VK_LWIN},
    {"super", VK_LWIN},  {"f10", 0x79},           {"f11", 0x7A},       {"f12", 0x7B},       {"f1", 0x70},
    {"f2", 0x71},        {"f3", 0x72},            {"f4", 0x73},
}};

constexpr std::array<std::pair<std::uint16_t, unsigned long>, 21> VK_KEYSYMS = {{
    {0x08, XK_BackSpace}, {0x09, XK_Tab},   {0x0D, XK_Return}, {VK_SHIFT, XK_Shift_L}, {VK_CONTROL, XK_Control_L},
    {VK_MENU, XK_Alt_L},  {0x14, XK_Caps_Lock}, {0x1B, XK_Escape}, {0x20, XK_space},   {0x21, XK_Prior},
    {0x22, XK_Next},      {0x23, XK_End},   {0x24, XK_Home},   {0x25, XK_Left},        {0x26, XK_Up},
    {0x27, XK_Right},     {0x28, XK_Down},  {0x2D, XK_Insert}, {0x2E, XK_Delete},      {VK_LWIN, XK_Super_L},
    {0x5C, XK_Super_R},
}};


std::string without(std::string_view text, std::string_view piece)
{
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        if (text.substr(at, piece.size()) == piece) {
            at += piece.size();
            continue;
        }
        out += text[at++];
    }
    return out;
}


} // namespace

std::optional<std::uint16_t> win_key_name_to_vk(std::string_view name)
{
    name = string_utils::trim_white_space(name);
    if (name.size() == 1) {
        char const c = name[0];
        // Letters and digits are their own ASCII capitals.
        if (ascii::is_alnum(c))
            return static_cast<std::uint16_t>(ascii::to_upper(c));
        return std::nullopt;
    }
    if (name.size() == 2 && name[0] == 'f' && name[1] >= '5' && name[1] <= '9')
        return static_cast<std::uint16_t>(0x70 + (name[1] - '1'));
    for (auto const& [key, vk] : NAMED_KEYS) {
        if (key == name)
            return vk;
    }
    return std::nullopt;
}

std::string normalise_press_name(std::string_view name) { return unicode_lowered(without(name, "Key.")); }

std::string normalise_combination_name(std::string_view name)
{
    std::string cleaned = without(without(without(name, "Key."), "\""), "'");
    cleaned = unicode_lowered(cleaned);
    if (cleaned == "cmd" || cleaned == "command")
        return "ctrl";
    if (cleaned == "alt")
        return "option";
    if (cleaned == "esc")
        return "escape";
    if (cleaned == "ret")
        return "return";
    if (cleaned == "delete")
        return "backspace";
    return cleaned;
}

std::optional<unsigned long> vk_to_keysym(std::uint16_t vk)
{
    if (vk >= 0x41 && vk <= 0x5A)
        return XK_a + (vk - 0x41);
    if (vk >= 0x30 && vk <= 0x39)
        return XK_0 + (vk - 0x30);
    if (vk >= 0x70 && vk <= 0x7B)
        return XK_F1 + (vk - 0x70);
    for (auto const& [code, keysym] : VK_KEYSYMS) {
        if (code == vk)
            return keysym;
    }
    return std::nullopt;
}

std::optional<unsigned long> key_name_keysym(std::string_view name)
{
    if (auto const vk = win_key_name_to_vk(name))
        return vk_to_keysym(*vk);
    std::string_view const key = string_utils::trim_white_space(name);
    // Latin-1 keysyms are the characters' own codes.
    if (key.size() == 1 && key[0] > 0x20 && key[0] < 0x7F)
        return static_cast<unsigned long>(key[0]);
    return std::nullopt;
}

} // namespace cua_actions::x11
