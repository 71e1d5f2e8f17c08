// ImapClient against loopback Dovecot, next to a raw baseline measured in the same run: the
// same IMAP commands over one TLS connection, reading each answer to its tagged end without
// parsing it. Prints the medians and their ratios, and the peak memory of get_mail.
//
//   tests/mailserver/with-mail-servers.sh build/bench_imap_client
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "mail/imap/client.hpp"
#include "mail/imap/connection.hpp"
#include "mail/imap/session.hpp"

using namespace velmorind::mail;
using Clock = std::chrono::steady_clock;

namespace {

// Both session() and Raw connect here on port 993, so both sides of each comparison reach the same
// server.
const std::string kHost = "mail.example.test";
// g_user is filled in by main before any connection is opened.
std::string g_user, g_password = "benchpw";

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Opens a TLS connection, reads the greeting and logs in; any failure ends the process, since the
// setup cannot go on without a session.
std::unique_ptr<ImapSession> session() {
    auto ctx = imap::make_tls_context();
    auto stream = imap::open_tls(ctx.value(), kHost, 993);
    if (!stream) {
        std::fprintf(stderr, "connect: %s\n", stream.error().text().c_str());
        std::exit(1);
    }
    auto s = std::make_unique<ImapSession>(std::move(stream).value());
    (void)s->read_greeting();
    if (!s->run({imap::atom("LOGIN"), imap::str(g_user), imap::str(g_password)}, true)) {
        std::fprintf(stderr, "login failed\n");
        std::exit(1);
    }
    return s;
}

// Setup and measuring steps go through this: a failed step prints its name and exits 1.
void must(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "setup failed: %s\n", what);
        std::exit(1);
    }
}

// The baseline: raw command lines, answers read to the tagged line and dropped.
class Raw {
public:
    // Reads the greeting up to "* OK", then logs in through send, which waits for the tagged
    // completion before returning.
    Raw() {
        auto ctx = imap::make_tls_context();
        stream_ = std::move(imap::open_tls(ctx.value(), kHost, 993)).value();
        read_until("* OK");
        send("LOGIN \"" + g_user + "\" \"" + g_password + "\"");
    }
    // Sends one command and reads until its tagged completion.
    void send(const std::string& command) {
        // Tags run R1, R2, …; the trailing space in the marker keeps "R1 " from matching the line
        // of "R10 ", and the leading CRLF means only a line start matches.
        std::string tag = "R" + std::to_string(++n_);
        (void)stream_->write_all(tag + " " + command + "\r\n");
        read_until("\r\n" + tag + " ");
    }

private:
    void read_until(const std::string& marker) {
        // The tail starts with CRLF so that a marker at the very start of the first read still
        // matches its CRLF-prefixed form.
        std::string tail = "\r\n";
        char buf[65536];
        for (;;) {
            auto got = stream_->read_some(buf, sizeof buf);
            // A read error or end of stream ends the program, since no answer can follow.
            if (!got || got.value() == 0) {
                std::fprintf(stderr, "raw connection ended\n");
                std::exit(1);
            }
            tail.append(buf, got.value());
            std::size_t at = tail.find(marker);
            if (at != std::string::npos) {
                // Read the rest of the tagged line.
                while (tail.find("\r\n", at + marker.size()) == std::string::npos) {
                    auto more = stream_->read_some(buf, sizeof buf);
                    if (!more || more.value() == 0) std::exit(1);
                    tail.append(buf, more.value());
                }
                return;
            }
            // Only the last marker.size() + 2 bytes are kept, so a marker split across two reads
            // is still found while the buffer stays small; for "\r\nR3 " (5 bytes), 7 bytes are
            // kept.
            if (tail.size() > marker.size() + 2) tail.erase(0, tail.size() - marker.size() - 2);
        }
    }
    std::unique_ptr<imap::ByteStream> stream_;
    int n_ = 0;
};

