// The commands that borrow the account's IMAP client for one blocking job: take it out of its
// slot, hand it to the job, put it back when the job returns it, answer.
#include <utility>

#include "commands/commands.hpp"

namespace velmorind::commands {

using mail::ImapClient;

namespace {

// The outcome of lending: the operation's result, or a text that ends the command before it.
template <class T>
struct Lent {
    std::optional<mail::Result<T>> result;
    std::string error;
};

// Lends the client to a blocking job that runs `op(client)` and returns its result. While the
// client is out, the slot is empty and other commands answer "연결되지 않음" at once.
// `op` is moved from (a named local of the caller: see Runtime::run_blocking).
template <class T, class Op>
asio::awaitable<Lent<T>> lend_client(Runtime& rt, AppState& state, const char* job_name, Op& op) {
    std::optional<ImapClient> client;
    std::uint64_t generation = 0;
    {
        auto imap = state.imap.lock();
        if (imap.poisoned()) co_return Lent<T>{std::nullopt, kPoisoned};
        if (!imap->client) co_return Lent<T>{std::nullopt, kNotConnected};
        client = std::move(imap->client);
        imap->client.reset();
        generation = imap->generation;
    }

    // The job owns the client; if the job fails, the client goes down with it.
    auto job = [c = std::move(*client), op = std::move(op)]() mutable {
        mail::Result<T> r = op(c);
        return std::pair<ImapClient, mail::Result<T>>(std::move(c), std::move(r));
    };
    auto outcome = co_await rt.run_blocking(job_name, job);
    client.reset();
    if (!outcome.value) co_return Lent<T>{std::nullopt, "스레드 오류: " + outcome.failure};

    client.emplace(std::move(outcome.value->first));
    Lent<T> lent{std::move(outcome.value->second), {}};
    outcome.value.reset();
    bool poisoned = false;
    {
        auto imap = state.imap.lock();
        poisoned = imap.poisoned();
        // Back only into the session it was lent from, and only into an empty slot; otherwise
        // (connect, disconnect or logout ran meanwhile) it is logged out below.
        if (!poisoned && imap->generation == generation && !imap->client) {
            imap->client = std::move(client);
            client.reset();
        }
    }
    client.reset();  // a discarded client logs out, outside the lock
    if (poisoned) co_return Lent<T>{std::nullopt, kPoisoned};
    co_return lent;
}

// The answer for a lent operation's outcome: an early error, the MailError's display text, or
// the value written by `to_json`.
template <class T, class ToJson>
InvokeResponse answer(Lent<T>& lent, ToJson to_json) {
    if (!lent.result) return answer_error(std::move(lent.error));
    if (!lent.result->ok()) return answer_error(lent.result->error().display());
    try {
        if constexpr (std::is_void_v<T>) {
            return answer_true();
        } else {
            return answer_ok(to_json(lent.result->value()));
        }
    } catch (const std::exception& e) {
        return answer_error(e.what());
    }
}

constexpr auto no_json = [](auto&&) { return std::string(); };

}  // namespace

asio::awaitable<InvokeResponse> get_folders(Runtime& rt, AppState& state, ArgReader&) {
    auto op = [](ImapClient& c) { return c.list_folders(); };
    auto lent = co_await lend_client<std::vector<mail::FolderInfo>>(rt, state, "get_folders_job", op);
    co_return answer(lent, [](const auto& v) { return mail::to_json(v); });
}

asio::awaitable<InvokeResponse> get_mail_list(Runtime& rt, AppState& state, ArgReader& args) {
    auto folder = args.text("folder");
    if (!folder) co_return answer_error(args.rejection());
    auto start = args.u32("start");
    if (!start) co_return answer_error(args.rejection());
    auto count = args.u32("count");
    if (!count) co_return answer_error(args.rejection());
    auto op = [folder = std::move(*folder), start = *start, count = *count](ImapClient& c) {
        return c.get_mail_list(folder, start, count);
    };
    auto lent = co_await lend_client<std::vector<mail::MailHeader>>(rt, state, "get_mail_list_job", op);
    co_return answer(lent, [](const auto& v) { return mail::to_json(v); });
}

asio::awaitable<InvokeResponse> get_mail(Runtime& rt, AppState& state, ArgReader& args) {
    auto folder = args.text("folder");
    if (!folder) co_return answer_error(args.rejection());
    auto uid = args.u32("uid");
    if (!uid) co_return answer_error(args.rejection());
    auto op = [folder = std::move(*folder), uid = *uid](ImapClient& c) {
            // Opening marks read on the server, even when the fetch that follows fails.
            (void)c.mark_as_read(folder, uid);
            return c.get_mail(folder, uid);
        };
    auto lent = co_await lend_client<mail::MailDetail>(rt, state, "get_mail_job", op);
    co_return answer(lent, [](const mail::MailDetail& d) { return d.to_json(); });
}

asio::awaitable<InvokeResponse> search_mail(Runtime& rt, AppState& state, ArgReader& args) {
    auto folder = args.text("folder");
    if (!folder) co_return answer_error(args.rejection());
    auto query = args.text("query");
    if (!query) co_return answer_error(args.rejection());
    auto op = [folder = std::move(*folder), query = std::move(*query)](ImapClient& c) {
            return c.search(folder, query);
        };
    auto lent = co_await lend_client<std::vector<std::uint32_t>>(rt, state, "search_mail_job", op);
    co_return answer(lent, [](const std::vector<std::uint32_t>& uids) {
        std::string out = "[";
        for (std::size_t i = 0; i < uids.size(); ++i) {
            if (i) out += ',';
            out += std::to_string(uids[i]);
        }
        return out + "]";
    });
}

asio::awaitable<InvokeResponse> mark_as_read(Runtime& rt, AppState& state, ArgReader& args) {
    auto folder = args.text("folder");
    if (!folder) co_return answer_error(args.rejection());
    auto uid = args.u32("uid");
    if (!uid) co_return answer_error(args.rejection());
    auto op = [folder = std::move(*folder), uid = *uid](ImapClient& c) {
            return c.mark_as_read(folder, uid);
        };
    auto lent = co_await lend_client<void>(rt, state, "mark_as_read_job", op);
    co_return answer(lent, no_json);
}

asio::awaitable<InvokeResponse> move_mail(Runtime& rt, AppState& state, ArgReader& args) {
    auto folder = args.text("folder");
    if (!folder) co_return answer_error(args.rejection());
    auto uid = args.u32("uid");
    if (!uid) co_return answer_error(args.rejection());
    auto target = args.text("targetFolder");
    if (!target) co_return answer_error(args.rejection());
    auto op = [folder = std::move(*folder), uid = *uid, target = std::move(*target)](ImapClient& c) {
            return c.move_mail(folder, uid, target);
        };
    auto lent = co_await lend_client<void>(rt, state, "move_mail_job", op);
    co_return answer(lent, no_json);
}

asio::awaitable<InvokeResponse> delete_mail(Runtime& rt, AppState& state, ArgReader& args) {
    auto folder = args.text("folder");
    if (!folder) co_return answer_error(args.rejection());
    auto uid = args.u32("uid");
    if (!uid) co_return answer_error(args.rejection());
    auto op = [folder = std::move(*folder), uid = *uid](ImapClient& c) {
            return c.delete_mail(folder, uid);
        };
    auto lent = co_await lend_client<void>(rt, state, "delete_mail_job", op);
    co_return answer(lent, no_json);
}

}  // namespace velmorind::commands
