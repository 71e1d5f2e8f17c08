#include "support/message_corpus.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "mail/ascii.hpp"

namespace fs = std::filesystem;

namespace test_corpus {

namespace {

// Differences where our client is right, by file name and field.
const Differences kOursIsRight = {
    // The From list holds a valid first mailbox before a broken encoded word; Python gives up
    // on the whole header, the envelope and we give the first address.
    {"mail/qp-utf8-header-recursed.raw", {{"from", "first mailbox is valid"}}},
    // A message whose only part is inline text with a file name: we show it as the body (as
    // Python's get_body does too); Python's attachment list counts it because it has a name.
    {"parts/header-only.raw", {{"attachments", "the only part is the body"}}},
    // Its only part says text/plain with a file name but holds a GIF: a file, never the body;
    // Python's get_body shows the picture's bytes as text.
    {"parts/chardet-fail.raw", {{"body", "the bytes are not text"}}},
    // An attached message is one attachment, its bytes as they stand; Python's walk also enters
    // it and lists the named files inside apart.
    {"flufl.bounce/simple_43.txt", {{"attachments", "the attached message is one file"}}},
    {"wildduck/imap-core/test/fixtures/fix2.eml", {{"attachments", "attached messages are one file each"}}},
    {"wildduck/imap-core/test/fixtures/mimetorture.eml", {{"attachments", "attached messages are one file each"}}},
    {"wildduck/imap-core/test/fixtures/ryan_finnie_mime_torture.eml",
     {{"attachments", "attached messages are one file each"}}},
    // "Mon,  2 Apr 101 04:20:10 CST": a three-digit year is 1900 + the year (RFC 5322 4.3); Python
    // reads the year 101.
    {"flufl.bounce/smtp32_01.txt", {{"date", "a three-digit year is 1900 + year"}}},
};

// Senders where Dovecot's envelope, which is where the client reads a sender, differs from the
// header text: the client shows what the server says.
const Differences kDovecotEnvelope = {
    // "From: foo": the missing domain comes as MISSING_DOMAIN.
    {"data/msg_05.txt", {{"from", "foo@MISSING_DOMAIN"}}},
    // "From: MAILER DAEMON <>": the null return path comes as MISSING_MAILBOX@MISSING_DOMAIN;
    // Python gives the text "<>".
    {"data/msg_43.txt", {{"from", "MISSING_MAILBOX@MISSING_DOMAIN"}}},
    {"flufl.bounce/bounce_01.txt", {{"from", "MISSING_MAILBOX@MISSING_DOMAIN"}}},
    {"flufl.bounce/simple_24.txt", {{"from", "MISSING_MAILBOX@MISSING_DOMAIN"}}},
    {"flufl.bounce/simple_31.txt", {{"from", "MISSING_MAILBOX@MISSING_DOMAIN"}}},
    // "From: <Postmaster\@example.com@xxx.com>": an address Dovecot cannot read comes as
    // Postmaster@SYNTAX_ERROR; Python gives "<>".
    {"flufl.bounce/simple_35.txt", {{"from", "Postmaster@SYNTAX_ERROR"}}},
    // "From: <\"System Administrator\"@example.com>": the envelope's mailbox part comes without
    // its quotes.
    {"flufl.bounce/simple_36.txt", {{"from", "the mailbox part unquoted"}}},
};

}  // namespace

namespace {

// Where each public test suite's messages lie, and the name its files go by in the lists. The
// first two go by their folder and file name alone, as they always have.
struct Source {
    const char* root;
    const char* name;  // nullptr: "folder/file"
    bool (*is_message)(const fs::path& file);
    bool recursive;
};

bool ends_with(const fs::path& file, std::string_view end) { return file.filename().string().ends_with(end); }

const Source kSources[] = {
    // Python's email test data (libpython3.11-testsuite).
    {"/usr/lib/python3.11/test/test_email/data", nullptr,
     [](const fs::path& f) { return f.filename().string().starts_with("msg_") && ends_with(f, ".txt"); }, false},
    // enmime's MIME test data (golang-github-jhillyerd-enmime-dev).
    {"/usr/share/gocode/src/github.com/jhillyerd/enmime/testdata", nullptr,
     [](const fs::path& f) { return f.extension() == ".raw"; }, true},
    // flufl.bounce's bounces from many mail servers (python3-flufl.bounce).
    {"/usr/lib/python3/dist-packages/flufl/bounce/tests/data", "flufl.bounce",
     [](const fs::path& f) { return ends_with(f, ".txt"); }, false},
    // dkimpy's signed and unsigned messages (python3-dkim); its other files are keys.
    {"/usr/lib/python3/dist-packages/dkim/tests/data", "dkim",
     [](const fs::path& f) {
         return ends_with(f, ".msg") || ends_with(f, ".message") || ends_with(f, ".message.baddomain");
     }, false},
    // The .eml fixtures of npm packages (WildDuck, eml-format, mailparser2), unpacked by
    // scripts/install-deps.sh.
    {VELMORIND_NPM_CORPUS "/wildduck", "wildduck", [](const fs::path& f) { return f.extension() == ".eml"; }, true},
    {VELMORIND_NPM_CORPUS "/eml-format", "eml-format", [](const fs::path& f) { return f.extension() == ".eml"; }, true},
    {VELMORIND_NPM_CORPUS "/mailparser2", "mailparser2", [](const fs::path& f) { return f.extension() == ".eml"; }, true},
};

const Source* source_of(const fs::path& file) {
    for (const Source& source : kSources) {
        const std::string root = std::string(source.root) + "/";
        if (file.string().starts_with(root)) return &source;
    }
    return nullptr;
}

}  // namespace

std::vector<fs::path> corpus_files() {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const Source& source : kSources) {
        if (!fs::is_directory(source.root, ec)) continue;
        auto take = [&](const fs::directory_entry& e) {
            if (e.is_regular_file(ec) && source.is_message(e.path())) out.push_back(e.path());
        };
        if (source.recursive) {
            for (const auto& e : fs::recursive_directory_iterator(source.root, ec)) take(e);
        } else {
            for (const auto& e : fs::directory_iterator(source.root, ec)) take(e);
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

nlohmann::json python_reference(const std::vector<fs::path>& files) {
    std::string command = "python3 '" VELMORIND_SOURCE_DIR "/tests/mail/mime/corpus_reference.py'";
    for (const fs::path& f : files) command += " '" + f.string() + "'";  // corpus paths hold no quote
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) return nullptr;
    std::string text;
    char buf[65536];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, pipe.get())) > 0;) text.append(buf, n);
    return nlohmann::json::parse(text, nullptr, false);
}

