// The shell on Linux: one GTK 3 window holding a WebKitGTK view that shows the embedded page
// from the app: scheme, with the bridge between the page and the command handler.
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <sys/random.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "commands/runtime.hpp"
#include "log.hpp"
#include "mail/debug_text.hpp"
#include "shell/automation.hpp"
#include "shell/builder.hpp"
#include "shell/main_thread.hpp"
#include "shell/scoped_env.hpp"

namespace velmorind::shell {
namespace {

constexpr const char* kLogTarget = "velmorind_mail_lib::shell";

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
};

bool starts_with(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

// Our origin: "app://velmorind" followed by the end, a path, a query or a fragment.
bool is_our_origin(std::string_view uri) {
    if (!starts_with(uri, kPageOrigin)) return false;
    if (uri.size() == kPageOrigin.size()) return true;
    const char next = uri[kPageOrigin.size()];
    return next == '/' || next == '?' || next == '#';
}

// Frame documents given inline; the top frame is held to our origin separately.
bool is_inline_document(std::string_view uri) {
    return uri == "about:blank" || uri == "about:srcdoc";
}

std::string random_secret() {
    unsigned char bytes[32];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) raise_failure(std::string("cannot read random bytes: ") + std::strerror(errno));
        got += static_cast<std::size_t>(n);
    }
    static const char* hex = "0123456789abcdef";
    std::string s;
    for (unsigned char b : bytes) {
        s += hex[b >> 4];
        s += hex[b & 15];
    }
    return s;
}

