#pragma once
// The bodies of the asynchronous commands and their typed arguments. The dispatcher reads a
// command's arguments struct before its body runs (stopping at the first rejection, before any
// slot is touched), so a body starts from arguments that are already whole.
#include <cstdint>
#include <string>
#include <vector>

#include "commands/runtime.hpp"  // first: it settles asio's configuration

#include "commands/args.hpp"
#include "commands/dispatcher.hpp"
#include "mail/error.hpp"
#include "state.hpp"

namespace velmorind::commands {

inline constexpr const char* kPoisoned = "poisoned lock: another task failed inside";
inline constexpr const char* kNotConnected = mail::texts::kNotConnected;

inline InvokeResponse answer_ok(std::string json) { return InvokeResponse{true, std::move(json)}; }
inline InvokeResponse answer_true() { return InvokeResponse{true, "true"}; }
inline InvokeResponse answer_error(std::string text) {
    return InvokeResponse{false, std::move(text)};
}

// ---- arguments: each `read` names its keys in the order they are checked ----

struct NoArgs {
    bool read(ArgReader&) { return true; }
};

struct ConnectArgs {
    std::string server, username, password;
    bool read(ArgReader& a) {
        return a.read("server", server) && a.read("username", username) &&
               a.read("password", password);
    }
};

struct MailListArgs {
    std::string folder;
    std::uint32_t start = 0, count = 0;
    bool read(ArgReader& a) {
        return a.read("folder", folder) && a.read("start", start) && a.read("count", count);
    }
};

// One message: get_mail, mark_as_read, delete_mail.
struct MailRef {
    std::string folder;
    std::uint32_t uid = 0;
    bool read(ArgReader& a) { return a.read("folder", folder) && a.read("uid", uid); }
};

struct SearchArgs {
    std::string folder, query;
    bool read(ArgReader& a) { return a.read("folder", folder) && a.read("query", query); }
};

struct MoveArgs {
    std::string folder;
    std::uint32_t uid = 0;
    std::string target;
    bool read(ArgReader& a) {
        return a.read("folder", folder) && a.read("uid", uid) && a.read("targetFolder", target);
    }
};

struct SendArgs {
    std::vector<std::string> to, cc;
    std::string subject, body;
    bool is_html = false;
    bool read(ArgReader& a) {
        return a.read("to", to) && a.read("cc", cc) && a.read("subject", subject) &&
               a.read("body", body) && a.read("isHtml", is_html);
    }
};

// ---- bodies: each owns its arguments ----

// Session commands.
asio::awaitable<InvokeResponse> connect(Runtime& rt, AppState& state, ConnectArgs args);
asio::awaitable<InvokeResponse> disconnect(Runtime& rt, AppState& state, NoArgs args);
asio::awaitable<InvokeResponse> logout(Runtime& rt, AppState& state, NoArgs args);

// Commands that borrow the IMAP client for one blocking job.
asio::awaitable<InvokeResponse> get_folders(Runtime& rt, AppState& state, NoArgs args);
asio::awaitable<InvokeResponse> get_mail_list(Runtime& rt, AppState& state, MailListArgs args);
asio::awaitable<InvokeResponse> get_mail(Runtime& rt, AppState& state, MailRef args);
asio::awaitable<InvokeResponse> search_mail(Runtime& rt, AppState& state, SearchArgs args);
asio::awaitable<InvokeResponse> mark_as_read(Runtime& rt, AppState& state, MailRef args);
asio::awaitable<InvokeResponse> move_mail(Runtime& rt, AppState& state, MoveArgs args);
asio::awaitable<InvokeResponse> delete_mail(Runtime& rt, AppState& state, MailRef args);

asio::awaitable<InvokeResponse> send_mail(Runtime& rt, AppState& state, SendArgs args);

}  // namespace velmorind::commands
