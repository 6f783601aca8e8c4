/*
 * Answers the web view's requests for the application's own scheme. Registration ties the scheme
 * to serve_request with the ShellState as its data; each request then gets a response from
 * response_for, which is converted into WebKit's objects. The web context keeps a bare pointer to
 * the state, so the state must outlive it.
 */
#include "shell/gtk/asset_scheme.h"

#include "core/context/app_origin.h"
#include "core/context/app_request.h"
#include "shell/gtk/shell_state.h"

#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <string>

namespace shell_gtk {

// Header names ignore case. Only the given name is lowered, as the literal is lower case already.
static bool is_content_type(std::string_view name)
{
    return std::ranges::equal(name, std::string_view("content-type"),
                              [](char a, char b) { return g_ascii_tolower(a) == b; });
}

static app_context::AppResponse response_for(ShellState& state, std::string_view uri)
{
    // A handler set in the options replaces the built-in serving for every request.
    if (state.options.scheme_handler)
        return (*state.options.scheme_handler)(uri);
    app_context::AppRequest request { .uri = uri, .webview_origin = app_context::CUSTOM_SCHEME_ORIGIN };
    return app_context::serve_app_request(state.context, request);
}

static void serve_request(WebKitURISchemeRequest* request, gpointer data)
{
    auto& state = *static_cast<ShellState*>(data);
    char const* uri = webkit_uri_scheme_request_get_uri(request);
    app_context::AppResponse response = response_for(state, uri ? uri : "");

    // Copies the body, so the stream stays valid when WebKit reads it after this function has
    // returned and the response is gone.
    GBytes* body = g_bytes_new(response.body.data(), response.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* answer = webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
    webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response.status),
                                          soup_status_get_phrase(static_cast<guint>(response.status)));
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (auto const& [name, value] : response.headers) {
        soup_message_headers_append(headers, name.c_str(), value.c_str());
        // WebKit takes the bare type here: "text/html; charset=utf-8" is passed as "text/html".
        // The full value stays in the headers.
        if (is_content_type(name))
            webkit_uri_scheme_response_set_content_type(answer, value.substr(0, value.find(';')).c_str());
    }
    // The response takes the headers over.
    webkit_uri_scheme_response_set_http_headers(answer, headers);
    webkit_uri_scheme_request_finish_with_response(request, answer);
    // Drops only the references made here; WebKit holds its own for as long as it needs them.
    g_object_unref(answer);
    g_object_unref(stream);
    g_bytes_unref(body);
}

void register_asset_scheme(WebKitWebContext* context, ShellState& state)
{
    std::string scheme(app_context::APP_SCHEME);
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_request, &state, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Secure keeps WebKit from treating the scheme's loads as insecure content; CORS-enabled lets
    // cross-origin requests reach it.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

} // namespace shell_gtk
