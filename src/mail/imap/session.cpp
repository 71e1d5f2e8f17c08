#include "mail/imap/session.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>

#include "log.hpp"
#include "mail/ascii.hpp"

namespace velmorind::mail {

using imap::Arg;
using imap::ImapError;
using imap::Outcome;
using imap::Response;

namespace {

// FETCH or UID FETCH: the only commands whose answers may carry message bodies we keep.
bool fetches(const std::vector<Arg>& args) {
    // The words as they go out, whether one atom holds one word or several.
    std::string head;
    for (const Arg& a : args) {
        if (a.kind != Arg::Kind::Atom || head.size() > 10) break;
        head += ascii::upper(a.text) + ' ';
    }
    return head.starts_with("FETCH ") || head.starts_with("UID FETCH ");
}

// What no argument may hold, whatever the command: checked before a byte of it is sent.
std::optional<ImapError> invalid(const Arg& a) {
    if (a.text.find('\0') != std::string::npos)
        return ImapError{ImapError::Kind::Validation, "argument holds a NUL byte"};
    if (a.kind == Arg::Kind::Atom && a.text.find_first_of("\r\n") != std::string::npos)
        return ImapError{ImapError::Kind::Validation, "protocol word holds CR or LF"};
    return std::nullopt;
}

}  // namespace

ImapSession::ImapSession(std::unique_ptr<imap::ByteStream> stream, imap::ReaderLimits limits)
    : stream_(std::move(stream)), reader_(*stream_, limits) {}

ImapSession::~ImapSession() = default;

Outcome<void> ImapSession::fail(ImapError error) {
    if (error.breaks_session()) {
        // The stream position is unknown after this: nothing more can be read reliably.
        broken_ = error;
        stream_->close();
    }
    return error;
}

void ImapSession::begin_operation() { reader_.begin_answer(); }

Outcome<void> ImapSession::read_greeting() {
    auto r = reader_.next_raw();
    if (!r) return fail(std::move(r).error());
    // A server that turns the connection away (too many connections, maintenance) says why in
    // a BYE greeting and closes: that text is the reason. Any other greeting is only waited
    // for, as one that does not parse may still come from a server that serves.
    auto greeting = imap::parse_response(std::move(r).value(), reader_.limits());
    if (greeting && greeting.value().kind == Response::Kind::Untagged &&
        greeting.value().name == "BYE")
        return fail({ImapError::Kind::Bye, std::move(greeting.value().text)});
    return {};
}

Outcome<Response> ImapSession::next_response() {
    auto r = reader_.next();
    if (!r) {
        // A BYE just before the connection ends explains the end better than the I/O error.
        if (last_bye_ && r.error().kind == ImapError::Kind::Io)
            return std::move(fail({ImapError::Kind::Bye, *last_bye_})).error();
        return std::move(fail(std::move(r).error())).error();
    }
    const Response& resp = r.value();
    if (resp.kind == Response::Kind::Untagged && resp.name == "BYE")
        last_bye_ = resp.text;
    else
        last_bye_.reset();
    return r;
}

Outcome<void> ImapSession::keep(Reply& reply, std::size_t& values, Response response) {
    values += response.values;
    if (reply.untagged.size() >= reader_.limits().max_responses || values > reader_.limits().max_values)
        return fail(imap::protocol_error("too many responses to one command"));
    reply.untagged.push_back(std::move(response));
    return {};
}

Outcome<ImapSession::Reply> ImapSession::ended(Reply reply, Response& end) {
    if (end.name == "OK") {
        reply.text = std::move(end.text);
        return reply;
    }
    return ImapError{end.name == "NO" ? ImapError::Kind::No : ImapError::Kind::Bad, std::move(end.text)};
}

Outcome<Response> ImapSession::read(Reply& reply, const std::string& tag) {
    for (;;) {
        auto r = next_response();
        if (!r) return std::move(r).error();
        Response& resp = r.value();
        if (resp.kind == Response::Kind::Untagged) {
            if (auto kept = keep(reply, answer_values_, std::move(resp)); !kept) return std::move(kept).error();
            continue;
        }
        if (resp.kind == Response::Kind::Tagged && resp.tag != tag) {
            auto e = fail(imap::protocol_error("response for an unknown tag"));
            return std::move(e).error();
        }
        return std::move(r).value();
    }
}

Outcome<ImapSession::Reply> ImapSession::run(const std::vector<Arg>& args, bool secret) {
    if (broken_) return *broken_;
    for (const Arg& a : args)
        if (auto e = invalid(a)) return *e;
    std::string tag = "A" + std::to_string(next_tag_++);
    answer_values_ = 0;
    reader_.want_fetch_bodies(fetches(args));
    Reply reply;
    std::string line = tag;
    std::string trace = tag;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const Arg& a = args[i];
        line += ' ';
        bool as_literal = a.kind == Arg::Kind::Literal ||
                          (a.kind == Arg::Kind::String && !imap::quotable(a.text));
        if (!as_literal) {
            std::string piece = a.kind == Arg::Kind::Atom ? a.text : imap::quote(a.text);
            line += piece;
            trace += ' ';
            trace += secret && i > 0 ? std::string("<hidden>") : piece;
            continue;
        }
        // Synchronising literal: announce, wait for the server's go-ahead, then the bytes.
        line += "{" + std::to_string(a.text.size()) + "}\r\n";
        trace += " {" + std::to_string(a.text.size()) + "}";
        if (auto w = stream_->write_all(line); !w) {
            auto e = fail(std::move(w).error());
            return std::move(e).error();
        }
        line.clear();
        auto r = read(reply, tag);
        if (!r) return std::move(r).error();
        if (r.value().kind == Response::Kind::Tagged) {
            VM_LOG_TRACE(log::kImap, "IMAP {} refused before literal", tag);
            if (r.value().name == "NO") return ImapError{ImapError::Kind::No, r.value().text};
            return ImapError{ImapError::Kind::Bad, r.value().text};
        }
        if (auto w = stream_->write_all(a.text); !w) {
            auto e = fail(std::move(w).error());
            return std::move(e).error();
        }
    }
    line += "\r\n";
    VM_LOG_TRACE(log::kImap, "IMAP > {}", trace);
    if (auto w = stream_->write_all(line); !w) {
        auto e = fail(std::move(w).error());
        return std::move(e).error();
    }
    return finish(std::move(reply), tag);
}

