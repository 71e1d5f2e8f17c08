// One session through an account of very many folders: connect, the folder list with its
// counts, then the first page of INBOX on the same session, each step timed. Driven by
// bench/imap/many_folders.py, which checks the counts against the Maildir it wrote; not meant
// to be run by hand.
//
//   bench_imap_many_folders HOST USER PASSWORD [PORT]
//   stdout: "folder <total> <unread> <path>" per folder, then
//           "ms <step> <milliseconds> <items>" for connect, list_folders and get_mail_list
//   A failed step prints "failed <step> <error>" and the program exits 1.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "log.hpp"
#include "mail/imap/client.hpp"

using namespace velmorind::mail;

namespace {

using Clock = std::chrono::steady_clock;

void report(const char* step, Clock::time_point t0, std::size_t items) {
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    std::printf("ms %s %.1f %zu\n", step, ms, items);
    std::fflush(stdout);
}

template <typename R>
bool failed(const char* step, const R& r) {
    if (r.ok()) return false;
    std::printf("failed %s %s\n", step, r.error().long_form().c_str());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: %s HOST USER PASSWORD [PORT]\n", argv[0]);
        return 2;
    }
    // One info line per folder would time the log, not the list.
    velmorind::log::set_filter("warn");
    MailConfig config;
    config.email = config.username = argv[2];
    config.imap_server = config.smtp_server = argv[1];
    // A scripted server listens on a port of its own choosing.
    if (argc == 5) config.imap_port = static_cast<std::uint16_t>(std::stoi(argv[4]));
    ImapClient client(config);

    auto t0 = Clock::now();
    auto connected = client.connect(argv[3]);
    if (failed("connect", connected)) return 1;
    report("connect", t0, 0);

    t0 = Clock::now();
    auto folders = client.list_folders();
    if (failed("list_folders", folders)) return 1;
    const auto list_end = Clock::now();
    for (const auto& f : folders.value())
        std::printf("folder %u %u %s\n", f.total_count, f.unread_count, f.path.c_str());
    std::printf("ms list_folders %.1f %zu\n",
                std::chrono::duration<double, std::milli>(list_end - t0).count(), folders.value().size());
    std::fflush(stdout);

    t0 = Clock::now();
    auto page = client.get_mail_list("INBOX", 0, 50);
    if (failed("get_mail_list", page)) return 1;
    report("get_mail_list", t0, page.value().size());
    return 0;
}
