/*
 * Builds scripted IMAP conversations and plays them back as in-memory byte streams. Dialog's
 * builder methods append steps to the last connection and also write a readable script text.
 * DialogServer copies the connections, and each call of its opener hands the next one to a new
 * DialogStream. A DialogStream moves through the steps: server steps queue answer bytes, a client
 * step is taken once the client has written that many bytes, and a close step ends reading; every
 * write is appended to a string shared by all streams. The stall settings make a write time out
 * once answers pile up unread.
 */
#include "support/imap_dialog.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace velmorind::test {

using mail::imap::ByteStream;
using mail::imap::Outcome;

// Server lines gain CRLF in the step; the script line shows them without it.
Dialog& Dialog::s(const std::string& line) {
    script += "S: " + line + "\n";
    connections.back().push_back({Step::Kind::Server, line + "\r\n"});
    return *this;
}

Dialog& Dialog::c(const std::string& line) {
    script += "C: " + line + "\n";
    // expected gathers every client line, CRLF-terminated, across all connections in order.
    expected += line + "\r\n";
    connections.back().push_back({Step::Kind::Client, line + "\r\n"});
    return *this;
}

// The script shows "(literal)" in place of the bytes, yet the step and expected still get the
// bytes plus CRLF.
Dialog& Dialog::c_raw(const std::string& bytes) {
    script += "C: (literal)\n";
    expected += bytes + "\r\n";
    connections.back().push_back({Step::Kind::Client, bytes + "\r\n"});
    return *this;
}

// Raw server bytes get no CRLF and are written to the script as lowercase hex, high nibble first,
// e.g. byte 0x0a becomes "0a".
Dialog& Dialog::s_bytes(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char b : bytes) (hex += digits[b >> 4]) += digits[b & 15];
    script += "B: " + hex + "\n";
    connections.back().push_back({Step::Kind::Server, bytes});
    return *this;
}

Dialog& Dialog::close() {
    script += "CLOSE\n";
    connections.back().push_back({Step::Kind::Close, {}});
    return *this;
}

Dialog& Dialog::next_connection() {
    script += "---\n";
    connections.emplace_back();
    return *this;
}

// Only stores the limits; an answer_bytes of zero leaves stalling off.
Dialog& Dialog::stop_reading_while_unread(std::size_t answer_bytes, std::size_t in_transit_bytes) {
    stall_unread = answer_bytes;
    in_transit = in_transit_bytes;
    return *this;
}

// The directive goes only into the script and marks the dialog as timed, which DialogServer's
// constructor refuses.
Dialog& Dialog::raw(const std::string& directive) {
    script += directive + "\n";
    timed = true;
    return *this;
}

namespace {

class DialogStream : public ByteStream {
public:
    DialogStream(std::vector<Dialog::Step> steps, std::shared_ptr<std::string> record,
                 std::size_t stall_unread, std::size_t in_transit)
        : steps_(std::move(steps)), record_(std::move(record)), stall_unread_(stall_unread),
          in_transit_(in_transit) {}

    // Lets the server move first, then hands out queued answer bytes up to size; when the script
    // waits for the client, it fails at once rather than blocking.
    Outcome<std::size_t> read_some(char* buffer, std::size_t size) override {
        serve();
        if (out_pos_ < out_.size()) {
            const std::size_t n = std::min(size, out_.size() - out_pos_);
            std::memcpy(buffer, out_.data() + out_pos_, n);
            out_pos_ += n;
            return n;
        }
        if (at_ < steps_.size() && steps_[at_].kind == Dialog::Step::Kind::Client)
            return mail::imap::io_error("the script waits for the client to send " +
                                        mail::debug_quote(steps_[at_].bytes));
        // The server closed, or after its last line it only listens until the client goes.
        if (at_ < steps_.size()) closed_ = true;
        return std::size_t{0};
    }

    // Records the bytes before serving; sent_ - taken_ is the command bytes the server has not
    // read, e.g. with in_transit 100 and 150 unread bytes the write times out.
    Outcome<void> write_all(std::string_view data) override {
        if (closed_) return mail::imap::io_error("connection closed by the server");
        record_->append(data);
        sent_ += data.size();
        serve();
        if (stall_unread_ > 0 && sent_ - taken_ > in_transit_)
            return mail::imap::timeout_error(
                "write timed out: the server stopped reading with " +
                std::to_string(out_.size() - out_pos_) + " answer bytes unread");
        return {};
    }

    void close() override { closed_ = true; }

private:
    // The server's side: it reads each command the client has sent, unless too much of its
    // answers waits unread, and queues what the script says next, up to the next command it
    // must read or the point where it closes.
    void serve() {
        // Stops at a close step, or at a client step it cannot yet take, and otherwise runs to the
        // end of the script.
        while (at_ < steps_.size()) {
            const Dialog::Step& st = steps_[at_];
            if (st.kind == Dialog::Step::Kind::Close) return;
            if (st.kind == Dialog::Step::Kind::Server) {
                out_ += st.bytes;
                ++at_;
                continue;
            }
            // A client step is taken once enough bytes have arrived; only the count of bytes is
            // compared here, not their content.
            if (sent_ < taken_ + st.bytes.size()) return;
            // The server stops reading while more than stall_unread_ answer bytes wait unread.
            if (stall_unread_ > 0 && out_.size() - out_pos_ > stall_unread_) return;
            taken_ += st.bytes.size();
            ++at_;
            // Once every answer is read, the buffer is emptied so that it does not keep growing.
            if (out_pos_ == out_.size()) {
                out_.clear();
                out_pos_ = 0;
            }
        }
    }

    std::vector<Dialog::Step> steps_;
    std::shared_ptr<std::string> record_;
    std::size_t stall_unread_, in_transit_;
    std::size_t at_ = 0;                    // the server's place in the script
    std::string out_;                       // answers sent, not yet read by the client
    std::size_t out_pos_ = 0;
    std::size_t sent_ = 0, taken_ = 0;      // command bytes sent by the client, read by the server
    bool closed_ = false;
};

}  // namespace

// Copies the connections, so later changes to the dialog do not reach this server.
DialogServer::DialogServer(const Dialog& dialog)
    : connections_(dialog.connections), stall_unread_(dialog.stall_unread), in_transit_(dialog.in_transit) {
    if (dialog.timed) throw std::invalid_argument("a dialog with SLEEP, TRICKLE or CERT plays only on the fake server");
}

// The lambda captures this, so the server must outlive the opener; each call hands out the next
// connection, and once all are used it answers "connection refused".
mail::StreamOpener DialogServer::opener() {
    return [this](const mail::MailConfig&, std::chrono::steady_clock::time_point)
               -> Outcome<std::unique_ptr<ByteStream>> {
        if (next_ >= connections_.size()) return mail::imap::io_error("connection refused");
        return std::unique_ptr<ByteStream>(
            std::make_unique<DialogStream>(connections_[next_++], record_, stall_unread_, in_transit_));
    };
}

}  // namespace velmorind::test
