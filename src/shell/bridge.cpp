// The bridge between the page and the command handler: the script message handler that checks
// origin and secret and hands the call on, and the answers marshalled back to the main thread.
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/runtime.hpp"
#include "log.hpp"
#include "mail/debug_text.hpp"
#include "shell/main_thread.hpp"
#include "shell/webview_parts.hpp"

namespace velmorind::shell {
namespace webview {
namespace {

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
    Shell* shell;
};

// The answer crosses to the web process as {ok, json[, bytes]}: json is the answer's JSON text
// as a string, parsed by the bridge script in the web process, and bytes the one-time names
// of its byte arrays (an attachment's bytes), which the script then fetches from the page
// scheme. Building the value here instead (jsc_value_new_from_json) takes seconds and
// gigabytes for a message with a large attachment; even as one base64 text the bytes cost a
// second of copies, and the UI process's JavaScript heap would hold them until it collects.
// The value belongs to the view's context: one built in a context of its own brought the UI
// process down inside webkit_script_message_reply_return_value.
void deliver(ReplyTarget target, commands::InvokeResponse response) {
    std::string text;
    if (response.ok) {
        text = response.body.empty() ? std::string("null") : std::move(response.body);
    } else {
        text = nlohmann::json(response.body).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    JSCValue* value = jsc_value_new_object(target.js, nullptr, nullptr);
    JSCValue* ok = jsc_value_new_boolean(target.js, response.ok);
    jsc_value_object_set_property(value, "ok", ok);
    g_object_unref(ok);
    GBytes* bytes = g_bytes_new_static(text.data(), text.size());
    JSCValue* json = jsc_value_new_string_from_bytes(target.js, bytes);
    g_bytes_unref(bytes);
    jsc_value_object_set_property(value, "json", json);
    g_object_unref(json);
    if (response.ok && !response.byte_arrays.empty()) {
        JSCValue* names = jsc_value_new_array(target.js, G_TYPE_NONE);
        for (std::size_t k = 0; k < response.byte_arrays.size(); ++k) {
            std::string name = random_secret();
            JSCValue* item = jsc_value_new_string(target.js, name.c_str());
            jsc_value_object_set_property_at_index(names, static_cast<guint>(k), item);
            g_object_unref(item);
            target.shell->answer_bytes.emplace(std::move(name), std::move(response.byte_arrays[k]));
        }
        jsc_value_object_set_property(value, "bytes", names);
        g_object_unref(names);
    }
    webkit_script_message_reply_return_value(target.reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(target.reply);
    g_object_unref(target.js);
}

void post_to_main(ReplyTarget target, commands::InvokeResponse response) {
    post_to_main_thread([target, response = std::move(response)]() mutable {
        if (target.shell->view_gone) {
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
                       JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))), shell};
    auto pending = std::make_shared<PendingReply>(target, command);

    // No plugin command is granted: refused before any plugin sees it. So a link in a mail
    // that the shell-open script hands to "open" opens nothing, on purpose.
    if (std::string_view(command).starts_with("plugin:")) {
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

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

}  // namespace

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

void install_bridge(WebKitUserContentManager* content, Shell* shell) {
    const std::string handler_name(kBridgeHandlerName);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, handler_name.c_str(), nullptr);
    g_signal_connect(content, ("script-message-with-reply-received::" + handler_name).c_str(),
                     G_CALLBACK(on_bridge_message), shell);
    const std::string allow = std::string(kPageOrigin) + "/*";
    const gchar* allow_list[] = {allow.c_str(), nullptr};
    for (std::string_view script : shell->context.global_scripts) {
        const std::string source =
            replace_all(replace_all(std::string(script), kBridgeSecretPlaceholder, shell->secret),
                        kAnswerBytesPlaceholder, std::string(kPageOrigin) + std::string(kAnswerBytesPath));
        WebKitUserScript* user_script =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
        webkit_user_content_manager_add_script(content, user_script);
        webkit_user_script_unref(user_script);
    }
}

}  // namespace webview

std::string not_allowed_message(std::string_view command) {
    return std::string(command) + " not allowed: no permission grants this command";
}

}  // namespace velmorind::shell
