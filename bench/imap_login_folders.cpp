// Login to folder list with counts, as the app does it after the login screen: connect,
// ensure_default_folders, list_folders, each run on a fresh ImapClient. Prints one line per
// run, "ms <milliseconds> folders <count> end <CLOCK_MONOTONIC seconds at the stop>", for
// bench/imap/run.sh, which puts a delaying relay between this and the server and counts there
// the round trips made before the stop.
//
//   bench_imap_login_folders HOST PORT USER PASSWORD RUNS
//
// Builds against older versions of ImapClient too, so that one driver compares before/after.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "mail/imap/client.hpp"

using namespace velmorind::mail;

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s HOST PORT USER PASSWORD RUNS\n", argv[0]);
        return 2;
    }
    MailConfig config;
    config.email = config.username = argv[3];
    config.imap_server = config.smtp_server = argv[1];
    config.imap_port = static_cast<std::uint16_t>(std::atoi(argv[2]));
    const std::string password = argv[4];
    const int runs = std::atoi(argv[5]);
    for (int i = 0; i < runs; ++i) {
        ImapClient client(config);
        auto t0 = std::chrono::steady_clock::now();
        if (!client.connect(password).ok() || !client.ensure_default_folders().ok()) {
            std::fprintf(stderr, "connect or ensure_default_folders failed\n");
            return 1;
        }
        auto folders = client.list_folders();
        if (!folders.ok()) {
            std::fprintf(stderr, "list_folders failed\n");
            return 1;
        }
        auto t1 = std::chrono::steady_clock::now();  // CLOCK_MONOTONIC, as Python's time.monotonic
        double ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
        std::printf("ms %.3f folders %zu end %.6f\n", ms, folders.value().size(),
                    std::chrono::duration<double>(t1.time_since_epoch()).count());
        std::fflush(stdout);
        // The destructor logs out, after the clock has stopped.
    }
    return 0;
}
