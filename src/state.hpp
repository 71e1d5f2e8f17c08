#pragma once
// The state that all commands share: four independently locked slots. A lock is held for one
// step only (take, store, copy, set) and never together with another slot's lock.
#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "mail/imap/client.hpp"
#include "mail/records.hpp"
#include "mail/smtp/client.hpp"

namespace velmorind {

// A value behind a mutex that remembers when an exception left a holder of the lock: the slot
// is then "poisoned" for good. Locking a poisoned slot still waits for and takes the lock (the
// value stays usable); the guard only reports it, and the caller decides what to do.
template <class T>
class PoisonableSlot {
public:
    class Guard {
    public:
        explicit Guard(PoisonableSlot& slot)
            : slot_(&slot), lock_(slot.mutex_), exceptions_(std::uncaught_exceptions()),
              poisoned_(slot.poisoned_.load(std::memory_order_relaxed)) {}
        ~Guard() {
            // Marked before the mutex is released (members are destroyed after this body).
            if (std::uncaught_exceptions() > exceptions_)
                slot_->poisoned_.store(true, std::memory_order_relaxed);
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

        // Whether the slot was poisoned when this guard took the lock.
        bool poisoned() const noexcept { return poisoned_; }
        T& operator*() noexcept { return slot_->value_; }
        T* operator->() noexcept { return &slot_->value_; }

    private:
        PoisonableSlot* slot_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
        bool poisoned_;
    };

    PoisonableSlot() = default;
    explicit PoisonableSlot(T value) : value_(std::move(value)) {}
    PoisonableSlot(const PoisonableSlot&) = delete;
    PoisonableSlot& operator=(const PoisonableSlot&) = delete;

    // Not re-entrant: a thread that holds the guard must not lock again.
    [[nodiscard]] Guard lock() { return Guard(*this); }
    bool is_poisoned() const noexcept { return poisoned_.load(std::memory_order_relaxed); }

private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    T value_{};
};

// The IMAP slot's value. `generation` names the session: connect, disconnect and logout
// advance it, so a client that comes back from a blocking job can tell whether the session it
// was lent from is still the current one.
struct ImapSlot {
    std::optional<mail::ImapClient> client;
    std::uint64_t generation = 0;
};

// The SMTP slot's value. `generation` is the IMAP slot's generation that connect stored its
// client under, taken in the same step as the client: a send stores its Sent copy only when the
// IMAP slot is still in that session, even if a connect is half-way between the two slots.
struct SmtpSlot {
    std::optional<mail::SmtpClient> client;
    std::uint64_t generation = 0;
};

class ConnectionStatus {
public:
    enum class Kind { Disconnected, Connecting, Connected, Error };

    ConnectionStatus() = default;
    static ConnectionStatus disconnected() { return ConnectionStatus(Kind::Disconnected, {}); }
    static ConnectionStatus connecting() { return ConnectionStatus(Kind::Connecting, {}); }
    static ConnectionStatus connected() { return ConnectionStatus(Kind::Connected, {}); }
    static ConnectionStatus error(std::string text) {
        return ConnectionStatus(Kind::Error, std::move(text));
    }

    Kind kind() const noexcept { return kind_; }
    // The text of an Error; empty for the other kinds.
    const std::string& error_text() const noexcept { return text_; }
    // Compact JSON: "Disconnected" / "Connecting" / "Connected" or {"Error":"text"}.
    std::string to_json() const;

    bool operator==(const ConnectionStatus&) const = default;

private:
    ConnectionStatus(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_ = Kind::Disconnected;
    std::string text_;
};

class AppState {
public:
    AppState() = default;
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    // A copy of the status; Disconnected when its slot is poisoned.
    ConnectionStatus get_status();
    // Replaces the status; does nothing when its slot is poisoned.
    void set_status(ConnectionStatus status);

    // A client still in `imap` when the state goes away is logged out by its destructor.
    PoisonableSlot<ImapSlot> imap;
    PoisonableSlot<SmtpSlot> smtp;
    PoisonableSlot<std::optional<mail::MailConfig>> mail_config;
    PoisonableSlot<ConnectionStatus> connection_status;
};

}  // namespace velmorind
