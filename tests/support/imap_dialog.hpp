#pragma once
// A scripted IMAP dialog: "S:" lines the server sends, "C:" lines the client must send. Played
// in memory through the ImapClient's stream seam (no socket, no TLS, no child process), or
// written out as a script for the TLS fake server (imap_fake_server.hpp) when a test needs a
// real socket or real time.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "mail/imap/client.hpp"

namespace velmorind::test {

struct Dialog {
    struct Step {
        enum class Kind { Server, Client, Close };
        Kind kind;
        std::string bytes;  // Server: what is sent; Client: what must arrive
    };
    // One list of steps per connection, in the order the client connects.
    std::vector<std::vector<Step>> connections{1};
    std::string script;    // the same dialog as a fake-server script
    std::string expected;  // every byte the client must send, connection after connection
    bool timed = false;    // holds script directives that only the fake server can play
    // A server that stops reading commands while more than `stall_unread` bytes of its answers
    // wait unread (0: it always reads), over a connection that holds `in_transit` bytes of
    // commands the server has not read. A client write that needs more would wait for ever: it
    // fails at once instead.
    std::size_t stall_unread = 0;
    std::size_t in_transit = 0;

    Dialog& s(const std::string& line);
    Dialog& c(const std::string& line);
    // A client line whose bytes hold line breaks (literal data): one read in the script.
    Dialog& c_raw(const std::string& bytes);
    // Server bytes that a script line cannot hold (CR, LF).
    Dialog& s_bytes(const std::string& bytes);
    Dialog& close();            // the server ends the connection at once
    Dialog& next_connection();  // the next connect is served by what follows
    // A directive only the fake server plays (SLEEP, TRICKLE, CERT).
    Dialog& raw(const std::string& directive);
    Dialog& stop_reading_while_unread(std::size_t answer_bytes, std::size_t in_transit_bytes);
};

// Plays a dialog in memory (one with raw() directives is refused: only the fake server can
// play those). Every connect takes the next connection of the dialog; the client
// may read only as far as the script has had from it what it expects, so a missing or short
// command fails the exchange at once instead of hanging; so does a write that a server which
// stopped reading would never take (stop_reading_while_unread).
class DialogServer {
public:
    explicit DialogServer(const Dialog& dialog);
    // For ImapClient(config, opener). The server must outlive the client's connections.
    mail::StreamOpener opener();
    // Every byte the client sent, connection after connection.
    std::string finish() const { return *record_; }
    std::size_t connections_opened() const { return next_; }

private:
    std::vector<std::vector<Dialog::Step>> connections_;
    std::size_t stall_unread_, in_transit_;
    std::shared_ptr<std::string> record_ = std::make_shared<std::string>();
    std::size_t next_ = 0;
};

}  // namespace velmorind::test
