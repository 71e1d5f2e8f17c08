// Overhead of the command layer.
//  1. dispatch_command -> answer for get_connection_status (target: median under 20 us).
//  2. get_mail_list through the dispatcher (task, client lending, blocking job, JSON) against
//     ImapClient::get_mail_list called directly on the same session, both in this run,
//     interleaved: printed for information (the difference, about half a millisecond, is not
//     felt; no target). Needs the test servers: run under tests/mailserver/with-mail-servers.sh;
//     without them only figure 1 is printed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

#include "command_call.hpp"
#include "commands/dispatcher.hpp"
#include "commands/runtime.hpp"
#include "log.hpp"
#include "state.hpp"

using namespace velmorind;
using velmorind::bench::call;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kStatusTargetUs = 20.0;

double median_us(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}
double percentile_us(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * (v.size() - 1))];
}

void bench_status(AppState& state, commands::Runtime& rt) {
    state.set_status(ConnectionStatus::connected());
    std::vector<double> samples;
    const int n = 200000;
    samples.reserve(n);
    std::string sink;
    for (int i = 0; i < n; ++i) {
        commands::InvokeCall c;
        c.command = "get_connection_status";
        c.respond = [&sink](commands::InvokeResponse r) { sink = std::move(r.body); };
        const auto t0 = Clock::now();
        commands::dispatch_command(state, std::move(c), rt);
        const auto t1 = Clock::now();
        samples.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    const double median = median_us(samples);
    std::printf("get_connection_status dispatch->answer: median %.3f us, p99 %.3f us (%d calls, "
                "answer %s); target median < %.0f us: %s\n",
                median, percentile_us(samples, 0.99), n, sink.c_str(), kStatusTargetUs,
                median < kStatusTargetUs ? "met" : "NOT met");
}

// The whole lending path (task, take, blocking job, put back, answer) around an operation that
// returns at once: a client without a session answers "연결되지 않음" without any traffic.
void bench_lending_round_trip(commands::Runtime& rt) {
    AppState idle;
    idle.imap.lock()->client.emplace(mail::MailConfig{});
    const nlohmann::json args = {{"folder", "INBOX"}, {"start", 0}, {"count", 50}};
    std::vector<double> samples;
    for (int i = 0; i < 20000; ++i) {
        const auto t0 = Clock::now();
        auto r = call(idle, rt, "get_mail_list", args);
        const auto t1 = Clock::now();
        if (i >= 100) samples.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    std::printf("lending round trip without network (get_mail_list): median %.1f us, p99 %.1f us\n",
                median_us(samples), percentile_us(samples, 0.99));
}

void bench_mail_list(AppState& state, commands::Runtime& rt) {
    const std::string domain = std::getenv("VM_TEST_DOMAIN") ? std::getenv("VM_TEST_DOMAIN") : "";
    const std::string user = "benchcmd" + std::to_string(::getpid());
    const std::string address = user + "@" + domain, password = "benchpw";
    std::string source = __FILE__;  // <repo>/bench/commands_overhead.cpp
    source = source.substr(0, source.rfind("/bench/"));
    const std::string add = source + "/tests/mailserver/add-user.sh " + address + " " + password;
    if (std::system(add.c_str()) != 0) {
        std::printf("add-user failed; get_mail_list figures skipped\n");
        return;
    }
    mail::MailConfig config{address, address, "mail." + domain, "mail." + domain, 993, 587, true};
    mail::ImapClient filler(config);  // fills the folder that is listed
    for (int i = 0; i < 50 && !filler.connect(password); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // user not visible yet
    if (!filler.has_session()) {
        std::printf("direct login failed; get_mail_list figures skipped\n");
        return;
    }
    if (auto r = filler.ensure_default_folders(); !r) std::printf("folders: %s\n", r.error().display().c_str());
    for (int i = 0; i < 50; ++i) {
        std::string msg = "From: " + address + "\r\nTo: " + address + "\r\nSubject: bench " +
                          std::to_string(i) + "\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\n\r\nbody\r\n";
        if (auto r = filler.save_to_sent(msg); !r) {
            std::printf("append failed: %s\n", r.error().long_form().c_str());
            return;
        }
    }
    auto r = call(state, rt, "connect", {{"server", domain}, {"username", user}, {"password", password}});
    if (!r.ok) {
        std::printf("connect failed: %s\n", r.body.c_str());
        return;
    }
    const nlohmann::json args = {{"folder", "Sent"}, {"start", 0}, {"count", 50}};
    // The direct side runs the same operation on the same session: the client is taken out of
    // its slot, called on this thread and put back.
    auto direct_list = [&state] {
        std::optional<mail::ImapClient> client;
        {
            auto imap = state.imap.lock();
            client = std::move(imap->client);
            imap->client.reset();
        }
        auto r = client->get_mail_list("Sent", 0, 50);
        auto imap = state.imap.lock();
        imap->client = std::move(client);
        return r;
    };
    std::vector<double> via, raw;
    const int rounds = 400;
    std::size_t len_via = 0, len_raw = 0;
    for (int i = 0; i < rounds + 20; ++i) {
        // Alternate the order so that neither side always runs first.
        for (int k = 0; k < 2; ++k) {
            if ((i + k) % 2 == 0) {
                const auto t0 = Clock::now();
                auto a = call(state, rt, "get_mail_list", args);
                const auto t1 = Clock::now();
                if (!a.ok) {
                    std::printf("get_mail_list failed: %s\n", a.body.c_str());
                    return;
                }
                len_via = nlohmann::json::parse(a.body).size();
                if (i >= 20) via.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
            } else {
                const auto t0 = Clock::now();
                auto b = direct_list();
                const auto t1 = Clock::now();
                if (!b) {
                    std::printf("direct get_mail_list failed: %s\n", b.error().display().c_str());
                    return;
                }
                len_raw = b.value().size();
                if (i >= 20) raw.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
            }
        }
    }
    const double mv = median_us(via), mr = median_us(raw);
    std::printf("get_mail_list of %zu/%zu headers: via dispatcher median %.1f us, direct median "
                "%.1f us, ratio %.3f (%d rounds each, first 20 not counted)\n",
                len_via, len_raw, mv, mr, mv / mr, rounds);
    (void)call(state, rt, "logout", nlohmann::json::object());
}

}  // namespace

int main() {
    log::set_filter("warn");
    AppState state;
    // BENCH_WORKERS / BENCH_BLOCKING override the pool sizes (defaults: the product's).
    commands::RuntimeOptions options;
    if (const char* w = std::getenv("BENCH_WORKERS")) options.worker_threads = std::stoul(w);
    if (const char* b = std::getenv("BENCH_BLOCKING")) options.blocking_threads = std::stoul(b);
    commands::Runtime rt(options);
    bench_status(state, rt);
    bench_lending_round_trip(rt);
    if (std::getenv("VM_TEST_DIR"))
        bench_mail_list(state, rt);
    else
        std::printf("VM_TEST_DIR unset: run under tests/mailserver/with-mail-servers.sh for the "
                    "get_mail_list figures\n");
    rt.shutdown();
}
