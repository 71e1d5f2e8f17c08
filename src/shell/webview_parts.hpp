#pragma once
// What the files of the Linux shell share: the running window's state and the pieces the
// builder (window_builder.cpp) puts together. The page's app: scheme and navigation policy
// live in page_scheme.cpp, the bridge in bridge.cpp, the content filter in content_filter.cpp,
// the WebDriver hook in automation_session.cpp.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "shell/app_context.hpp"
#include "shell/builder.hpp"

namespace velmorind::shell::webview {

inline constexpr const char* kLogTarget = "velmorind_mail_lib::shell";

// The one window of the process; lives until the process ends.
struct Shell {
    explicit Shell(AppContext c) : context(std::move(c)) {}
    AppContext context;
    const StateManager* states = nullptr;
    CommandHandler handler;
    std::string secret;
    std::string page_uri;
    bool automation = false;
    WebKitWebView* view = nullptr;
    GtkWidget* window = nullptr;
    // The byte arrays of answers on their way to the page, by one-time name (main thread
    // only). The bridge script fetches each once from kAnswerBytesPath: the page scheme
    // carries bytes to the web process in a stream, where a reply value would leave copies
    // of them in the UI process until its JavaScript heap happens to collect.
    std::unordered_map<std::string, std::vector<std::uint8_t>> answer_bytes;
    // Set on the main thread when the window (and with it the view) is destroyed: answers
    // still under way are dropped from then on.
    bool view_gone = false;
};


// ---- page_scheme.cpp ----

// Our origin: "app://velmorind" followed by the end, a path, a query or a fragment.
bool is_our_origin(std::string_view uri);
// Answers app: requests from the asset store; registered as secure and CORS-enabled.
void register_page_scheme(WebKitWebContext* web, Shell* shell);
// Holds the view to our page: navigation and response policy, and the top frame's origin.
void connect_navigation_policy(Shell* shell);

// ---- bridge.cpp ----

// The per-launch secret the bridge script carries in every message; also the one-time names
// of answers' byte arrays.
std::string random_secret();
// The message handler and the global scripts (with the secret put in) on `content`.
void install_bridge(WebKitUserContentManager* content, Shell* shell);

// ---- content_filter.cpp ----

// Blocks every load but our own scheme and inline documents; an error text when it cannot.
std::optional<std::string> install_content_filter(WebKitUserContentManager* manager);

// ---- automation_session.cpp ----

// WebKitWebDriver's session gets our application info and our one view.
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data);

}  // namespace velmorind::shell::webview
