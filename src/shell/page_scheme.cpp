// The scheme "tavro": every request on tavro://localhost is answered from the compiled-in page
// table, decompressed per request. Nothing is read from disk.

#include <string>

#include <libsoup/soup.h>

#include "shell/asset_lookup.hpp"
#include "shell/shell_core.hpp"

namespace shell {

namespace {

// Also in the entry document's meta tag; the header covers every HTML answer.
constexpr std::string_view content_security_policy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self' data:; "
    "img-src 'self' data: blob:; connect-src 'self'; object-src 'none'; base-uri 'none'; frame-src 'none'";

// WebKit copies what it needs from the error, so it is still this function's to free.
void fail(WebKitURISchemeRequest* request, const std::string& message) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

// Maps the address to an asset, decompresses it and hands it to WebKit as a stream with its
// headers. Each way out finishes the request exactly once, with a response or through fail(); a
// request left unfinished would keep the page waiting.
void answer_request(WebKitURISchemeRequest* request, gpointer) {
    const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    if (!is_page_origin_uri(uri)) {
        fail(request, "no such page");
        return;
    }
    const PageAsset* asset = lookup_asset(page_assets(), uri.substr(page_origin.size()));
    if (!asset) {
        fail(request, "the page is missing");
        return;
    }
    auto bytes = decompress_asset(*asset);
    if (!bytes) {
        fail(request, bytes.error().chain_text());
        return;
    }
    // On the heap because WebKit may read the stream after this function has returned; the free
    // function below deletes the vector when the last reference to the bytes goes.
    auto* body = new std::vector<std::uint8_t>(std::move(bytes).value());
    GBytes* gbytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); },
        body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(gbytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(gbytes)));
    // The stream holds its own reference to the bytes and the response its own to the stream, so
    // both local ones can be given up here.
    g_bytes_unref(gbytes);
    g_object_unref(stream);

    const std::string media_type(asset->media_type);
    webkit_uri_scheme_response_set_content_type(response, media_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", media_type.c_str());
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(page_origin).c_str());
    // The policy goes only with assets whose media type in the table is exactly "text/html".
    if (media_type == "text/html")
        soup_message_headers_append(headers, "Content-Security-Policy",
                                    std::string(content_security_policy).c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

// Lets the page's own addresses load in the view and refuses other navigation and every new
// window. TRUE tells WebKit that the decision has been made here, FALSE leaves it to the default
// handling.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    // Other decision types, such as those on a response, are not navigation decisions, and the
    // cast below would not fit them.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto& core = *static_cast<ShellCore*>(data);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // A missing address becomes an empty string, which is not on the page's origin and is
    // therefore refused.
    const std::string uri = target ? target : "";
    // The type is tested too: a new window is refused even for an address of the page.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_page_origin_uri(uri)) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    webkit_policy_decision_ignore(decision);
#ifdef TAVRO_TEST_BUILD
    e2e::log({{"kind", "refused-navigation"}, {"uri", uri}});
#endif
    // A link the user followed out of the page goes to the desktop's handler, within the
    // opener's scope; anything else is simply refused.
    if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
        webkit_navigation_action_is_user_gesture(action) && !is_page_origin_uri(uri))
        core.open_url(uri, [](bridge::Answer) {});
    return TRUE;
}

}  // namespace

void register_page_scheme(WebKitWebContext* context) {
    webkit_web_context_register_uri_scheme(context, "tavro", answer_request, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Secure keeps WebKit from treating the page as insecure content; CORS-enabled lets
    // cross-origin requests to the scheme go through the CORS checks, which the allow-origin
    // header answers.
    webkit_security_manager_register_uri_scheme_as_secure(security, "tavro");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "tavro");
}

void guard_navigation(ShellCore& core) {
    // The handler keeps a plain pointer to `core`, so core.view must exist by now and `core` must
    // live as long as the view can emit this signal.
    g_signal_connect(core.view, "decide-policy", G_CALLBACK(on_decide_policy), &core);
}

}  // namespace shell
