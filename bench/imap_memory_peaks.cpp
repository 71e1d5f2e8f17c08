// Peak memory of one operation against a server that sends what it likes, with no socket and
// no second process: the server's bytes are made as they are read, so the peak resident size
// of the process is the client's alone. Each case runs in a child process of its own, whose
// peak (ru_maxrss) is printed:
//
//   bench_imap_memory_peaks [CASE ...]     (default: every case)
//
// get_mail_1gib_text        get_mail of one message at the 1 GiB literal limit, a text body
// get_mail_1gib_attachment  the same size, one base64 attachment
// examine_8x700mib          list_folders over 8 folders whose EXAMINE answers each carry an
//                           unsolicited 700 MiB FETCH body
// Targets: get_mail <= 2.5 GiB; the 8-folder batch < 2 GiB, or an honest error before it.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mail/imap/client.hpp"

using namespace velmorind::mail;
using imap::Outcome;

namespace {

// The server's side: text, or `fill` bytes made from a repeating line; each step may first
// wait for the client's `after_lines`-th command line.
struct Step {
    std::size_t after_lines = 0;
    std::string text;
    std::uint64_t fill = 0;
    std::string pattern;  // fill is this line over and over (the last one cut short)
};

class ScriptStream final : public imap::ByteStream {
public:
    explicit ScriptStream(std::vector<Step> steps) : steps_(std::move(steps)) {}

    Outcome<std::size_t> read_some(char* buffer, std::size_t size) override {
        while (at_ < steps_.size()) {
            Step& st = steps_[at_];
            if (lines_ < st.after_lines) return imap::io_error("the script waits for a command");
            const std::uint64_t length = st.fill ? st.fill : st.text.size();
            if (offset_ == length) {
                ++at_;
                offset_ = 0;
                continue;
            }
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size, length - offset_));
            if (st.fill) {
                for (std::size_t i = 0; i < n; ++i)
                    buffer[i] = st.pattern[(offset_ + i) % st.pattern.size()];
            } else {
                std::memcpy(buffer, st.text.data() + offset_, n);
            }
            offset_ += n;
            return n;
        }
        return std::size_t{0};
    }
    Outcome<void> write_all(std::string_view data) override {
        lines_ += static_cast<std::size_t>(std::count(data.begin(), data.end(), '\n'));
        return {};
    }

private:
    std::vector<Step> steps_;
    std::size_t at_ = 0;
    std::uint64_t offset_ = 0;
    std::size_t lines_ = 0;
};

MailConfig config() {
    MailConfig c;
    c.email = c.username = "bench@example.test";
    c.imap_server = c.smtp_server = "mail.example.test";
    c.imap_port = 993;
    return c;
}

// Greeting and login: the client's first line is LOGIN.
std::vector<Step> logged_in() {
    return {{0, "* OK ready\r\n", 0, {}}, {1, "A1 OK [CAPABILITY IMAP4rev1] in\r\n", 0, {}}};
}

ImapClient client_for(std::vector<Step> steps) {
    auto shared = std::make_shared<std::vector<Step>>(std::move(steps));
    return ImapClient(config(), [shared](const MailConfig&, std::chrono::steady_clock::time_point)
                                    -> Outcome<std::unique_ptr<imap::ByteStream>> {
        return std::unique_ptr<imap::ByteStream>(std::make_unique<ScriptStream>(*shared));
    });
}

constexpr std::uint64_t kLiteral = 1ull << 30;

// One message of exactly kLiteral bytes: `head`, then the repeated line.
std::string get_mail(const std::string& head, const std::string& line) {
    std::vector<Step> steps = logged_in();
    steps.push_back({2, "* 1 EXISTS\r\nA2 OK\r\n", 0, {}});
    steps.push_back({3, "* 1 FETCH (UID 1 FLAGS (\\Seen) BODY[] {" + std::to_string(kLiteral) + "}\r\n" + head, 0, {}});
    steps.push_back({3, {}, kLiteral - head.size(), line});
    steps.push_back({3, " ENVELOPE (NIL \"big\" ((NIL NIL \"a\" \"x.test\")) NIL NIL NIL NIL NIL NIL NIL))\r\nA3 OK\r\n", 0, {}});
    ImapClient client = client_for(std::move(steps));
    if (auto c = client.connect("pw"); !c) return "connect: " + c.error().long_form();
    auto mail = client.get_mail("INBOX", 1);
    if (!mail) return "error: " + mail.error().long_form();
    std::size_t attached = 0;
    for (const auto& a : mail.value().attachments) attached += a.data ? a.data->size() : 0;
    const auto& m = mail.value();
    return "ok: text " + std::to_string(m.body_text ? m.body_text->size() : 0) + " B, html " +
           std::to_string(m.body_html ? m.body_html->size() : 0) + " B, attachments " +
           std::to_string(attached) + " B";
}

