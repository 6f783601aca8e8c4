// Test helper: an application handle whose file dialogs record each request and answer from another thread, as a
// real dialog answers later from the main thread. Answers come from `answers` in order, then `answer` for every
// later dialog; an empty answer closes the slot unanswered.
#pragma once

#include "runtime/runtime.h"
#include "shell/app_handle.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

class DialogApp final : public shell::AppHandle {
public:
    struct Shown {
        std::string kind; // "open" or "save"
        shell::FileDialogRequest request;
    };

    std::vector<std::optional<shell::FileDialogAnswer>> answers;
    std::optional<shell::FileDialogAnswer> answer;
    std::vector<Shown> shown;

    void emit_event(std::string_view, OrderedJson const&) override {}
    void emit_event_to(std::string_view, std::string_view, OrderedJson const&) override {}
    std::optional<std::pair<double, double>> cursor_position() override { return std::nullopt; }
    runtime::Runtime& runtime() override { return *m_runtime; }

    void show_open_file_dialog(shell::FileDialogRequest request, shell::FileDialogSender sender) override
    {
        answer_later("open", std::move(request), std::move(sender));
    }
    void show_save_file_dialog(shell::FileDialogRequest request, shell::FileDialogSender sender) override
    {
        answer_later("save", std::move(request), std::move(sender));
    }

private:
    void answer_later(std::string kind, shell::FileDialogRequest request, shell::FileDialogSender sender)
    {
        std::size_t const index = shown.size();
        shown.push_back({std::move(kind), std::move(request)});
        auto const next = index < answers.size() ? answers[index] : answer;
        std::thread([sender = std::move(sender), next]() mutable {
            if (next)
                (void)sender.send(*next);
        }).join();
    }

    std::unique_ptr<runtime::Runtime> m_runtime = runtime::Runtime::create();
};

} // namespace test_support
