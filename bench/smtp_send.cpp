// Time to build and submit a 1 MB and a 20 MB message with SmtpClient::send, against the
// curl command-line tool submitting the same bytes to the same server in the same run.
// Run under tests/mailserver/with-mail-servers.sh (real Postfix on loopback):
//   tests/mailserver/with-mail-servers.sh build/bench_smtp_send [rounds]
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "log.hpp"
#include "mail/smtp/client.hpp"
#include "mail/smtp/message.hpp"

// Declared here for posix_spawn, so each spawned child inherits this process's environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using velmorind::mail::MailConfig;
using velmorind::mail::SendRequest;
using velmorind::mail::SmtpClient;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Sorts a copy. For an even count it takes the upper middle, so four values give v[2]. It needs at
// least one value, which rounds ≥ 1 guarantees.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// argv[0] must be an absolute path, because posix_spawn does no PATH search. Returns the child's
// exit code, or -1 if the spawn fails or the child does not exit normally.
int run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reading one byte short of the buffer keeps a terminating zero even if the name is cut. An empty
// name falls back to "localhost". The result becomes the path of curl's smtp URL.
std::string hostname() {
    char buf[256] = {};
    gethostname(buf, sizeof buf - 1);
    return buf[0] ? buf : "localhost";
}

}  // namespace

int main(int argc, char** argv) {
    const char* dir = std::getenv("VM_TEST_DIR");
    const char* domain = std::getenv("VM_TEST_DOMAIN");
    if (!dir || !domain) {
        std::fprintf(stderr, "run under tests/mailserver/with-mail-servers.sh\n");
        return 1;
    }
    // atoi gives 0 for a non-number, which max raises to 1. Without an argument, seven rounds.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    velmorind::log::set_filter("warn");  // keep the three info records per send off the timing

    // Postfix refuses messages over 10 MB by default; this server is ours to reconfigure.
    const std::string postfix_etc = std::string(dir) + "/postfix/etc";
    // 104857600 is 100 MiB, well above the 20 MB message. Both postconf and the reload must exit
    // 0.
    if (run({"/usr/sbin/postconf", "-c", postfix_etc, "-e", "message_size_limit=104857600"}) != 0 ||
        run({"/usr/sbin/postfix", "-c", postfix_etc, "reload"}) != 0) {
        std::fprintf(stderr, "could not raise Postfix's message size limit\n");
        return 1;
    }
    sleep(1);

    const std::string host = std::string("mail.") + domain;
    const std::string from = std::string("alice@") + domain;
    const std::string to = std::string("bob@") + domain;
    MailConfig config;
    config.email = from;
    config.username = from;
    config.imap_server = host;
    config.smtp_server = host;
    config.smtp_port = 587;
    config.use_tls = true;
    // The same password is handed to curl below, so both sides authenticate as the same user.
    const SmtpClient client(config, std::string("alicepw"));
    const std::string file = std::string(dir) + "/bench-message.eml";

    std::printf("rounds per size: %d (medians; both sides submit over STARTTLS + AUTH PLAIN)\n",
                rounds);
    std::printf("%-8s %14s %14s %10s %16s\n", "message", "SmtpClient ms", "curl CLI ms", "ratio",
                "of which build");
    std::mt19937 gen(1);
    for (const std::size_t mb : {1u, 20u}) {
        // base64 with line ends grows the data by about 1.37: this gives a message of `mb` MB.
        std::vector<std::uint8_t> data(static_cast<std::size_t>(mb * 1000 * 1000 / 1.37));
        // gen() is truncated to its low byte. The generator carries on from the 1 MB data, so the
        // 20 MB data is not a repeat of it.
        for (auto& b : data) b = static_cast<std::uint8_t>(gen());
        SendRequest request;
        request.to = {to};
        request.subject = "벤치마크 " + std::to_string(mb) + " MB";
        request.body = "benchmark";
        request.attachments = {{"data.bin", "application/octet-stream", data}};

        std::vector<double> ours, theirs, build_only;
        namespace msg = velmorind::mail::smtp_message;
        // Mirrors the request so build_message can be timed alone. The dereferences rely on the
        // two fixed addresses parsing.
        msg::MessageInput input;
        input.from = *msg::parse_mailbox(from);
        input.to = {*msg::parse_mailbox(to)};
        input.subject = request.subject;
        input.body = request.body;
        input.attachments = request.attachments;
        std::size_t bytes = 0;
        for (int i = 0; i < rounds; ++i) {
            auto start = Clock::now();
            const auto sent = client.send(request);
            ours.push_back(ms_since(start));
            if (!sent.ok()) {
                std::fprintf(stderr, "send failed: %s\n", sent.error().long_form().c_str());
                return 1;
            }
            // The sent text's size is kept for the report line.
            bytes = sent.value().size();
            start = Clock::now();
            // A fresh date each round, as a real send would take.
            input.date = std::chrono::system_clock::now();
            const auto built = msg::build_message(input);
            build_only.push_back(ms_since(start));
            // curl gets exactly SmtpClient's bytes. The file is written outside any timed span.
            std::ofstream(file, std::ios::binary | std::ios::trunc) << sent.value();

            start = Clock::now();
            // --ssl-reqd and AUTH=PLAIN match what the header says both sides use.
            const int rc = run({"/usr/bin/curl", "-sS", "--url",
                                "smtp://" + host + ":587/" + hostname(), "--ssl-reqd",
                                "--tlsv1.2", "--mail-from", from, "--mail-rcpt", to, "--user",
                                from + ":alicepw", "--login-options", "AUTH=PLAIN", "-T", file});
            theirs.push_back(ms_since(start));
            if (rc != 0) {
                std::fprintf(stderr, "curl failed with exit code %d\n", rc);
                return 1;
            }
        }
        // A ratio above 1 means SmtpClient took longer than curl.
        const double a = median(ours), b = median(theirs);
        std::printf("%4zu MB  %14.1f %14.1f %9.2fx %13.1f ms   (%zu bytes)\n", mb, a, b, a / b,
                    median(build_only), bytes);
    }
    // Times curl with a local file URL and no network, so its start-up share of the timings above
    // can be seen.
    std::vector<double> start_only;
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        run({"/usr/bin/curl", "-sS", "-o", "/dev/null", "file:///dev/null"});
        start_only.push_back(ms_since(start));
    }
    std::printf("ratio = SmtpClient (build + submit) / curl CLI (process start + submit)\n");
    std::printf("curl CLI process start alone (file:///dev/null): %.1f ms\n", median(start_only));
    return 0;
}