// For an even count this takes the upper middle: with 40 samples, index 20 after sorting.
double median_ms(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double min_ms(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

double time_ms(const std::function<void()>& f) {
    auto t0 = Clock::now();
    f();
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// rfind(key, 0) == 0 tests for a prefix; atol skips the spaces after the key and reads the kB
// figure. Returns -1 when no line has the key.
long status_kb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::string(key).size());
    return -1;
}

// Sender, subject, Message-ID and body all carry i, so the messages differ.
std::string small_message(int i) {
    return "From: Sender " + std::to_string(i) + " <s@x.test>\r\nTo: t@example.test\r\nSubject: message " +
           std::to_string(i) + "\r\nDate: Tue, 1 Aug 2023 10:00:00 +0900\r\nMessage-ID: <" +
           std::to_string(i) + "@x.test>\r\n\r\nbody " + std::to_string(i) + "\r\n";
}

// With total 10 MiB and attachment 7 MiB: encoded = (7340032 + 2) / 3 × 4 = 9786712, and text =
// 10485760 − 9786712 − 128772 × 2 − 400 = 441104 letters. The 400 is left for headers and
// boundaries. total must exceed the subtracted sum, or the unsigned text size wraps.
std::string big_message(std::size_t total, std::size_t attachment) {
    static const char* b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string m = "From: big@x.test\r\nSubject: big\r\nMIME-Version: 1.0\r\n"
                    "Content-Type: multipart/mixed; boundary=\"zz\"\r\n\r\n--zz\r\n"
                    "Content-Type: text/plain; charset=utf-8\r\n\r\n";
    std::size_t encoded = (attachment + 2) / 3 * 4;
    std::size_t text = total - encoded - encoded / 76 * 2 - 400;
    for (std::size_t i = 0; i < text; ++i) m += (i % 78 == 77) ? '\n' : static_cast<char>('a' + i % 26);
    m += "\r\n--zz\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; "
         "filename=\"big.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n";
    for (std::size_t i = 0; i < encoded; ++i) {
        // Since 7 and 64 share no factor, (i × 7) % 64 visits all 64 alphabet characters; CRLF
        // follows every 76 characters.
        m += b64[(i * 7) % 64];
        if (i % 76 == 75) m += "\r\n";
    }
    m += "\r\n--zz--\r\n";
    return m;
}

}  // namespace

