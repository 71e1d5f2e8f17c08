/*
 * Starts the Python fake IMAP server as a child process in a fresh temporary directory, hands it
 * the script through a file, and learns its port from a file the server writes. The constructor
 * polls for that port file. finish waits for the child to exit, then joins the numbered record
 * files in order. The destructor stops any child still running and removes the directory. If any
 * startup step fails, port_ stays 0, which is what started() reports.
 */
#include "support/imap_fake_server.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace velmorind::test {

std::string mail_env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

bool have_mail_servers() { return !mail_env("VM_TEST_DIR").empty(); }

namespace {
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}
}  // namespace

FakeImapServer::FakeImapServer(const std::string& script) {
    std::string base = mail_env("VM_TEST_DIR");
    if (base.empty()) base = "/tmp";
    std::string templ = base + "/fakeimap.XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, so templ becomes the directory's name. On failure dir_
    // stays empty, port_ stays 0 and the destructor has nothing to remove.
    if (!mkdtemp(templ.data())) return;
    dir_ = templ;
    std::ofstream(dir_ + "/script", std::ios::binary) << script;
    std::string py = std::string(VELMORIND_SOURCE_DIR) + "/tests/fake_imap/fake_imap.py";
    std::string cert = mail_env("VM_TEST_SERVER_CERT"), key = mail_env("VM_TEST_SERVER_KEY");
    std::vector<std::string> args{"python3",      py,          "--cert",   cert,
                                  "--key",        key,         "--script", dir_ + "/script",
                                  "--record",     dir_ + "/record", "--port-file",
                                  dir_ + "/port"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawnp looks python3 up on PATH. On failure pid_ is -1, so neither finish nor the
    // destructor waits on a child.
    if (posix_spawnp(&pid_, "python3", nullptr, nullptr, argv.data(), environ) != 0) {
        pid_ = -1;
        return;
    }
    // Polls 200 times at 25 ms, about 5 s in all. An empty read means the server has not written
    // its port yet. A child that has already exited ends the wait with port_ 0. If the time runs
    // out, the child stays alive and the destructor stops it.
    for (int i = 0; i < 200; ++i) {
        std::string p = read_file(dir_ + "/port");
        if (!p.empty()) {
            port_ = static_cast<std::uint16_t>(std::stoi(p));
            return;
        }
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
}

FakeImapServer::~FakeImapServer() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

std::string FakeImapServer::finish() {
    if (pid_ > 0) {
        // The server ends by itself once the client closed; give it a while, then stop it.
        for (int i = 0; i < 600; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    std::string all;
    // Records are numbered from 0, and the first missing index ends the list.
    for (int i = 0;; ++i) {
        std::string path = dir_ + "/record." + std::to_string(i);
        if (!std::filesystem::exists(path)) break;
        all += read_file(path);
    }
    return all;
}

}  // namespace velmorind::test