bool equal_in_constant_time(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// ---- answers, marshalled to the main thread ----

struct ReplyTarget {
    WebKitScriptMessageReply* reply;  // one reference
    JSCContext* js;                   // one reference
};

// The answer crosses to the web process as {ok, json}: json is the answer's JSON text as a
// string, parsed by the bridge script in the web process. Building the value here instead
// (jsc_value_new_from_json) takes seconds and gigabytes for a message with a large
// attachment, whose bytes are a JSON array of numbers, and the built value is copied again
// element by element on its way to the web process.
void deliver(ReplyTarget target, commands::InvokeResponse response) {
    std::string text;
    if (response.ok) {
        text = response.body.empty() ? std::string("null") : std::move(response.body);
    } else {
        text = nlohmann::json(response.body).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    GBytes* bytes = g_bytes_new_static(text.data(), text.size());
    JSCValue* json = jsc_value_new_string_from_bytes(target.js, bytes);
    g_bytes_unref(bytes);
    std::string().swap(text);
    JSCValue* value = jsc_value_new_object(target.js, nullptr, nullptr);
    JSCValue* ok = jsc_value_new_boolean(target.js, response.ok);
    jsc_value_object_set_property(value, "ok", ok);
    jsc_value_object_set_property(value, "json", json);
    webkit_script_message_reply_return_value(target.reply, value);
    g_object_unref(ok);
    g_object_unref(json);
    g_object_unref(value);
    webkit_script_message_reply_unref(target.reply);
    g_object_unref(target.js);
}

// Set on the main thread when the window (and with it the view) is destroyed.
bool view_gone = false;

void post_to_main(ReplyTarget target, commands::InvokeResponse response) {
    post_to_main_thread([target, response = std::move(response)]() mutable {
        if (view_gone) {
            // Nobody is left to read the answer.
            webkit_script_message_reply_unref(target.reply);
            g_object_unref(target.js);
            return;
        }
        deliver(target, std::move(response));
    });
}

// Answers the page's promise exactly once, from whichever thread; a call that is dropped
// without an answer is still answered, so no promise waits for ever.
class PendingReply {
public:
    PendingReply(ReplyTarget target, std::string command) : target_(target), command_(std::move(command)) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    ~PendingReply() {
        if (target_) post_to_main(*target_, {false, "command " + command_ + " ended without an answer"});
    }
    void answer(commands::InvokeResponse response) {
        std::optional<ReplyTarget> target;
        {
            std::lock_guard lock(mutex_);
            target = std::exchange(target_, std::nullopt);
        }
        if (target) post_to_main(*target, std::move(response));
    }

private:
    std::mutex mutex_;
    std::optional<ReplyTarget> target_;
    std::string command_;
};

// ---- the page protocol ----

void finish_not_found(WebKitURISchemeRequest* request, const char* what) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found: %s", what);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
    const auto* shell = static_cast<const Shell*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    if (!uri || !is_our_origin(uri)) {
        finish_not_found(request, uri ? uri : "");
        return;
    }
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
    auto* bytes_owner = new std::vector<std::uint8_t>(std::move(asset->bytes));
    GBytes* bytes = g_bytes_new_with_free_func(
        bytes_owner->data(), bytes_owner->size(),
        [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, bytes_owner);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, asset->mime_type.c_str());
    // Also as a header, for the page's own fetch() of its files; no security policy header.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", asset->mime_type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// ---- the bridge ----

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    const char* view_uri = webkit_web_view_get_uri(shell->view);
    if (!view_uri || !is_our_origin(view_uri)) {
        VM_LOG_WARN(kLogTarget, "다른 출처의 페이지에서 온 호출 거부");
        webkit_script_message_reply_return_error_message(reply, "access denied");
        return TRUE;
    }
    nlohmann::json message;
    if (gchar* text = jsc_value_to_json(value, 0)) {
        message = nlohmann::json::parse(text, nullptr, false);
        g_free(text);
    }
    const auto secret = message.is_object() ? message.find("secret") : message.end();
    if (!message.is_object() || secret == message.end() || !secret->is_string() ||
        !equal_in_constant_time(secret->get_ref<const std::string&>(), shell->secret)) {
        VM_LOG_WARN(kLogTarget, "브리지 비밀 값이 없는 호출 거부");
        webkit_script_message_reply_return_error_message(reply, "access denied");
        return TRUE;
    }
    const auto cmd = message.find("cmd");
    const std::string command = cmd != message.end() && cmd->is_string() ? cmd->get<std::string>() : "";

    ReplyTarget target{webkit_script_message_reply_ref(reply),
                       JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
    auto pending = std::make_shared<PendingReply>(target, command);

    // No plugin command is granted: refused before any plugin sees it.
    if (starts_with(command, "plugin:")) {
        pending->answer({false, not_allowed_message(command)});
        return TRUE;
    }
    commands::InvokeCall call;
    call.command = command;
    auto args = message.find("args");
    if (args != message.end() && args->is_string()) {
        // The bridge sends the arguments as JSON text.
        *args = nlohmann::json::parse(args->get_ref<const std::string&>(), nullptr, false);
        if (args->is_discarded()) {
            pending->answer({false, "invalid args for command `" + command + "`: the arguments are not JSON"});
            return TRUE;
        }
    }
    if (args == message.end() || args->is_null()) {
        call.args = nlohmann::json::object();
    } else if (args->is_object()) {
        call.args = std::move(*args);
    } else {
        pending->answer({false, "invalid args for command `" + command + "`: the arguments must be an object"});
        return TRUE;
    }
    call.respond = [pending](commands::InvokeResponse response) { pending->answer(std::move(response)); };
    try {
        shell->handler(*shell->states, std::move(call));
    } catch (const std::exception& e) {
        // The pending reply answers the promise when the last copy of the call goes away.
        VM_LOG_ERROR(kLogTarget, "명령 처리 실패: {}", mail::debug_quote(e.what()));
    }
    return TRUE;
}

// ---- navigation ----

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
    const auto* shell = static_cast<const Shell*>(data);
    const char* uri = webkit_web_view_get_uri(view);
    if (uri && is_our_origin(uri)) return;
    VM_LOG_WARN(kLogTarget, "최상위 프레임이 앱 출처를 벗어나 페이지를 다시 불러옴");
    webkit_web_view_load_uri(view, shell->page_uri.c_str());
}

// ---- automation (WebKitWebDriver): only in the test copy of the program, and only when WebKit's
// inspector server is asked for ----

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

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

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

}  // namespace

