// Any bytes a server may send in answer to the message list, the fetch of one message, the
// opening of one (a pipelined pair) and the folder list (a pipelined batch), through the whole
// ImapClient operation over the stream seam: no crash, no unbounded memory,
// and every answer ends in a value or an error.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "mail/imap/client.hpp"

using namespace velmorind::mail;

namespace {

// A logged-in server (greeting, then OK to LOGIN with its capabilities) whose every later
// byte is the fuzzer's. What the client sends is dropped.
class Server : public imap::ByteStream {
public:
    Server(const std::uint8_t* data, std::size_t size)
        : bytes_("* OK ready\r\nA1 OK [CAPABILITY IMAP4rev1 MOVE] in\r\n" +
                 std::string(reinterpret_cast<const char*>(data), size)) {}
    imap::Outcome<std::size_t> read_some(char* buffer, std::size_t size) override {
        // Small reads so that lines and literals cross read boundaries.
        std::size_t n = std::min({size, bytes_.size() - pos_, std::size_t{7}});
        std::memcpy(buffer, bytes_.data() + pos_, n);
        pos_ += n;
        return n;
    }
    imap::Outcome<void> write_all(std::string_view) override { return {}; }

private:
    std::string bytes_;
    std::size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks the operation; the rest is the server's answer to it.
    const int operation = data[0] % 4;
    MailConfig config;
    config.username = "fuzz";
    ImapClient client(config, [&](const MailConfig&, std::chrono::steady_clock::time_point)
                                  -> imap::Outcome<std::unique_ptr<imap::ByteStream>> {
        return std::unique_ptr<imap::ByteStream>(std::make_unique<Server>(data + 1, size - 1));
    });
    if (!client.connect("pw")) return 0;
    switch (operation) {
        case 0: {
            auto headers = client.get_mail_list("INBOX", 0, 50);
            if (headers)
                for (const auto& h : headers.value()) (void)h.subject.size();
            break;
        }
        case 1: {
            auto mail = client.get_mail("INBOX", 8);
            if (mail) (void)mail.value().attachments.size();
            break;
        }
        case 2: {
            auto mail = client.open_mail("INBOX", 8);
            if (mail) (void)mail.value().attachments.size();
            break;
        }
        default: {
            auto folders = client.list_folders();
            if (folders)
                for (const auto& f : folders.value()) (void)f.name.size();
        }
    }
    return 0;
}
