// The builder: puts the window together from the shell's pieces (page scheme, bridge, content
// filter, automation hook), applies the window settings and runs the event loop.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "commands/runtime.hpp"
#include "shell/automation.hpp"
#include "shell/builder.hpp"
#include "shell/scoped_env.hpp"
#include "shell/webview_parts.hpp"

namespace velmorind::shell {
namespace {

using webview::Shell;

void apply_window_settings(GtkWindow* window, const WindowConfig& w, const Icon& icon) {
    gtk_window_set_title(window, w.title.c_str());
    gtk_window_set_default_size(window, w.width, w.height);
    GdkGeometry hints{};
    int flags = 0;
    if (w.min_width || w.min_height) {
        hints.min_width = w.min_width.value_or(0);
        hints.min_height = w.min_height.value_or(0);
        flags |= GDK_HINT_MIN_SIZE;
    }
    if (w.max_width || w.max_height) {
        hints.max_width = w.max_width.value_or(G_MAXINT);
        hints.max_height = w.max_height.value_or(G_MAXINT);
        flags |= GDK_HINT_MAX_SIZE;
    }
    if (flags) gtk_window_set_geometry_hints(window, nullptr, &hints, static_cast<GdkWindowHints>(flags));
    gtk_window_set_resizable(window, w.resizable);
    gtk_window_set_decorated(window, w.decorations);
    gtk_window_set_deletable(window, w.closable);
    gtk_window_set_skip_taskbar_hint(window, w.skip_taskbar);
    gtk_window_set_keep_above(window, w.always_on_top);
    gtk_window_set_keep_below(window, w.always_on_bottom);
    gtk_window_set_accept_focus(window, w.focusable);
    gtk_window_set_focus_on_map(window, w.focus);
    if (w.visible_on_all_workspaces) gtk_window_stick(window);
    if (w.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    if (w.x && w.y) gtk_window_move(window, *w.x, *w.y);
    if (w.maximized) gtk_window_maximize(window);
    if (w.fullscreen) gtk_window_fullscreen(window);

    if (icon.rgba) {
        GBytes* pixels = g_bytes_new_static(icon.rgba, static_cast<gsize>(icon.width) * icon.height * 4);
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                      icon.height, icon.width * 4);
        gtk_window_set_icon(window, pixbuf);
        gtk_window_set_default_icon(pixbuf);
        g_object_unref(pixbuf);
        g_bytes_unref(pixels);
    }
}

// Whether this run is driven by WebKitWebDriver: only the test copy, and only when asked for;
// the product ignores the variable (see automation.hpp).
bool automation_requested() {
    return automation_built_in() && std::getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;
}

// The process environment, set before GTK and WebKit start; the web processes inherit it.
void prepare_environment(const AppContext& context, bool automated) {
    if (!automation_built_in()) {
        // WebKit starts its remote inspector for these alone; the program offers no way in.
        g_unsetenv("WEBKIT_INSPECTOR_SERVER");
        g_unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
    }
    // The program keeps no files, also not through the libraries under it: the GL driver's
    // shader cache and dconf's runtime file would otherwise appear in the user's directories.
    g_setenv("MESA_SHADER_CACHE_DISABLE", "true", TRUE);
    // Nothing is composited (see the hardware acceleration policy below): the renderer that
    // shares GPU buffers with the web process would only cost memory (about 5 MiB). Under
    // automation both stay at WebKit's defaults: WebDriver's screenshots wait for ever
    // without them (WebKitGTK 2.50).
    if (!automated) g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", TRUE);
    g_setenv("GSETTINGS_BACKEND", "memory", TRUE);
    g_set_prgname(context.package_info.package_name.c_str());
    g_set_application_name(context.config.product_name.c_str());
}

// The window's state, with the command handler (or one that knows no command) and a fresh
// bridge secret.
Shell* new_shell(AppContext context, const StateManager& states, const CommandHandler& handler,
                 bool automated) {
    // Lives until the process ends.
    auto* shell = new Shell(std::move(context));
    shell->states = &states;
    shell->handler = handler ? handler : [](const StateManager&, commands::InvokeCall call) {
        call.respond({false, "Command " + call.command + " not found"});
    };
    shell->secret = webview::random_secret();
    shell->automation = automated;
    shell->page_uri = std::string(kPageOrigin) + "/" + shell->context.config.windows.front().url;
    return shell;
}

WebKitWebContext* new_web_context(Shell* shell) {
    // Nothing is kept between runs: no cookies, storage or caches on disk.
    WebKitWebContext* web = webkit_web_context_new_ephemeral();
    // One page that is never navigated away from: no page cache, small memory caches.
    webkit_web_context_set_cache_model(web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    if (shell->automation) {
        webkit_web_context_set_automation_allowed(web, TRUE);
        g_signal_connect(web, "automation-started", G_CALLBACK(webview::on_automation_started), shell);
    }
    webview::register_page_scheme(web, shell);
    g_signal_connect(web, "download-started", G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download) {
                         webkit_download_cancel(download);
                     }),
                     nullptr);
    return web;
}

// The content filter, and the bridge when the page is to have it; an error text when the
// filter cannot be compiled.
std::optional<std::string> new_content_manager(Shell* shell, WebKitUserContentManager*& out) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (auto error = webview::install_content_filter(content)) return error;
    if (shell->context.config.global_bridge) webview::install_bridge(content, shell);
    out = content;
    return std::nullopt;
}

