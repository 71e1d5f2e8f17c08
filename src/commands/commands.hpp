#pragma once
// The bodies of the asynchronous commands. Each reads its own arguments (stopping at the first
// rejection, before touching any slot) and gives the answer that its task sends.
#include <string>

#include "commands/runtime.hpp"  // first: it settles asio's configuration

#include "commands/args.hpp"
#include "commands/dispatcher.hpp"
#include "commands/runtime.hpp"
#include "state.hpp"

namespace velmorind::commands {

inline constexpr const char* kPoisoned = "poisoned lock: another task failed inside";
inline constexpr const char* kNotConnected = "연결되지 않음";

inline InvokeResponse answer_ok(std::string json) { return InvokeResponse{true, std::move(json)}; }
inline InvokeResponse answer_true() { return InvokeResponse{true, "true"}; }
inline InvokeResponse answer_error(std::string text) {
    return InvokeResponse{false, std::move(text)};
}

// Session commands.
asio::awaitable<InvokeResponse> connect(Runtime& rt, AppState& state, ArgReader& args);
asio::awaitable<InvokeResponse> disconnect(Runtime& rt, AppState& state, ArgReader& args);
asio::awaitable<InvokeResponse> logout(Runtime& rt, AppState& state, ArgReader& args);

// Commands that borrow the IMAP client for one blocking job.
asio::awaitable<InvokeResponse> get_folders(Runtime& rt, AppState& state, ArgReader& args);
asio::awaitable<InvokeResponse> get_mail_list(Runtime& rt, AppState& state, ArgReader& args);
asio::awaitable<InvokeResponse> get_mail(Runtime& rt, AppState& state, ArgReader& args);
asio::awaitable<InvokeResponse> search_mail(Runtime& rt, AppState& state, ArgReader& args);
asio::awaitable<InvokeResponse> mark_as_read(Runtime& rt, AppState& state, ArgReader& args);
asio::awaitable<InvokeResponse> move_mail(Runtime& rt, AppState& state, ArgReader& args);
asio::awaitable<InvokeResponse> delete_mail(Runtime& rt, AppState& state, ArgReader& args);

asio::awaitable<InvokeResponse> send_mail(Runtime& rt, AppState& state, ArgReader& args);

}  // namespace velmorind::commands
