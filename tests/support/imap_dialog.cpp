#include "support/imap_dialog.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace velmorind::test {

using mail::imap::ByteStream;
using mail::imap::Outcome;

Dialog& Dialog::s(const std::string& line) {
    script += "S: " + line + "\n";
    connections.back().push_back({Step::Kind::Server, line + "\r\n"});
    return *this;
}

Dialog& Dialog::c(const std::string& line) {
    script += "C: " + line + "\n";
    expected += line + "\r\n";
    connections.back().push_back({Step::Kind::Client, line + "\r\n"});
    return *this;
}

Dialog& Dialog::c_raw(const std::string& bytes) {
    script += "C: (literal)\n";
    expected += bytes + "\r\n";
    connections.back().push_back({Step::Kind::Client, bytes + "\r\n"});
    return *this;
}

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

Dialog& Dialog::raw(const std::string& directive) {
    script += directive + "\n";
    timed = true;
    return *this;
}

namespace {

class DialogStream : public ByteStream {
public:
    DialogStream(std::vector<Dialog::Step> steps, std::shared_ptr<std::string> record)
        : steps_(std::move(steps)), record_(std::move(record)) {}

    Outcome<std::size_t> read_some(char* buffer, std::size_t size) override {
        while (step_ < steps_.size()) {
            const Dialog::Step& st = steps_[step_];
            if (st.kind == Dialog::Step::Kind::Close) {
                closed_ = true;
                return std::size_t{0};
            }
            if (st.kind == Dialog::Step::Kind::Client) {
                // The server reads this line before it says more.
                if (sent_ < wanted_ + st.bytes.size())
                    return mail::imap::io_error("the script waits for the client to send " +
                                                mail::debug_quote(st.bytes));
                wanted_ += st.bytes.size();
                ++step_;
                continue;
            }
            const std::size_t n = std::min(size, st.bytes.size() - offset_);
            std::memcpy(buffer, st.bytes.data() + offset_, n);
            offset_ += n;
            if (offset_ == st.bytes.size()) {
                offset_ = 0;
                ++step_;
            }
            return n;
        }
        // After its last line the server only listens, until the client goes.
        return std::size_t{0};
    }

    Outcome<void> write_all(std::string_view data) override {
        if (closed_) return mail::imap::io_error("connection closed by the server");
        record_->append(data);
        sent_ += data.size();
        return {};
    }

    void close() override { closed_ = true; }

private:
    std::vector<Dialog::Step> steps_;
    std::shared_ptr<std::string> record_;
    std::size_t step_ = 0, offset_ = 0;
    std::size_t sent_ = 0, wanted_ = 0;
    bool closed_ = false;
};

}  // namespace

DialogServer::DialogServer(const Dialog& dialog) : connections_(dialog.connections) {
    if (dialog.timed) throw std::invalid_argument("a dialog with SLEEP, TRICKLE or CERT plays only on the fake server");
}

mail::StreamOpener DialogServer::opener() {
    return [this](const mail::MailConfig&, std::chrono::steady_clock::time_point)
               -> Outcome<std::unique_ptr<ByteStream>> {
        if (next_ >= connections_.size()) return mail::imap::io_error("connection refused");
        return std::unique_ptr<ByteStream>(
            std::make_unique<DialogStream>(connections_[next_++], record_));
    };
}

}  // namespace velmorind::test
