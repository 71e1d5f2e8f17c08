// The steps a person takes in a big folder, through the command layer as the page calls them
// (dispatch, client lending, the operation, the JSON answer), one step per line of standard
// input, each timed. Driven by bench/imap/steps.py, which runs Python's imaplib doing the
// same IMAP work beside it; not meant to be run by hand.
//
//   bench_imap_steps SERVER USER PASSWORD FOLDER
//   stdin:  open UID | list | move UID TARGET | delete UID | sync | quit
//   (sync: the list of the oldest message, which takes the server's news of other sessions)
//   stdout: "ms <milliseconds> <answer bytes>" per step, after a first "ready" line
#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "command_call.hpp"
#include "commands/dispatcher.hpp"
#include "commands/runtime.hpp"
#include "log.hpp"
#include "state.hpp"

using namespace velmorind;
using velmorind::bench::call;

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s SERVER USER PASSWORD FOLDER\n", argv[0]);
        return 2;
    }
    log::set_filter("warn");
    const std::string folder = argv[4];
    AppState state;
    commands::Runtime rt;
    auto r = call(state, rt, "connect", {{"server", argv[1]}, {"username", argv[2]}, {"password", argv[3]}});
    if (!r.ok) {
        std::fprintf(stderr, "connect failed: %s\n", r.body.c_str());
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string step;
        in >> step;
        if (step == "quit") break;
        std::uint32_t uid = 0;
        std::string target;
        in >> uid >> target;
        const char* name = nullptr;
        nlohmann::json args = {{"folder", folder}};
        if (step == "open") {
            name = "get_mail";
            args["uid"] = uid;
        } else if (step == "list") {
            name = "get_mail_list";
            args["start"] = 0;
            args["count"] = 50;
        } else if (step == "sync") {
            name = "get_mail_list";
            args["start"] = 1;
            args["count"] = 1;
        } else if (step == "move") {
            name = "move_mail";
            args["uid"] = uid;
            args["targetFolder"] = target;
        } else if (step == "delete") {
            name = "delete_mail";
            args["uid"] = uid;
        } else {
            std::fprintf(stderr, "unknown step: %s\n", line.c_str());
            return 2;
        }
        const auto t0 = std::chrono::steady_clock::now();
        auto answer = call(state, rt, name, std::move(args));
        const auto t1 = std::chrono::steady_clock::now();
        if (!answer.ok) {
            std::fprintf(stderr, "%s failed: %s\n", line.c_str(), answer.body.c_str());
            return 1;
        }
        std::printf("ms %.3f %zu\n", std::chrono::duration<double, std::milli>(t1 - t0).count(),
                    answer.body.size());
        std::fflush(stdout);
    }
    (void)call(state, rt, "logout", nlohmann::json::object());
    rt.shutdown();
    return 0;
}
