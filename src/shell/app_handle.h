// What command bodies and handlers may ask of the application shell, whichever shell runs
// (the GTK window shell or the headless one of kelvo-invoke). Thread-safe unless noted.
#pragma once

#include "shell/clipboard_offer.h"
#include "shell/file_dialog.h"
#include "shell/window_settings.h"
#include "support/json.h"
#include "support/ready_json.h"
#include "support/strict_json.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace runtime {
class Runtime;
}

namespace shell {

class AppHandle {
public:
    virtual ~AppHandle() = default;

    // Sends an interface event with a JSON payload to every window.
    virtual void emit_event(std::string_view event, OrderedJson const& payload) = 0;
    // Sends an interface event to the window with this label only.
    virtual void emit_event_to(std::string_view window_label, std::string_view event, OrderedJson const& payload) = 0;
    // Sends an interface event whose payload is written already (a Gateway frame around megabytes of data, written
    // once), to every window. A shell that only takes values reads the text back into one.
    virtual void emit_ready_event(std::string_view event, ReadyJson const& payload)
    {
        // NB: The text is the program's own writing of a value that the one reader took, so it reads back.
        if (auto value = strict_json::parse_outside_ordered(payload.text()))
            emit_event(event, *value);
    }

    // The mouse cursor in physical screen pixels, or nothing when the shell cannot tell.
    virtual std::optional<std::pair<double, double>> cursor_position() = 0;

    virtual runtime::Runtime& runtime() = 0;

    // Window operations by label. On the event-loop thread they act at once; from any other thread they are
    // handed to that thread and act shortly after. They fail for a label without a window, and always in a
    // shell without windows.
    [[nodiscard]] virtual bool window_exists(std::string_view) { return false; }
    [[nodiscard]] virtual std::expected<void, std::string> show_window(std::string_view label) { return no_window(label); }
    [[nodiscard]] virtual std::expected<void, std::string> hide_window(std::string_view label) { return no_window(label); }
    [[nodiscard]] virtual std::expected<void, std::string> unminimize_window(std::string_view label)
    {
        return no_window(label);
    }
    [[nodiscard]] virtual std::expected<void, std::string> focus_window(std::string_view label) { return no_window(label); }
    // Whether the window is shown (not hidden; a minimised window counts as shown).
    [[nodiscard]] virtual std::expected<bool, std::string> is_window_visible(std::string_view label)
    {
        return no_window(label);
    }
    // Whether the window has the keyboard focus (is the active window). Known only on the event-loop thread.
    [[nodiscard]] virtual std::expected<bool, std::string> is_window_focused(std::string_view label)
    {
        return no_window(label);
    }

    // The address of the page that the window's web view shows now.
    [[nodiscard]] virtual std::expected<std::string, std::string> window_url(std::string_view label)
    {
        return no_window(label);
    }
    // Starts running the script in the window's page; its outcome is not reported. Fails when the script
    // cannot be started (no such window).
    [[nodiscard]] virtual std::expected<void, std::string> evaluate_script(std::string_view label, std::string)
    {
        return no_window(label);
    }

    // Asks the event loop to end; the shell then delivers its exit event and the process ends with the code.
    virtual void request_exit(int) {}
    // Gives up the single-instance claim before the application starts its own successor, so the new instance
    // does not hand its launch to this one. A shell without a claim does nothing.
    virtual void release_single_instance() {}

    // System-wide shortcuts by accelerator text ("CommandOrControl+Shift+2"); presses reach the shortcut
    // handler the application gave the shell.
    [[nodiscard]] virtual std::expected<void, std::string> register_global_shortcut(std::string_view)
    {
        return std::unexpected(std::string("global shortcuts are not available in this shell"));
    }
    [[nodiscard]] virtual std::expected<void, std::string> unregister_global_shortcut(std::string_view)
    {
        return std::unexpected(std::string("global shortcuts are not available in this shell"));
    }
    [[nodiscard]] virtual std::expected<bool, std::string> is_global_shortcut_registered(std::string_view)
    {
        return false;
    }

    // Windows built at run time, the display list and the clipboard image. From a thread other than the
    // event loop's these wait for the event loop to carry them out, so their outcome is the real one; never
    // call them from inside a callback that the event loop is running for another window operation.
    // Builds a web view window from the settings; fails when the label is taken or the build fails.
    [[nodiscard]] virtual std::expected<void, std::string> build_window(WindowSettings const& settings)
    {
        return std::unexpected("windows cannot be built in this shell: " + settings.label);
    }
    // The labels of every web view window that exists now, the main window included.
    [[nodiscard]] virtual std::vector<std::string> window_labels() { return {}; }
    // Moves the window's top-left corner to this point in physical pixels of the desktop.
    [[nodiscard]] virtual std::expected<void, std::string> set_window_position_physical(std::string_view label,
                                                                                        std::int32_t,
                                                                                        std::int32_t)
    {
        return no_window(label);
    }
    // Sets the window's outer size in physical pixels.
    [[nodiscard]] virtual std::expected<void, std::string> set_window_size_physical(std::string_view label,
                                                                                    std::uint32_t,
                                                                                    std::uint32_t)
    {
        return no_window(label);
    }
    // Asks the window to close, as its close button would; the shell's close rule then applies.
    [[nodiscard]] virtual std::expected<void, std::string> close_window(std::string_view label)
    {
        return no_window(label);
    }
    // The displays in the shell's order.
    [[nodiscard]] virtual std::expected<std::vector<DisplayInfo>, std::string> list_displays()
    {
        return std::unexpected(std::string("displays are not available in this shell"));
    }
    // Puts an image on the system clipboard: 8-bit RGBA rows top to bottom, width * height * 4 bytes.
    [[nodiscard]] virtual std::expected<void, std::string> set_clipboard_image(std::span<std::uint8_t const>,
                                                                               std::uint32_t,
                                                                               std::uint32_t)
    {
        return std::unexpected(std::string("the clipboard is not available in this shell"));
    }

    // What the clipboard offers of files now (waits for the clipboard's owner to answer); a shell without a
    // clipboard offers nothing.
    [[nodiscard]] virtual std::expected<ClipboardOffer, std::string> read_clipboard_offer() { return ClipboardOffer{}; }

private:
    static std::unexpected<std::string> no_window(std::string_view label)
    {
        return std::unexpected("window not found: " + std::string(label));
    }

public:
    // Native file dialogs, modal to the main window where there is one. The answer arrives on `answer` once the
    // user has chosen; a shell without dialogs drops the sender at once, which closes the slot.
    virtual void show_open_file_dialog(FileDialogRequest, FileDialogSender answer) { (void)answer; }
    virtual void show_save_file_dialog(FileDialogRequest, FileDialogSender answer) { (void)answer; }
};

} // namespace shell