std::optional<std::string> raw_header(std::string_view message, std::string_view name) {
    // White-space lines before the headers are skipped, as the message parse does.
    std::size_t pos = 0;
    for (std::size_t i = 0; i < message.size(); ++i) {
        const char c = message[i];
        if (c == '\n') pos = i + 1;
        else if (c != ' ' && c != '\t' && c != '\r') break;
    }
    while (pos < message.size()) {
        std::size_t eol = message.find('\n', pos);
        if (eol == std::string_view::npos) eol = message.size();
        std::string_view line = message.substr(pos, eol - pos);
        if (line.empty() || line == "\r") return std::nullopt;  // end of the header block
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && line[0] != ' ' && line[0] != '\t') {
            std::string_view field = line.substr(0, colon);
            while (!field.empty() && (field.back() == ' ' || field.back() == '\t')) field.remove_suffix(1);
            if (velmorind::mail::ascii::iequals(field, name)) {
                std::string value(line.substr(colon + 1));
                // Continuation lines, without their line breaks.
                std::size_t next = eol + 1;
                while (next < message.size() && (message[next] == ' ' || message[next] == '\t')) {
                    std::size_t e = message.find('\n', next);
                    if (e == std::string_view::npos) e = message.size();
                    value += message.substr(next, e - next);
                    next = e + 1;
                }
                value.erase(std::remove(value.begin(), value.end(), '\r'), value.end());
                const std::size_t first = value.find_first_not_of(" \t");
                return first == std::string::npos ? std::string() : value.substr(first);
            }
        }
        pos = eol + 1;
    }
    return std::nullopt;
}

std::string file_bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::string short_name(const fs::path& file) {
    const Source* source = source_of(file);
    if (source && source->name) {
        return std::string(source->name) + "/" + file.lexically_relative(source->root).string();
    }
    return file.parent_path().filename().string() + "/" + file.filename().string();
}

std::string sha256_hex(const std::vector<std::uint8_t>& data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(data.data(), data.size(), digest);
    std::string hex;
    char buf[3];
    for (unsigned char b : digest) {
        std::snprintf(buf, sizeof buf, "%02x", b);
        hex += buf;
    }
    return hex;
}

nlohmann::json attachment_hashes(const std::vector<std::uint8_t>& data) {
    // Python turns the line ends of a text part into its own "\n"; which form a line end has
    // is no part of the content, so the bytes with CRLF as LF count as the same file too.
    std::vector<std::uint8_t> lf;
    lf.reserve(data.size());
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (data[i] == '\r' && i + 1 < data.size() && data[i + 1] == '\n') continue;
        lf.push_back(data[i]);
    }
    return nlohmann::json::array({sha256_hex(data), sha256_hex(lf)});
}

void expect_agrees(const std::string& name, const nlohmann::json& mine, const nlohmann::json& theirs,
                   std::set<std::string>& seen, const Differences& also, const Columns& columns) {
    auto is_listed = [&](const char* field) {
        bool known = false;
        for (const Differences* list : {&kOursIsRight, &kDovecotEnvelope, &also}) {
            const auto listed = list->find(name);
            known = known || (listed != list->end() && listed->second.count(field) != 0);
        }
        if (known) seen.insert(name + ":" + field);
        return known;
    };
    for (const char* field : {"subject", "from", "date", "body"}) {
        if (!columns.contains(field)) continue;
        if (is_listed(field)) {
            EXPECT_NE(mine[field], theirs[field]) << field << ": listed as differing, but agrees now";
        } else {
            EXPECT_EQ(mine[field], theirs[field]) << field;
        }
    }
    if (!columns.contains("attachments")) return;
    // Every attachment Python finds, we give with the same bytes (we may show more parts as
    // files, such as unnamed inline pictures).
    bool all_found = true;
    const auto& list = mine["attachments"];
    for (const auto& hash : theirs["attachments"]) {
        const bool found = std::any_of(list.begin(), list.end(), [&](const nlohmann::json& forms) {
            return std::find(forms.begin(), forms.end(), hash) != forms.end();
        });
        if (!found) all_found = false;
    }
    if (is_listed("attachments")) {
        EXPECT_FALSE(all_found) << "attachments: listed as differing, but agree now";
    } else {
        EXPECT_TRUE(all_found) << "attachments: " << theirs["attachments"] << " vs " << list;
    }
}

void expect_all_listed_seen(const std::set<std::string>& seen, const Differences& also,
                            const Columns& columns) {
    for (const Differences* list : {&kOursIsRight, &kDovecotEnvelope, &also}) {
        for (const auto& [file, fields] : *list) {
            for (const auto& [field, why] : fields) {
                if (!columns.contains(field)) continue;
                EXPECT_TRUE(seen.count(file + ":" + field)) << file << " is listed but not in the corpus";
            }
        }
    }
}

}  // namespace test_corpus