std::string examine_8x700mib() {
    constexpr int kFolders = 8;
    constexpr std::uint64_t kUnsolicited = 700ull << 20;
    std::vector<Step> steps = logged_in();
    std::string list;
    for (int i = 0; i < kFolders; ++i) list += "* LIST () \"/\" F" + std::to_string(i) + "\r\n";
    steps.push_back({2, list + "A2 OK\r\n", 0, {}});
    std::size_t line = 3;
    for (int i = 0; i < kFolders; ++i) {
        const std::string examine = "A" + std::to_string(line), search = "A" + std::to_string(line + 1);
        steps.push_back({line, "* 1 EXISTS\r\n* 1 FETCH (UID 1 BODY[] {" + std::to_string(kUnsolicited) + "}\r\n", 0, {}});
        steps.push_back({line, {}, kUnsolicited, std::string(78, 'u') + "\r\n"});
        steps.push_back({line, ")\r\n" + examine + " OK\r\n", 0, {}});
        steps.push_back({line + 1, "* SEARCH\r\n" + search + " OK\r\n", 0, {}});
        line += 2;
    }
    ImapClient client = client_for(std::move(steps));
    if (auto c = client.connect("pw"); !c) return "connect: " + c.error().long_form();
    auto folders = client.list_folders();
    if (!folders) return "error: " + folders.error().long_form();
    return "ok: " + std::to_string(folders.value().size()) + " folders";
}

struct Case {
    const char* name;
    std::function<std::string()> run;
};

}  // namespace

int main(int argc, char** argv) {
    const std::string text_line = std::string(76, 't') + "\r\n";
    const std::string b64_line = std::string(76, 'Q') + "\r\n";
    const std::string text_head = "From: a@x.test\r\nSubject: big\r\nContent-Type: text/plain\r\n\r\n";
    const std::string attachment_head =
        "From: a@x.test\r\nSubject: big\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nsee\r\n"
        "--b\r\nContent-Type: application/octet-stream; name=big.bin\r\n"
        "Content-Disposition: attachment; filename=big.bin\r\nContent-Transfer-Encoding: base64\r\n\r\n";
    const Case cases[] = {
        {"get_mail_1gib_text", [&] { return get_mail(text_head, text_line); }},
        {"get_mail_1gib_attachment", [&] { return get_mail(attachment_head, b64_line); }},
        {"examine_8x700mib", examine_8x700mib},
    };
    for (const Case& c : cases) {
        bool chosen = argc == 1;
        for (int i = 1; i < argc; ++i) chosen = chosen || c.name == std::string(argv[i]);
        if (!chosen) continue;
        std::fflush(stdout);
        int pipe_fds[2];
        if (::pipe(pipe_fds) != 0) return 1;
        const auto start = std::chrono::steady_clock::now();
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(pipe_fds[0]);
            const std::string result = c.run();
            (void)!::write(pipe_fds[1], result.data(), result.size());
            ::_exit(0);
        }
        ::close(pipe_fds[1]);
        std::string result;
        char buf[4096];
        for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) result.append(buf, static_cast<std::size_t>(n));
        ::close(pipe_fds[0]);
        int status = 0;
        rusage usage{};
        ::wait4(child, &status, 0, &usage);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("%-26s peak %7.0f MiB  %6.1f s  %s\n", c.name, usage.ru_maxrss / 1024.0, seconds,
                    WIFEXITED(status) ? result.c_str() : "(the child died)");
    }
    return 0;
}
