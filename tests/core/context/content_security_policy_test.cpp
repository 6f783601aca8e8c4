/*
 * Checks how a content security policy is split into directives, written back, and completed for a
 * page by swapping nonce placeholders for numbers and adding the nonces and hashes to the
 * directives. The completion tests pass in their own random source, mostly a counter, so the
 * expected nonces are fixed and their numbers show the order of creation. That counter is shared
 * by the whole file and has to be back at zero before each test that reads it.
 */
#include "core/context/content_security_policy.h"
#include "core/context/nonce_placeholders.h"
#include "support/str_cat.h"

#include <gtest/gtest.h>

namespace {

using namespace app_context;

// Hands out 1, 2, 3, ... so the order in which nonces are made is visible.
std::uint64_t s_next_nonce = 0;
// Increments before returning, so the first nonce is 1 and s_next_nonce also tells how many nonces
// were asked for.
std::expected<std::uint64_t, std::string> counting_random()
{
    return ++s_next_nonce;
}

class CompletionTest : public ::testing::Test {
protected:
    // The counter outlives a test, so without this reset the expected nonces would depend on which
    // tests ran before.
    void SetUp() override { s_next_nonce = 0; }
};

TEST(CspParse, SplitsDirectivesAndSourcesAndWritesThemBack)
{
    auto const directives = parse_csp(CONTENT_SECURITY_POLICY);
    ASSERT_EQ(directives.size(), 8u);
    EXPECT_EQ(directives[1], (CspDirective { "script-src", { "'self'", "'unsafe-inline'", "'wasm-unsafe-eval'" } }));
    // Writing gives back the very same text, so the constant has to keep the writer's form: single
    // spaces and "; " between directives.
    EXPECT_EQ(write_csp(directives), CONTENT_SECURITY_POLICY);
    EXPECT_EQ(CONTENT_SECURITY_POLICY.size(), 322u);
}

TEST(CspParse, ToleratesStraySeparatorsAndWhiteSpace)
{
    // The empty directive between the two semicolons and the one after the last are dropped, which
    // leaves two directives.
    auto const directives = parse_csp("  default-src  'self' ;; img-src data:;\n");
    ASSERT_EQ(directives.size(), 2u);
    EXPECT_EQ(directives[0], (CspDirective { "default-src", { "'self'" } }));
    EXPECT_EQ(write_csp(directives), "default-src 'self'; img-src data:");
    EXPECT_TRUE(parse_csp("").empty());
}

TEST_F(CompletionTest, NoncesReplacePlaceholdersInOrderAndJoinTheirDirectives)
{
    std::string const page = str_cat("<style nonce=\"", STYLE_NONCE_PLACEHOLDER, "\"></style><script nonce=\"",
        SCRIPT_NONCE_PLACEHOLDER, "\"></script><style nonce=\"", STYLE_NONCE_PLACEHOLDER, "\"></style>");
    std::vector<CspHashSource> const hashes { { CspHashKind::Style, "'sha256-style'" },
        { CspHashKind::Script, "'sha256-one'" }, { CspHashKind::Script, "'sha256-two'" } };
    auto const completed
        = complete_page_policy("default-src 'self'; script-src 'unsafe-inline'", page, hashes, counting_random);
    ASSERT_TRUE(completed);
    // Scripts are completed before styles, so the script nonce is made first.
    EXPECT_EQ(completed->body,
        "<style nonce=\"2\"></style><script nonce=\"1\"></script><style nonce=\"3\"></style>");
    // script-src keeps its configured source in front, then gains 'self', its nonce and its hashes
    // in list order. style-src was not configured, so it is appended as a new directive, with one
    // nonce for each of the two style placeholders.
    EXPECT_EQ(completed->policy,
        "default-src 'self'; script-src 'unsafe-inline' 'self' 'nonce-1' 'sha256-one' 'sha256-two'; "
        "style-src 'self' 'nonce-2' 'nonce-3' 'sha256-style'");
}

TEST_F(CompletionTest, ADirectiveWithNothingToAddStaysAsConfigured)
{
    auto const completed = complete_page_policy("script-src https:", "<p>no placeholders</p>", {}, counting_random);
    ASSERT_TRUE(completed);
    // With neither nonce nor hash to add, not even 'self' is added and no style-src appears. The
    // untouched counter shows that the random source was not called.
    EXPECT_EQ(completed->policy, "script-src https:");
    EXPECT_EQ(s_next_nonce, 0u);
}

TEST_F(CompletionTest, DisabledModificationLeavesPolicyAndPageAlone)
{
    std::string const page = str_cat("<style nonce=\"", STYLE_NONCE_PLACEHOLDER, "\"></style>");
    // Both a placeholder and a hash are supplied, so either would show up in the result if
    // modification were still on.
    auto const completed = complete_page_policy(CONTENT_SECURITY_POLICY, page,
        std::vector<CspHashSource> { { CspHashKind::Script, "'sha256-x'" } }, counting_random, CspModification::Disabled);
    ASSERT_TRUE(completed);
    EXPECT_EQ(completed->policy, CONTENT_SECURITY_POLICY);
    EXPECT_EQ(completed->body, page);
}

TEST_F(CompletionTest, TheRandomSourcesFailureIsTheResult)
{
    std::string const page = str_cat("<style nonce=\"", STYLE_NONCE_PLACEHOLDER, "\"></style>");
    // The page needs one nonce, so this source is called and its error text has to come back
    // unchanged.
    auto const completed = complete_page_policy(CONTENT_SECURITY_POLICY, page, {},
        [] { return std::expected<std::uint64_t, std::string>(std::unexpect, "getrandom: Function not implemented"); });
    ASSERT_FALSE(completed);
    EXPECT_EQ(completed.error(), "getrandom: Function not implemented");
}

TEST(SystemRandom, GivesDifferentNumbers)
{
    auto const first = system_random_u64();
    auto const second = system_random_u64();
    ASSERT_TRUE(first && second);
    // Two evenly spread 64-bit numbers coincide by chance once in 2^64 runs, so equality here
    // means a broken source.
    EXPECT_NE(*first, *second);
}

} // namespace