// Under automation, hardware acceleration stays at WebKit's default as well: WebDriver's
// screenshots need compositing (see prepare_environment).
WebKitSettings* new_view_settings(const WindowConfig& config, const Shell* shell) {
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, config.devtools.value_or(false));
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_javascript(settings, !config.javascript_disabled);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    // Without a GPU, accelerated compositing runs GL in software and, with the shader cache
    // off (no files), compiles its shaders at every start: about 2 s more to the first paint
    // and 120 MiB more memory. The page has no animation or 3D that needs it.
    if (!shell->automation)
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    if (config.user_agent) webkit_settings_set_user_agent(settings, config.user_agent->c_str());
    return settings;
}

// The view, which takes the context, the content manager and the settings.
void create_view(Shell* shell, WebKitWebContext* web, WebKitUserContentManager* content,
                 WebKitSettings* settings) {
    shell->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager",
                                               content, "settings", settings, "is-controlled-by-automation",
                                               shell->automation ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    webview::connect_navigation_policy(shell);
}

// The top-level window around the view; closing it (or the page's window.close()) ends the
// event loop.
void create_window(Shell* shell, const WindowConfig& config) {
    shell->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    apply_window_settings(GTK_WINDOW(shell->window), config, shell->context.default_window_icon);
    gtk_container_add(GTK_CONTAINER(shell->window), GTK_WIDGET(shell->view));
    g_signal_connect(shell->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         static_cast<Shell*>(data)->view_gone = true;
                         gtk_main_quit();
                     }),
                     shell);
    g_signal_connect(shell->view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer window) {
                         gtk_widget_destroy(GTK_WIDGET(window));
                     }),
                     shell->window);
}

// `render_device` is taken back once the load has started the web process (see Builder::run).
void show_page(Shell* shell, const WindowConfig& config, const ScopedEnv& render_device) {
    webkit_web_view_load_uri(shell->view, shell->page_uri.c_str());  // starts the web process
    render_device.restore();
    if (config.visible) gtk_widget_show_all(shell->window);
    if (config.focus) gtk_widget_grab_focus(GTK_WIDGET(shell->view));
}

[[noreturn]] void run_event_loop_and_exit() {
    gtk_main();

    // Commands still running get up to 10 s to finish (a dead IMAP connection must not hold
    // the exit); then the process ends with the loop's code.
    commands::shutdown_runtime();
    std::fflush(nullptr);
    std::_Exit(0);
}

}  // namespace

Builder& Builder::plugin(Plugin plugin) {
    plugins_.insert_or_assign(plugin.name, plugin);
    return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
    handler_ = std::move(handler);
    return *this;
}

Builder& Builder::setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
}

bool Builder::has_plugin(std::string_view name) const { return plugins_.count(std::string(name)) != 0; }

std::string Builder::run(AppContext context) {
    if (context.config.windows.empty()) return "the application context has no window";
    const bool automated = automation_requested();
    prepare_environment(context, automated);
    // Nor does this process draw with GL: GDK's GL set-up and WebKit's look-up of the GPU's
    // render device for the web process would each load the GL driver, and with it Mesa's
    // LLVM (about 10 MiB of private memory). Both variables are taken back once read, so
    // programs started from here keep their GL; under automation both stay as they are.
    const ScopedEnv no_gdk_gl("GDK_GL", automated ? nullptr : "disable");
    const ScopedEnv no_render_device("WEBKIT_WEB_RENDER_DEVICE_FILE", automated ? nullptr : "/dev/null");
    if (!gtk_init_check(nullptr, nullptr)) return "failed to initialize GTK: cannot open the display";
    no_gdk_gl.restore();

    if (setup_) {
        if (auto error = setup_()) return "setup failed: " + *error;
    }

    Shell* shell = new_shell(std::move(context), states_, handler_, automated);
    const WindowConfig& config = shell->context.config.windows.front();
    WebKitWebContext* web = new_web_context(shell);
    WebKitUserContentManager* content = nullptr;
    if (auto error = new_content_manager(shell, content)) return *error;
    create_view(shell, web, content, new_view_settings(config, shell));
    create_window(shell, config);
    show_page(shell, config, no_render_device);
    run_event_loop_and_exit();
}

}  // namespace velmorind::shell
