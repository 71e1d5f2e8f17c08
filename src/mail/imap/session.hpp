#pragma once
// A logged-in IMAP connection: tags, sending commands with their arguments, collecting the
// untagged responses until the command's tagged end.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mail/imap/protocol.hpp"

namespace velmorind::mail {

class ImapSession {
public:
    explicit ImapSession(std::unique_ptr<imap::ByteStream> stream,
                         imap::ReaderLimits limits = {});
    ~ImapSession();
    ImapSession(const ImapSession&) = delete;
    ImapSession& operator=(const ImapSession&) = delete;

    // What a command brought back: its untagged responses in order and the tagged OK text.
    struct Reply {
        std::vector<imap::Response> untagged;
        std::string text;
    };

    // Starts one operation's byte budget (ReaderLimits::max_answer): every byte that arrives
    // from here on, for any of the operation's commands, is charged to it. A new session starts
    // with a fresh budget.
    void begin_operation();

    // Reads the greeting line; a BYE greeting (the server turns the connection away) fails
    // with its text, any other is not examined further.
    imap::Outcome<void> read_greeting();

    // Sends one command and reads to its tagged end. A tagged NO or BAD becomes the error with
    // the server's response text. `secret` keeps the arguments out of the protocol trace.
    // Nothing is sent when an argument holds NUL or an Atom holds CR or LF. After an I/O or
    // protocol failure the session stays broken and every later command fails with that cause.
    imap::Outcome<Reply> run(const std::vector<imap::Arg>& args, bool secret = false);

    void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
        stream_->set_deadline(deadline);
    }
    void set_idle_limit(std::chrono::milliseconds limit) { stream_->set_idle_limit(limit); }
    // Sends the commands without waiting for each answer, up to kPipelineWindow bytes of
    // commands in flight, and reads their answers as they come: a tagged end closes the
    // command that carries its tag, in whatever order the server ends them. Each untagged
    // response belongs to the oldest command in flight when it arrived (with answers in order,
    // the command whose end follows it); the untagged responses of a command that fails go to
    // `unclaimed` when given. For commands whose arguments go out without literals (else they
    // run one by one). After an I/O or protocol failure every command not yet answered gets
    // that failure.
    std::vector<imap::Outcome<Reply>> run_pipelined(
        const std::vector<std::vector<imap::Arg>>& commands,
        std::vector<imap::Response>* unclaimed = nullptr);
    // Command bytes a pipelined batch keeps in flight: well below what the socket buffers of
    // both ends hold (Debian's smallest defaults), so a write never waits for the server.
    static constexpr std::size_t kPipelineWindow = 8u << 10;
    void close() { stream_->close(); }

private:
    // The next response, whatever its kind. A failed read breaks the session; right after a
    // BYE, the failure is that BYE.
    imap::Outcome<imap::Response> next_response();
    // Keeps an untagged response in a command's reply, its data items counted in `values`: too
    // many for one command break the session.
    imap::Outcome<void> keep(Reply& reply, std::size_t& values, imap::Response response);
    // A command's tagged end as its outcome: OK gives the reply with the end's text.
    static imap::Outcome<Reply> ended(Reply reply, imap::Response& end);
    // The responses of the one command `tag` up to its tagged end or a continuation.
    imap::Outcome<imap::Response> read(Reply& reply, const std::string& tag);
    // Reads the rest of a command's answer up to its tagged end.
    imap::Outcome<Reply> finish(Reply reply, const std::string& tag);
    imap::Outcome<void> fail(imap::ImapError error);

    std::unique_ptr<imap::ByteStream> stream_;
    imap::ResponseReader reader_;
    unsigned next_tag_ = 1;
    std::size_t answer_values_ = 0;   // data items held for the current command
    std::optional<imap::ImapError> broken_;
    std::optional<std::string> last_bye_;  // the text of the response just read, when a BYE
};

}  // namespace velmorind::mail
