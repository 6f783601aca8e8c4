/*
 * Checks two filters that drop malformed entries from lists of JSON objects without reporting an
 * error. An entry survives when its key field is a non-blank string, and it is then kept as given,
 * padding included.
 */
#include "gateway/client/invocation_filters.h"

#include <gtest/gtest.h>

namespace {

using namespace gateway_client;

TEST(ToolInvocations, KeepsNamedObjectsUnchanged)
{
    Json params = Json::object();
    // Only " grep " qualifies; the others have a blank name, are no object, lack the name or hold
    // a number in it.
    insert_tool_invocations(params, std::vector<Json> { Json::parse(R"({"name":" "})"),
                                                        Json::parse(R"({"name":" grep ","args":[1]})"), Json("grep"),
                                                        Json::parse(R"({"tool":"x"})"), Json::parse(R"({"name":7})") });
    EXPECT_EQ(params.dump(), R"({"toolInvocations":[{"args":[1],"name":" grep "}]})");

    // An absent, empty or fully filtered list writes no key at all, not an empty array.
    for (auto const& list : { std::optional<std::vector<Json>>(), std::optional<std::vector<Json>>(std::vector<Json> {}),
                              std::optional<std::vector<Json>>(std::vector<Json> { Json(nullptr) }) }) {
        Json empty = Json::object();
        insert_tool_invocations(empty, list);
        EXPECT_EQ(empty.dump(), "{}");
    }
}

TEST(RevertedChanges, KeepsObjectsWithAFilePath)
{
    std::vector<Json> const kept = filter_reverted_changes(std::vector<Json> {
        Json::parse(R"({"filePath":" a.txt ","before":"x"})"), Json::parse(R"({"filePath":""})"), Json(nullptr),
        Json::parse(R"({"filePath":3})"), Json::parse(R"({"filePath":"b"})") });
    // Stops the test on a wrong size, since the indexing below would otherwise run past the end.
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].dump(), R"({"before":"x","filePath":" a.txt "})");
    EXPECT_EQ(kept[1].dump(), R"({"filePath":"b"})");
    EXPECT_TRUE(filter_reverted_changes(std::nullopt).empty());
}

} // namespace
