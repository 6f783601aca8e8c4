/*
 * Parses a policy into directives, completes the script and style directives for one page, and
 * writes the policy back as text. Completion changes two things that must agree: each nonce put
 * into the page body is also listed in the matching directive. The page text is taken by value and
 * handed back in the result, so a failure midway leaves the caller with an error and no
 * half-filled page.
 */
#include "core/context/content_security_policy.h"

#include "core/context/nonce_placeholders.h"

#include <algorithm>

namespace app_context {

namespace {

std::string_view trim_ascii_white_space(std::string_view text)
{
    constexpr std::string_view WHITE_SPACE = " \t\n\r\f";
    std::size_t const first = text.find_first_not_of(WHITE_SPACE);
    if (first == std::string_view::npos)
        return {};
    std::size_t const last = text.find_last_not_of(WHITE_SPACE);
    return text.substr(first, last - first + 1);
}

// Finds the first directive with exactly this name, or appends an empty one. The returned
// reference points into the vector and becomes invalid once another directive is added.
CspDirective& directive_named(std::vector<CspDirective>& directives, std::string_view name)
{
    auto found = std::find_if(
        directives.begin(), directives.end(), [&](CspDirective const& directive) { return directive.name == name; });
    if (found != directives.end())
        return *found;
    directives.push_back(CspDirective { .name = std::string(name), .sources = {} });
    return directives.back();
}

// Replaces every occurrence of the placeholder, left to right, each with a new nonce; answers the nonces made.
std::expected<std::vector<std::string>, std::string> fill_nonces(
    std::string& page, std::string_view placeholder, RandomSource random)
{
    std::vector<std::string> nonces;
    std::size_t at = page.find(placeholder);
    while (at != std::string::npos) {
        auto const value = random();
        if (!value)
            return std::unexpected(value.error());
        std::string nonce = std::to_string(*value);
        page.replace(at, placeholder.size(), nonce);
        // Continues behind the inserted nonce, so new text is never searched again. With a
        // placeholder at 10 and a nonce of 20 digits, the next search starts at 30.
        at = page.find(placeholder, at + nonce.size());
        nonces.push_back(std::move(nonce));
    }
    return nonces;
}

// Ties a directive name to the placeholder whose nonces it receives and the kind of hash that
// belongs in it.
struct DirectiveCompletion {
    std::string_view directive;
    std::string_view placeholder;
    CspHashKind kind;
};

} // namespace

std::vector<CspDirective> parse_csp(std::string_view policy)
{
    std::vector<CspDirective> directives;
    std::size_t at = 0;
    // Each pass moves past the separator, so the end of the text leaves the position at size + 1
    // and stops the loop. For "a;b" the pieces start at 0 and 2, then the position becomes 4. An
    // empty policy makes one pass and yields no directive.
    while (at <= policy.size()) {
        std::size_t end = policy.find(';', at);
        if (end == std::string_view::npos)
            end = policy.size();
        std::string_view const piece = trim_ascii_white_space(policy.substr(at, end - at));
        at = end + 1;
        if (piece.empty())
            continue;

        CspDirective directive;
        std::size_t word_at = 0;
        // Same scheme as the outer loop, with the space as the only separator: a tab inside a
        // piece stays part of its word. The piece is trimmed and not empty, so at least one word
        // is found and the directive always gets a name.
        while (word_at <= piece.size()) {
            std::size_t word_end = piece.find(' ', word_at);
            if (word_end == std::string_view::npos)
                word_end = piece.size();
            std::string_view const word = piece.substr(word_at, word_end - word_at);
            word_at = word_end + 1;
            if (word.empty())
                continue;
            if (directive.name.empty())
                directive.name = std::string(word);
            else
                directive.sources.emplace_back(word);
        }
        directives.push_back(std::move(directive));
    }
    return directives;
}

std::string write_csp(std::span<CspDirective const> directives)
{
    std::string policy;
    for (auto const& directive : directives) {
        // Empty text marks the first directive, so the separator goes between directives and not
        // after the last.
        if (!policy.empty())
            policy.append("; ");
        policy.append(directive.name);
        for (auto const& source : directive.sources) {
            policy.push_back(' ');
            policy.append(source);
        }
    }
    return policy;
}

std::expected<CompletedPage, std::string> complete_page_policy(std::string_view policy, std::string page_text,
    std::span<CspHashSource const> hash_sources, RandomSource random, CspModification modification)
{
    std::vector<CspDirective> directives = parse_csp(policy);
    // When modification is disabled, the placeholders stay in the body and the policy is only
    // parsed and rewritten, which still normalises its spacing.
    if (modification == CspModification::Allowed) {
        constexpr DirectiveCompletion COMPLETIONS[] = {
            { "script-src", SCRIPT_NONCE_PLACEHOLDER, CspHashKind::Script },
            { "style-src", STYLE_NONCE_PLACEHOLDER, CspHashKind::Style },
        };
        for (auto const& completion : COMPLETIONS) {
            // Runs before the check below because the placeholders must leave the body in any
            // case, and the number of nonces decides whether the directive is touched.
            auto nonces = fill_nonces(page_text, completion.placeholder, random);
            if (!nonces)
                return std::unexpected(std::move(nonces.error()));
            bool const has_hashes = std::any_of(hash_sources.begin(), hash_sources.end(),
                [&](CspHashSource const& hash) { return hash.kind == completion.kind; });
            // Leaves the directive as configured, or absent, when there is nothing to add. This
            // matters because browsers that support nonces and hashes ignore 'unsafe-inline' in a
            // directive that lists one.
            if (nonces->empty() && !has_hashes)
                continue;

            CspDirective& directive = directive_named(directives, completion.directive);
            // A newly created directive no longer falls back to "default-src", so without 'self'
            // the page's own files would be blocked.
            if (std::find(directive.sources.begin(), directive.sources.end(), "'self'") == directive.sources.end())
                directive.sources.emplace_back("'self'");
            // A page with two script placeholders gets two different nonces, and both are listed
            // here in page order, ahead of the hashes.
            for (auto const& nonce : *nonces)
                directive.sources.push_back("'nonce-" + nonce + "'");
            for (auto const& hash : hash_sources) {
                if (hash.kind == completion.kind)
                    directive.sources.emplace_back(hash.source);
            }
        }
    }
    return CompletedPage { .policy = write_csp(directives), .body = std::move(page_text) };
}

} // namespace app_context
