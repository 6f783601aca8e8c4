/*
 * Covers the registry of event listeners: which event names are accepted, which listeners an event
 * reaches, and how they go away singly or with their whole window. The id that listen returns is
 * what unlisten needs later, together with the same window and event.
 */
#include "shell/event_listeners.h"

#include <gtest/gtest.h>

namespace {

TEST(EventNames, AllowOnlyTheEventAlphabet)
{
    for (char const* name : { "gateway:ready", "global:abort-cua", "a/b_c-1", "X" })
        EXPECT_TRUE(shell::is_valid_event_name(name)) << name;
    for (char const* name : { "", "has space", "quote'", "semi;colon", "dot.name", "<script>" })
        EXPECT_FALSE(shell::is_valid_event_name(name)) << name;
}

TEST(EventListeners, DeliverToTheirEventAndWindowInOrder)
{
    shell::EventListeners listeners;
    auto first = listeners.listen("main", "gateway:ready", 11, "page-a");
    auto other_event = listeners.listen("main", "gateway:failed", 12, "page-a");
    auto overlay = listeners.listen("screenshot_capture_1", "gateway:ready", 13, "page-b");
    EXPECT_NE(first, other_event);
    EXPECT_NE(first, overlay);

    // Without a window the lookup spans all windows in order of registration: handler 11, then 13.
    // Handler 12 listens to another event.
    auto all = listeners.listeners_of("gateway:ready");
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].handler, 11u);
    EXPECT_EQ(all[1].handler, 13u);
    auto main_only = listeners.listeners_of("gateway:ready", std::string_view("main"));
    ASSERT_EQ(main_only.size(), 1u);
    EXPECT_EQ(main_only[0].page_token, "page-a");
}

TEST(EventListeners, UnlistenNeedsTheSameWindowAndEvent)
{
    shell::EventListeners listeners;
    auto id = listeners.listen("main", "e", 1, "p");
    // The id is right in both calls, but the window or the event differs, so the listener stays.
    listeners.unlisten("other", "e", id);
    listeners.unlisten("main", "f", id);
    EXPECT_EQ(listeners.listeners_of("e").size(), 1u);
    listeners.unlisten("main", "e", id);
    EXPECT_TRUE(listeners.listeners_of("e").empty());
    listeners.unlisten("main", "e", 999); // unknown: no error
}

TEST(EventListeners, ANewPageOfTheWindowStartsWithoutListenersAndIdsAreNotReused)
{
    shell::EventListeners listeners;
    auto old_id = listeners.listen("main", "e", 1, "old-page");
    listeners.listen("overlay", "e", 2, "overlay-page");
    listeners.forget_window("main");
    auto remaining = listeners.listeners_of("e");
    ASSERT_EQ(remaining.size(), 1u);
    EXPECT_EQ(remaining[0].window_label, "overlay");
    // Since the new id is larger, a late unlisten with the old page's id can't remove the new
    // page's listener.
    EXPECT_GT(listeners.listen("main", "e", 3, "new-page"), old_id);
}

} // namespace