int main() {
    if (env("VM_TEST_DIR").empty()) {
        std::fprintf(stderr, "run under tests/mailserver/with-mail-servers.sh\n");
        return 2;
    }
    // The process id makes each run's account new, so data from earlier runs does not mix in.
    g_user = "imap-bench-" + std::to_string(::getpid()) + "@" + env("VM_TEST_DOMAIN");
    std::string here = __FILE__;
    // The repository root is the source path up to "/bench/".
    std::string root = here.substr(0, here.rfind("/bench/"));
    std::string add = root + "/tests/mailserver/add-user.sh '" +
                      g_user + "' '" + g_password + "'";
    must(std::system(add.c_str()) == 0, "add-user");
    ::sleep(1);

    std::printf("setting up (5,000 messages, 30 folders, one 10 MB message)...\n");
    {
        // Setup runs on a plain session, outside the ImapClient being measured.
        auto s = session();
        must(s->run({imap::atom("CREATE"), imap::str("Big")}).ok(), "create Big");
        for (int i = 0; i < 5000; ++i)
            must(s->run({imap::atom("APPEND"), imap::str("Big"), imap::atom("()"),
                         imap::literal(small_message(i))}).ok(), "append");
        // Folders 1 to 28, each holding one message.
        for (int f = 1; f < 29; ++f) {
            std::string name = "Folder " + std::to_string(f);
            must(s->run({imap::atom("CREATE"), imap::str(name)}).ok(), "create");
            must(s->run({imap::atom("APPEND"), imap::str(name), imap::atom("()"),
                         imap::literal(small_message(f))}).ok(), "append");
        }
        must(s->run({imap::atom("APPEND"), imap::str("INBOX"), imap::atom("()"),
                     imap::literal(small_message(0))}).ok(), "append");
        must(s->run({imap::atom("CREATE"), imap::str("Huge")}).ok(), "create Huge");
        // One 10 MiB message whose attachment is 7 MiB before base64.
        must(s->run({imap::atom("APPEND"), imap::str("Huge"), imap::atom("()"),
                     imap::literal(big_message(10u << 20, 7u << 20))}).ok(), "append big");
        (void)s->run({imap::atom("LOGOUT")});
    }

    MailConfig config;
    config.email = config.username = g_user;
    config.imap_server = config.smtp_server = kHost;
    config.imap_port = 993;
    ImapClient client(config);
    // The client and Raw each keep their own connection through every measured round.
    must(client.connect(g_password).ok(), "connect");
    Raw raw;

    // Folder names as listed, for the baseline's EXAMINE loop.
    std::vector<std::string> folders;
    {
        // The client's own folder list drives the baseline, so both sides visit the same folders.
        auto list = client.list_folders();
        must(list.ok(), "list_folders");
        for (const auto& f : list.value()) folders.push_back(f.name);
    }
    std::printf("folders: %zu\n", folders.size());

    struct Row {
        const char* name;
        int rounds;
        std::function<void()> ours, baseline;
    };
    std::vector<Row> rows = {
        {"get_mail_list 50 of 5,000", 40,
         [&] { must(client.get_mail_list("Big", 0, 50).ok(), "get_mail_list"); },
         [&] {
             // Sequence numbers 4951 to 5000 are the last 50 of the 5,000 messages appended.
             raw.send("SELECT \"Big\"");
             raw.send("FETCH 4951:5000 (UID FLAGS ENVELOPE)");
         }},
        {"list_folders, 30 folders", 20, [&] { must(client.list_folders().ok(), "list_folders"); },
         [&] {
             // Two commands per folder after the LIST: EXAMINE, then UID SEARCH UNSEEN.
             raw.send("LIST \"\" \"*\"");
             for (const auto& f : folders) {
                 raw.send("EXAMINE \"" + f + "\"");
                 raw.send("UID SEARCH UNSEEN");
             }
         }},
        {"get_mail 10 MB (7 MB attachment)", 9,
         [&] {
             auto m = client.get_mail("Huge", 1);
             must(m.ok() && m.value().attachments.size() == 1, "get_mail");
         },
         [&] {
             raw.send("SELECT \"Huge\"");
             // The whole message is fetched and its bytes are dropped without parsing.
             raw.send("UID FETCH 1 (FLAGS BODY[] ENVELOPE)");
         }},
    };
    // Medians and minimums: on a shared machine the minimum is the steadier of the two.
    std::printf("\n%-34s %10s %10s %7s %10s %10s %7s\n", "operation", "ours med", "raw med",
                "ratio", "ours min", "raw min", "ratio");
    // One untimed warm-up call per side, then ours and the baseline alternate within each round.
    for (auto& row : rows) {
        row.ours();  // warm-up
        row.baseline();
        std::vector<double> ours, base;
        for (int i = 0; i < row.rounds; ++i) {
            ours.push_back(time_ms(row.ours));
            base.push_back(time_ms(row.baseline));
        }
        // A ratio above 1 means ours is slower; e.g. 12 ms against 8 ms prints 1.50x.
        double o = median_ms(ours), b = median_ms(base);
        double om = min_ms(ours), bm = min_ms(base);
        std::printf("%-34s %10.2f %10.2f %6.2fx %10.2f %10.2f %6.2fx\n", row.name, o, b, o / b, om,
                    bm, om / bm);
    }

    // Peak memory of one get_mail: the high-water mark is reset just before the call.
    malloc_trim(0);
    long before = status_kb("VmRSS:");
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    // The message is rebuilt here for its size before the reset below, so this allocation stays
    // out of the measured peak.
    std::size_t message_size = big_message(10u << 20, 7u << 20).size();
    // malloc_trim hands freed heap back to the system so that the baseline RSS is low. Writing "5"
    // to clear_refs then resets VmHWM to the current RSS.
    malloc_trim(0);
    before = status_kb("VmRSS:");
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    {
        auto m = client.get_mail("Huge", 1);
        must(m.ok(), "get_mail");
    }
    // VmHWM now holds the highest RSS since the reset, which covers the get_mail call and its
    // freed result.
    long peak = status_kb("VmHWM:");
    // The kB growth is turned into bytes and divided by the message size; a 20480 kB growth for a
    // 10 MiB message gives 2.00x.
    double ratio = static_cast<double>((peak - before) * 1024) / static_cast<double>(message_size);
    std::printf("\nget_mail peak memory: %.1f MB above the %.1f MB before, message %.1f MB: %.2fx\n",
                (peak - before) / 1024.0, before / 1024.0, message_size / 1048576.0, ratio);
    return 0;
}
