/*
 * Helpers for tests against the real mail servers: they read the VM_TEST_* environment once,
 * create accounts through add-user.sh, and read what Dovecot stored on disk (message files under a
 * user's Maildir and rawlog input files). The account and file helpers all pass through
 * mail_env(), which throws outside the wrapper, so callers need no check of their own. Folder
 * names map to Maildir directories through modified UTF-7, and message files are ordered by the
 * seconds and microseconds in their names.
 */
#include "support/mail_env.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <tuple>

extern char** environ;

namespace velmorind::testing {
namespace {

namespace fs = std::filesystem;

std::string env_or(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    // An empty value counts as unset, so VM_TEST_DOMAIN="" falls back to example.test.
    return value != nullptr && *value != '\0' ? value : fallback;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Reads a whole file; false when it vanished (Dovecot moves new/ files to cur/ on SELECT).
bool read_file(const fs::path& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    out = std::move(buffer).str();
    return true;
}

// Runs argv, returns its exit status and what it wrote to stderr.
int run(const std::vector<std::string>& argv, std::string& err) {
    int pipe_fds[2];
    // O_CLOEXEC keeps both ends out of the child except the stderr copy made by dup2.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int spawn_error = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its own write end; otherwise the read loop below would never see end of
    // file.
    close(pipe_fds[1]);
    if (spawn_error != 0) {
        close(pipe_fds[0]);
        throw std::runtime_error("cannot run " + argv[0] + ": " + std::strerror(spawn_error));
    }
    char buf[512];
    ssize_t n = 0;
    // Reads until end of file, retrying on EINTR; any other read error ends the loop.
    while ((n = read(pipe_fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) err.append(buf, static_cast<std::size_t>(n));
    }
    close(pipe_fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal reports 128 + the signal number, as shells do: SIGKILL (9) gives
    // 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// RFC 3501 section 5.1.3: UTF-16 code units in base64 with ',' for '/', between '&' and '-'.
std::string modified_utf7(std::string_view utf8) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";
    std::u16string units;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        // The lead byte gives the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3, 11110xxx is
        // 4. A continuation byte or a 0xf8+ byte gives 0, and so does a sequence cut short by the
        // end; both throw.
        const int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
        if (len == 0 || i + static_cast<std::size_t>(len) > utf8.size()) {
            throw std::invalid_argument("folder name is not UTF-8: " + std::string(utf8));
        }
        // The mask keeps the lead byte's payload bits: 0x1f for length 2, 0x0f for 3, 0x07 for 4.
        char32_t cp = len == 1 ? c : c & (0x7f >> len);
        for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3f);
        i += static_cast<std::size_t>(len);
        // Code points above U+FFFF become a surrogate pair: U+1F600 leaves 0xF600, giving 0xd83d
        // and 0xde00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            units.push_back(static_cast<char16_t>(0xd800 + (cp >> 10)));
            units.push_back(static_cast<char16_t>(0xdc00 + (cp & 0x3ff)));
        } else {
            units.push_back(static_cast<char16_t>(cp));
        }
    }
    std::string out;
    for (std::size_t i = 0; i < units.size();) {
        // Printable ASCII passes through unchanged, except that '&' must be written as "&-".
        if (units[i] >= 0x20 && units[i] <= 0x7e) {
            out += static_cast<char>(units[i]);
            if (units[i] == u'&') out += '-';
            ++i;
            continue;
        }
        out += '&';
        std::uint32_t bits = 0;
        int nbits = 0;
        // Each run of other units becomes one base64 run. Every unit adds 16 bits, which leave six
        // at a time; the remainder is zero-padded, with no '='. Example: ü (0x00FC) gives 000000
        // 'A', 001111 'P', then 1100 padded to 110000 'w', so the run is "&APw-".
        for (; i < units.size() && (units[i] < 0x20 || units[i] > 0x7e); ++i) {
            bits = (bits << 16) | units[i];
            nbits += 16;
            while (nbits >= 6) {
                nbits -= 6;
                out += kAlphabet[(bits >> nbits) & 0x3f];
            }
        }
        if (nbits > 0) out += kAlphabet[(bits << (6 - nbits)) & 0x3f];
        out += '-';
    }
    return out;
}

// Dovecot names maildir files "<seconds>.M<microseconds>P<pid>...", the microseconds not
// zero-padded: compare the numbers, then the whole name.
std::tuple<unsigned long long, unsigned long long, std::string> delivery_order(const std::string& name) {
    char* end = nullptr;
    // strtoull stops after the seconds. The microseconds are read only when ".M" follows, else
    // they stay 0. For "100.M40P1" and "100.M5P1", plain string order would put M40 first; the
    // numbers put 5 first.
    const unsigned long long seconds = std::strtoull(name.c_str(), &end, 10);
    unsigned long long micros = 0;
    if (end[0] == '.' && end[1] == 'M') micros = std::strtoull(end + 2, nullptr, 10);
    return {seconds, micros, name};
}

}  // namespace

bool have_mail_env() { return !env_or("VM_TEST_DIR", "").empty(); }

const MailEnv& mail_env() {
    if (!have_mail_env()) throw std::runtime_error("run under tests/mailserver/with-mail-servers.sh");
    // A function-local static is built on the first call that passes the check above. Later
    // changes to the environment are not seen.
    static const MailEnv env{
        env_or("VM_TEST_DIR", ""),
        env_or("VM_TEST_DOMAIN", "example.test"),
        env_or("VM_TEST_DOMAIN2", "sample.test"),
        env_or("VM_TEST_WRONG_HOST", "wrong.example.test"),
        env_or("VM_TEST_CA_CERT", ""),
        env_or("VM_TEST_SERVER_CERT", ""),
        env_or("VM_TEST_SERVER_KEY", ""),
    };
    return env;
}

TestUser alice() { return {"alice@" + mail_env().domain, "alicepw"}; }
TestUser bob() { return {"bob@" + mail_env().domain, "bobpw"}; }
TestUser carol() { return {"carol@" + mail_env().domain, "carolpw"}; }
TestUser dave() { return {"dave@" + mail_env().domain2, "davepw"}; }

TestUser add_user(const std::string& address, const std::string& password) {
    // Called only so that it throws outside the wrapper, before the script runs.
    mail_env();
    std::string err;
    const int status = run({VELMORIND_SOURCE_DIR "/tests/mailserver/add-user.sh", address, password}, err);
    if (status != 0) {
        throw std::runtime_error("add-user.sh " + address + " failed (" + std::to_string(status) +
                                 "): " + err);
    }
    // The address is lowercased, matching the lowercased directory names that maildir_messages and
    // rawlog_in build.
    return {lower(address), password};
}

TestUser fresh_user(std::string_view domain) {
    static std::atomic<unsigned> counter{0};
    // The salt is drawn once per process, and only its low 24 bits are used. With pid 4242,
    // counter 0 and salt 0x1a2b3c4d, the name is "t4242-0-2b3c4d@" + domain, and the password is
    // "pw-4242".
    static const unsigned salt = std::random_device{}();
    const std::string dom = domain.empty() ? mail_env().domain : std::string(domain);
    // pid and counter keep names apart within a run; the salt guards against a reused pid.
    std::ostringstream name;
    name << "t" << getpid() << "-" << counter++ << "-" << std::hex << (salt & 0xffffff) << "@" << dom;
    return add_user(name.str(), "pw-" + std::to_string(getpid()));
}

std::string maildir_folder(std::string_view folder) {
    // INBOX in any case is the Maildir root itself.
    if (lower(std::string(folder)) == "inbox") return "";
    return "." + modified_utf7(folder);
}

std::vector<std::string> maildir_messages(const TestUser& user, std::string_view folder,
                                          std::size_t at_least, std::chrono::milliseconds wait) {
    const fs::path base =
        fs::path(mail_env().dir) / "mail" / lower(user.address) / "Maildir" / maildir_folder(folder);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (true) {
        std::vector<fs::path> files;
        for (const char* sub : {"new", "cur"}) {
            std::error_code ec;
            // The error_code form means a new/ or cur/ that does not exist yet gives no files
            // instead of throwing.
            for (fs::directory_iterator it(base / sub, ec), end; !ec && it != end; it.increment(ec)) {
                if (it->is_regular_file(ec)) files.push_back(it->path());
            }
        }
        std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
            return delivery_order(a.filename().string()) < delivery_order(b.filename().string());
        });
        std::vector<std::string> messages;
        bool vanished = false;
        for (const auto& f : files) {
            std::string bytes;
            if (!read_file(f, bytes)) {
                vanished = true;  // moved from new/ to cur/ meanwhile: list again
                break;
            }
            messages.push_back(std::move(bytes));
        }
        // The deadline is checked only after a full listing, so even wait 0 returns one listing.
        // With the default at_least of 0, the first complete listing is returned.
        const bool late = std::chrono::steady_clock::now() >= deadline;
        // A vanished file always means another listing, even past the deadline.
        if (!vanished && (messages.size() >= at_least || late)) return messages;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::string rawlog_in(const TestUser& user) {
    const fs::path dir = fs::path(mail_env().dir) / "rawlog" / lower(user.address);
    std::vector<fs::path> files;
    std::error_code ec;
    // A user with no rawlog directory yields an empty string.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() == ".in") files.push_back(it->path());
    }
    // Names are yyyymmdd-hhmmss.pid.n.in: by name is by session start (within a second, by pid).
    std::sort(files.begin(), files.end());
    std::string text;
    for (const auto& f : files) {
        std::string part;
        // A file that cannot be opened is skipped.
        if (read_file(f, part)) text += part;
    }
    return text;
}

}  // namespace velmorind::testing
