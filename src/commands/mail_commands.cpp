// The commands that borrow the account's IMAP client for one blocking job: take it out of its
// slot, hand it to the job, put it back when the job returns it, answer.
#include <utility>

#include "commands/commands.hpp"
#include "commands/slots.hpp"

namespace velmorind::commands {

using mail::ImapClient;

namespace {

// While the client is out, the slot is empty and other commands answer "연결되지 않음" at
// once rather than queue behind a job that may run long (a large fetch, a silent server).
SlotClient<ImapClient> take_client(AppState& state) {
    return client_from<ImapClient>(state.imap, kNotConnected, [](std::optional<ImapClient>& slot) {
        std::optional<ImapClient> taken = std::move(slot);
        slot.reset();
        return taken;
    });
}

// Puts the client back only into the session it was lent from, and only into an empty slot;
// otherwise (connect, disconnect or logout ran meanwhile) it logs out here, outside the lock.
// False when the slot is poisoned.
bool put_back(AppState& state, std::optional<ImapClient>& client, std::uint64_t generation) {
    bool poisoned = false;
    {
        auto imap = state.imap.lock();
        poisoned = imap.poisoned();
        if (!poisoned && imap->generation == generation && !imap->client) {
            imap->client = std::move(client);
            client.reset();
        }
    }
    client.reset();
    return !poisoned;
}

// The answer for an operation's result: the MailError's display text, or the value written
// by `to_json` (its JSON text, or the whole answer).
template <class T, class ToJson>
InvokeResponse answer(mail::Result<T>& result, ToJson to_json) {
    if (!result.ok()) return answer_error(result.error().display());
    try {
        if constexpr (std::is_void_v<T>) {
            return answer_true();
        } else if constexpr (std::is_same_v<decltype(to_json(result.value())), InvokeResponse>) {
            return to_json(result.value());
        } else {
            return answer_ok(to_json(result.value()));
        }
    } catch (const std::exception& e) {
        return answer_error(e.what());
    }
}

// Lends the client to a blocking job named `job_name` that runs `op(client)`, puts it back and
// answers with the operation's result.
template <class T, class Op, class ToJson>
asio::awaitable<InvokeResponse> on_lent_client(Runtime& rt, AppState& state, const char* job_name,
                                               Op op, ToJson to_json) {
    SlotClient<ImapClient> taken = take_client(state);
    if (!taken.client) co_return answer_error(taken.error);

    // The job owns the client, and a job that fails takes it down: the session may have
    // stopped mid-exchange, so the account is not connected again until the next connect.
    auto job = [c = std::move(*taken.client), op = std::move(op)]() mutable {
        mail::Result<T> r = op(c);
        return std::pair<ImapClient, mail::Result<T>>(std::move(c), std::move(r));
    };
    taken.client.reset();
    auto outcome = co_await rt.run_blocking(job_name, job);
    if (!outcome.value) co_return thread_error(outcome);

    std::optional<ImapClient> client(std::move(outcome.value->first));
    mail::Result<T> result = std::move(outcome.value->second);
    outcome.value.reset();
    if (!put_back(state, client, taken.generation)) co_return answer_error(kPoisoned);
    co_return answer(result, to_json);
}

constexpr auto no_json = [](auto&&) { return std::string(); };
constexpr auto records_json = [](const auto& v) { return mail::to_json(v); };

std::string uids_json(const std::vector<std::uint32_t>& uids) {
    std::string out = "[";
    for (std::size_t i = 0; i < uids.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(uids[i]);
    }
    return out + "]";
}

}  // namespace

// Each body only builds its operation from its arguments: the task is on_lent_client's.

asio::awaitable<InvokeResponse> get_folders(Runtime& rt, AppState& state, NoArgs) {
    auto op = [](ImapClient& c) { return c.list_folders(); };
    return on_lent_client<std::vector<mail::FolderInfo>>(rt, state, "get_folders_job",
                                                         std::move(op), records_json);
}

asio::awaitable<InvokeResponse> get_mail_list(Runtime& rt, AppState& state, MailListArgs args) {
    auto op = [folder = std::move(args.folder), start = args.start, count = args.count](ImapClient& c) {
        return c.get_mail_list(folder, start, count);
    };
    return on_lent_client<std::vector<mail::MailHeader>>(rt, state, "get_mail_list_job",
                                                         std::move(op), records_json);
}

asio::awaitable<InvokeResponse> get_mail(Runtime& rt, AppState& state, MailRef args) {
    auto op = [folder = std::move(args.folder), uid = args.uid](ImapClient& c) {
        // Opening marks read on the server even when the fetch that follows fails; the mark's
        // own failure is not the command's: the fetch answers for it.
        return c.open_mail(folder, uid);
    };
    // The attachments' bytes are moved into the answer apart from its text: written as JSON
    // numbers they would be four times their size and cost more than the fetch.
    auto to_answer = [](mail::MailDetail& d) {
        InvokeResponse response{true, {}};
        response.body = d.to_json_taking_bytes(response.byte_arrays);
        return response;
    };
    return on_lent_client<mail::MailDetail>(rt, state, "get_mail_job", std::move(op), to_answer);
}

asio::awaitable<InvokeResponse> search_mail(Runtime& rt, AppState& state, SearchArgs args) {
    auto op = [folder = std::move(args.folder), query = std::move(args.query)](ImapClient& c) {
        return c.search(folder, query);
    };
    return on_lent_client<std::vector<std::uint32_t>>(rt, state, "search_mail_job",
                                                      std::move(op), uids_json);
}

asio::awaitable<InvokeResponse> mark_as_read(Runtime& rt, AppState& state, MailRef args) {
    auto op = [folder = std::move(args.folder), uid = args.uid](ImapClient& c) {
        return c.mark_as_read(folder, uid);
    };
    return on_lent_client<void>(rt, state, "mark_as_read_job", std::move(op), no_json);
}

asio::awaitable<InvokeResponse> move_mail(Runtime& rt, AppState& state, MoveArgs args) {
    auto op = [folder = std::move(args.folder), uid = args.uid,
               target = std::move(args.target)](ImapClient& c) {
        return c.move_mail(folder, uid, target);
    };
    return on_lent_client<void>(rt, state, "move_mail_job", std::move(op), no_json);
}

asio::awaitable<InvokeResponse> delete_mail(Runtime& rt, AppState& state, MailRef args) {
    auto op = [folder = std::move(args.folder), uid = args.uid](ImapClient& c) {
        return c.delete_mail(folder, uid);
    };
    return on_lent_client<void>(rt, state, "delete_mail_job", std::move(op), no_json);
}

}  // namespace velmorind::commands