std::string not_allowed_message(std::string_view command) {
    return std::string(command) + " not allowed: no permission grants this command";
}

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
    // The program keeps no files, also not through the libraries under it: the GL driver's
    // shader cache and dconf's runtime file would otherwise appear in the user's directories.
    // The web processes inherit these.
    g_setenv("MESA_SHADER_CACHE_DISABLE", "true", TRUE);
    // Nothing is composited (see the hardware acceleration policy below): the renderer that
    // shares GPU buffers with the web process would only cost memory (about 5 MiB). Under
    // automation both stay at WebKit's defaults: WebDriver's screenshots wait for ever
    // without them (WebKitGTK 2.50).
    const bool automated = std::getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;
    if (!automated) g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", TRUE);
    g_setenv("GSETTINGS_BACKEND", "memory", TRUE);
    // Nor does this process draw with GL: GDK's GL set-up and WebKit's look-up of the GPU's
    // render device for the web process would each load the GL driver, and with it Mesa's
    // LLVM (about 10 MiB of private memory). Both variables are taken back once read, so
    // programs started from here keep their GL.
    const ScopedEnv no_gdk_gl("GDK_GL", automated ? nullptr : "disable");
    const ScopedEnv no_render_device("WEBKIT_WEB_RENDER_DEVICE_FILE", automated ? nullptr : "/dev/null");
    g_set_prgname(context.package_info.package_name.c_str());
    g_set_application_name(context.config.product_name.c_str());
    if (!gtk_init_check(nullptr, nullptr)) return "failed to initialize GTK: cannot open the display";
    no_gdk_gl.restore();

    if (setup_) {
        if (auto error = setup_()) return "setup failed: " + *error;
    }

    // Lives until the process ends.
    auto* shell = new Shell(std::move(context));
    shell->states = &states_;
    shell->handler = handler_ ? handler_ : [](const StateManager&, commands::InvokeCall call) {
        call.respond({false, "Command " + call.command + " not found"});
    };
    shell->secret = random_secret();
    shell->automation = automation_built_in() && std::getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;
    if (!automation_built_in()) {
        // WebKit starts its remote inspector for these alone; the program offers no way in.
        g_unsetenv("WEBKIT_INSPECTOR_SERVER");
        g_unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
    }
    const WindowConfig& config = shell->context.config.windows.front();
    shell->page_uri = std::string(kPageOrigin) + "/" + config.url;

    // Nothing is kept between runs: no cookies, storage or caches on disk.
    WebKitWebContext* web = webkit_web_context_new_ephemeral();
    // One page that is never navigated away from: no page cache, small memory caches.
    webkit_web_context_set_cache_model(web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    if (shell->automation) {
        webkit_web_context_set_automation_allowed(web, TRUE);
        g_signal_connect(web, "automation-started", G_CALLBACK(on_automation_started), shell);
    }
    webkit_web_context_register_uri_scheme(web, std::string(kPageScheme).c_str(), on_page_request, shell, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kPageScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kPageScheme).c_str());
    g_signal_connect(web, "download-started", G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download) {
                         webkit_download_cancel(download);
                     }),
                     nullptr);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (auto error = install_content_filter(content)) return *error;
    if (shell->context.config.global_bridge) {
        const std::string handler_name(kBridgeHandlerName);
        webkit_user_content_manager_register_script_message_handler_with_reply(content, handler_name.c_str(),
                                                                                nullptr);
        g_signal_connect(content, ("script-message-with-reply-received::" + handler_name).c_str(),
                         G_CALLBACK(on_bridge_message), shell);
        const std::string allow = std::string(kPageOrigin) + "/*";
        const gchar* allow_list[] = {allow.c_str(), nullptr};
        for (std::string_view script : shell->context.global_scripts) {
            const std::string source = replace_all(std::string(script), kBridgeSecretPlaceholder, shell->secret);
            WebKitUserScript* user_script = webkit_user_script_new(
                source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                allow_list, nullptr);
            webkit_user_content_manager_add_script(content, user_script);
            webkit_user_script_unref(user_script);
        }
    }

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

    shell->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager",
                                               content, "settings", settings, "is-controlled-by-automation",
                                               shell->automation ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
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

    shell->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    apply_window_settings(GTK_WINDOW(shell->window), config, shell->context.default_window_icon);
    gtk_container_add(GTK_CONTAINER(shell->window), GTK_WIDGET(shell->view));
    g_signal_connect(shell->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                         view_gone = true;
                         gtk_main_quit();
                     }),
                     nullptr);
    g_signal_connect(shell->view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer window) {
                         gtk_widget_destroy(GTK_WIDGET(window));
                     }),
                     shell->window);

    webkit_web_view_load_uri(shell->view, shell->page_uri.c_str());  // starts the web process
    no_render_device.restore();
    if (config.visible) gtk_widget_show_all(shell->window);
    if (config.focus) gtk_widget_grab_focus(GTK_WIDGET(shell->view));

    gtk_main();

    // Commands still running get up to 10 s to finish (a dead IMAP connection must not hold
    // the exit); then the process ends with the loop's code.
    commands::shutdown_runtime();
    std::fflush(nullptr);
    std::_Exit(0);
}

}  // namespace velmorind::shell
