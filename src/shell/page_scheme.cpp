// The page's own scheme (app:) answered from the asset store, and the policy that holds the
// view to that page: no navigation elsewhere, no new windows, no downloads.
#include <libsoup/soup.h>

#include <cstdint>
#include <vector>

#include "log.hpp"
#include "mail/debug_text.hpp"
#include "shell/webview_parts.hpp"

namespace velmorind::shell::webview {
namespace {

// Frame documents given inline; the top frame is held to our origin separately.
bool is_inline_document(std::string_view uri) {
    return uri == "about:blank" || uri == "about:srcdoc";
}

void finish_not_found(WebKitURISchemeRequest* request, const char* what) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found: %s", what);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

void finish_with_bytes(WebKitURISchemeRequest* request, std::vector<std::uint8_t> data, const char* mime_type) {
    auto* bytes_owner = new std::vector<std::uint8_t>(std::move(data));
    GBytes* bytes = g_bytes_new_with_free_func(
        bytes_owner->data(), bytes_owner->size(),
        [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, bytes_owner);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, mime_type);
    // Also as a header, for the page's own fetch() of its files; no security policy header.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", mime_type);
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    if (!uri || !is_our_origin(uri)) {
        finish_not_found(request, uri ? uri : "");
        return;
    }
    if (path && std::string_view(path).starts_with(kAnswerBytesPath)) {
        // Given out once: the name is forgotten with the bytes.
        auto found = shell->answer_bytes.find(std::string(std::string_view(path).substr(kAnswerBytesPath.size())));
        if (found == shell->answer_bytes.end()) {
            finish_not_found(request, path);
            return;
        }
        std::vector<std::uint8_t> bytes = std::move(found->second);
        shell->answer_bytes.erase(found);
        finish_with_bytes(request, std::move(bytes), "application/octet-stream");
        return;
    }
    // Every path that names no stored file is answered with the page itself, never a 404:
    // the page is the program's only document, whatever path a reload or a link asks for.
    std::optional<AssetStore::Asset> asset;
    try {
        asset = shell->context.assets.resolve(path ? path : "");
    } catch (const std::exception&) {
        // Reported when raised; the request fails like a missing file.
    }
    if (!asset) {
        finish_not_found(request, path ? path : "");
        return;
    }
    finish_with_bytes(request, std::move(asset->bytes), asset->mime_type.c_str());
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        auto* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (uri && (is_our_origin(uri) || is_inline_document(uri))) {
            webkit_policy_decision_use(decision);
        } else {
            // Also a link clicked in a mail: it goes nowhere, the window shows only our page.
            VM_LOG_WARN(kLogTarget, "탐색 거부: {}", mail::debug_quote(uri ? uri : ""));
            webkit_policy_decision_ignore(decision);
        }
        return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        const char* uri = webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(response));
        const bool top = webkit_response_policy_decision_is_main_frame_main_resource(response);
        // Nothing that would become a download, and no top-level document from elsewhere.
        if (!webkit_response_policy_decision_is_mime_type_supported(response) ||
            (top && !(uri && is_our_origin(uri)))) {
            webkit_policy_decision_ignore(decision);
        } else {
            webkit_policy_decision_use(decision);
        }
        return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
    default:
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
}

// The allow list above lets frames show about:blank; the top frame must not stay there.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_FINISHED) VM_LOG_DEBUG(kLogTarget, "페이지 로드 완료");
    if (event != WEBKIT_LOAD_COMMITTED) return;
    auto* shell = static_cast<Shell*>(data);
    // A new document: bytes the last one did not fetch are for nobody now.
    shell->answer_bytes.clear();
    const char* uri = webkit_web_view_get_uri(view);
    if (uri && is_our_origin(uri)) return;
    VM_LOG_WARN(kLogTarget, "최상위 프레임이 앱 출처를 벗어나 페이지를 다시 불러옴");
    webkit_web_view_load_uri(view, shell->page_uri.c_str());
}

}  // namespace

bool is_our_origin(std::string_view uri) {
    if (!uri.starts_with(kPageOrigin)) return false;
    if (uri.size() == kPageOrigin.size()) return true;
    const char next = uri[kPageOrigin.size()];
    return next == '/' || next == '?' || next == '#';
}

void register_page_scheme(WebKitWebContext* web, Shell* shell) {
    const std::string scheme(kPageScheme);
    webkit_web_context_register_uri_scheme(web, scheme.c_str(), on_page_request, shell, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

void connect_navigation_policy(Shell* shell) {
    g_signal_connect(shell->view, "decide-policy", G_CALLBACK(on_decide_policy), shell);
    g_signal_connect(shell->view, "create",
                     G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                         return nullptr;
                     }),
                     nullptr);
    g_signal_connect(shell->view, "load-changed", G_CALLBACK(on_load_changed), shell);
    g_signal_connect(shell->view, "load-failed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) -> gboolean {
                         VM_LOG_WARN(kLogTarget, "페이지 로드 실패: {}: {}", mail::debug_quote(uri ? uri : ""),
                                     mail::debug_quote(error ? error->message : ""));
                         return FALSE;
                     }),
                     nullptr);
}

}  // namespace velmorind::shell::webview
