// The content filter: an HTML mail shown in the page can load nothing from the network.
#include <glib/gstdio.h>

#include <cstring>

#include "shell/webview_parts.hpp"

namespace velmorind::shell::webview {
namespace {

// Every resource load but our own scheme (answered only by the asset store) and the inline
// documents of frames is blocked, so an HTML mail can fetch nothing from the network: no
// image, style, font, beacon or socket.
constexpr const char* kContentRules = R"JSON([
  {"trigger": {"url-filter": ".*"}, "action": {"type": "block"}},
  {"trigger": {"url-filter": "^app:"}, "action": {"type": "ignore-previous-rules"}},
  {"trigger": {"url-filter": "^about:"}, "action": {"type": "ignore-previous-rules"}},
  {"trigger": {"url-filter": "^data:"}, "action": {"type": "ignore-previous-rules"}},
  {"trigger": {"url-filter": "^blob:"}, "action": {"type": "ignore-previous-rules"}}
])JSON";

}  // namespace

// Compiles the content rules into a throw-away directory, which is removed as soon as the
// filter is loaded: nothing stays on disk.
std::optional<std::string> install_content_filter(WebKitUserContentManager* manager) {
    GError* error = nullptr;
    gchar* dir = g_dir_make_tmp("velmorind-filter-XXXXXX", &error);
    if (!dir) {
        std::string text = error->message;
        g_error_free(error);
        return "cannot prepare the content filter: " + text;
    }
    WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(dir);
    struct Outcome {
        bool done = false;
        WebKitUserContentFilter* filter = nullptr;
        std::string error;
    } outcome;
    GBytes* rules = g_bytes_new_static(kContentRules, std::strlen(kContentRules));
    webkit_user_content_filter_store_save(
        store, "remote-loads", rules, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* o = static_cast<Outcome*>(data);
            GError* e = nullptr;
            o->filter = webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(source),
                                                                     result, &e);
            if (e) {
                o->error = e->message;
                g_error_free(e);
            }
            o->done = true;
        },
        &outcome);
    while (!outcome.done) g_main_context_iteration(nullptr, TRUE);
    g_bytes_unref(rules);
    g_object_unref(store);

    if (GDir* d = g_dir_open(dir, 0, nullptr)) {
        while (const gchar* name = g_dir_read_name(d)) {
            gchar* file = g_build_filename(dir, name, nullptr);
            g_unlink(file);
            g_free(file);
        }
        g_dir_close(d);
    }
    g_rmdir(dir);
    g_free(dir);

    if (!outcome.filter) return "cannot compile the content filter: " + outcome.error;
    webkit_user_content_manager_add_filter(manager, outcome.filter);
    webkit_user_content_filter_unref(outcome.filter);
    return std::nullopt;
}

}  // namespace velmorind::shell::webview
