#include "shell/main_thread.hpp"

#include <glib.h>

#include <memory>
#include <utility>

namespace velmorind::shell {

void post_to_main_thread(std::function<void()> job) {
    // Not g_main_context_invoke: when nobody owns the default context (before the loop starts
    // or after it ended) that runs the function right away on the calling worker thread.
    auto* owned = new std::function<void()>(std::move(job));
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        owned, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
}

}  // namespace velmorind::shell
