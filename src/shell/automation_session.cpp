// Automation (WebKitWebDriver): only in the test copy of the program (velmorind_mail_automated,
// see automation.hpp), and only when WebKit's inspector server is asked for.
#include "shell/webview_parts.hpp"

namespace velmorind::shell::webview {

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    const auto* shell = static_cast<const Shell*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, shell->context.config.product_name.c_str());
    const auto& v = shell->context.package_info.version;
    webkit_application_info_set_version(info, static_cast<guint64>(v.major), static_cast<guint64>(v.minor),
                                        static_cast<guint64>(v.patch));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                         return static_cast<Shell*>(d)->view;
                     }),
                     data);
}

}  // namespace velmorind::shell::webview