Outcome<ImapSession::Reply> ImapSession::finish(Reply reply, const std::string& tag) {
    for (;;) {
        auto r = read(reply, tag);
        if (!r) return std::move(r).error();
        Response& end = r.value();
        if (end.kind == Response::Kind::Continuation) continue;  // not expected here; ignored
        VM_LOG_TRACE(log::kImap, "IMAP < {} {} ({} untagged)", tag, end.name, reply.untagged.size());
        return ended(std::move(reply), end);
    }
}

std::vector<Outcome<ImapSession::Reply>> ImapSession::run_pipelined(
    const std::vector<std::vector<Arg>>& commands, std::vector<Response>* unclaimed) {
    std::vector<Outcome<Reply>> out;
    if (commands.empty()) return out;
    out.reserve(commands.size());
    bool plain = true;
    for (const auto& args : commands)
        for (const Arg& a : args)
            // Literals wait for the server's go-ahead, and invalid arguments are refused: both
            // take the one-by-one road.
            if (a.kind == Arg::Kind::Literal || invalid(a) ||
                (a.kind == Arg::Kind::String && !imap::quotable(a.text)))
                plain = false;
    if (!plain || broken_) {
        for (const auto& args : commands) out.push_back(run(args));
        return out;
    }
    std::vector<std::string> lines;
    std::vector<std::string> tags;
    reader_.want_fetch_bodies(std::any_of(commands.begin(), commands.end(), fetches));
    for (const auto& args : commands) {
        std::string tag = "A" + std::to_string(next_tag_++);
        std::string line = tag;
        for (const Arg& a : args) {
            line += ' ';
            line += a.kind == Arg::Kind::Atom ? a.text : imap::quote(a.text);
        }
        lines.push_back(line + "\r\n");
        tags.push_back(std::move(tag));
    }
    // A server may run pipelined commands at once and end them in any order: a tagged end
    // closes the command in flight that carries its tag. Untagged data cannot be told apart by
    // command; it goes to the oldest command still in flight (with answers in order, the one
    // whose end follows it), and a command that fails passes its data to `unclaimed`.
    std::vector<Reply> replies(commands.size());
    std::vector<std::size_t> values(commands.size(), 0);
    std::vector<std::optional<Outcome<Reply>>> ends(commands.size());
    // A server may stop reading commands while its answers wait unread (Dovecot does once its
    // output buffer is full). The commands in flight are therefore kept within a window that
    // the socket buffers always hold, and the window is refilled as answers are read: a write
    // never waits for the server to read, so the two sides never wait on each other.
    std::size_t written = 0, in_flight = 0, answered = 0, oldest = 0;
    while (answered < commands.size() && !broken_) {
        if (written < commands.size() && (written == answered || in_flight <= kPipelineWindow / 2)) {
            std::string batch;
            while (written < commands.size() &&
                   (written == answered || in_flight + lines[written].size() <= kPipelineWindow)) {
                VM_LOG_TRACE(log::kImap, "IMAP > {}",
                             std::string_view(lines[written]).substr(0, lines[written].size() - 2));
                batch += lines[written];
                in_flight += lines[written].size();
                ++written;
            }
            if (auto w = stream_->write_all(batch); !w) {
                (void)fail(std::move(w).error());
                break;
            }
        }
        auto r = next_response();
        if (!r) break;  // the session is broken now
        Response& resp = r.value();
        if (resp.kind == Response::Kind::Continuation) continue;  // not expected here; ignored
        if (resp.kind == Response::Kind::Untagged) {
            if (!keep(replies[oldest], values[oldest], std::move(resp))) break;
            continue;
        }
        std::size_t i = oldest;
        while (i < written && (ends[i] || tags[i] != resp.tag)) ++i;
        if (i == written) {
            (void)fail(imap::protocol_error("response for an unknown tag"));
            break;
        }
        VM_LOG_TRACE(log::kImap, "IMAP < {} {} ({} untagged)", tags[i], resp.name,
                     replies[i].untagged.size());
        if (resp.name != "OK" && unclaimed)
            std::move(replies[i].untagged.begin(), replies[i].untagged.end(),
                      std::back_inserter(*unclaimed));
        ends[i] = ended(std::exchange(replies[i], Reply{}), resp);
        in_flight -= lines[i].size();
        ++answered;
        while (oldest < written && ends[oldest]) ++oldest;
    }
    // Every command not answered shares the failure that ended the session.
    for (auto& end : ends) out.push_back(end ? std::move(*end) : Outcome<Reply>(*broken_));
    return out;
}

}  // namespace velmorind::mail
