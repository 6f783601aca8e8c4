// What each usage-service call is about to send with: its action label, time budget, redirect rule and retry
// permission. Tests watch it to check the budgets without waiting them out; nothing watches in the product.
// Any thread; the observer runs on the calling thread, before the request is sent.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

namespace auth_corvenath {

struct TovrelCallTrace {
    std::string_view action;
    std::chrono::milliseconds budget;
    bool follow_redirects;
    bool retry;
};

using TovrelCallObserver = std::function<void(TovrelCallTrace const&)>;

// Replaces the observer (an empty one stops the watching). Set it before the calls start.
void set_tovrel_call_observer(TovrelCallObserver observer);
void note_tovrel_call(TovrelCallTrace const& trace);

} // namespace auth_corvenath
