#pragma once
// Steps on the shared state's slots that several command bodies take.
#include <cstdint>
#include <optional>
#include <string>

#include "commands/commands.hpp"

namespace velmorind::commands {

// Runs `step` on the slot's value with its lock held. A poisoned slot is left alone and gives
// false: its value may be half-changed by the holder that failed, so no command builds on it.
template <class T, class Step>
bool in_slot(PoisonableSlot<T>& slot, Step step) {
    auto guard = slot.lock();
    if (guard.poisoned()) return false;
    step(*guard);
    return true;
}

// A client got out of its slot (taken or copied) with the session it belongs to, or why there
// is none.
template <class Client>
struct SlotClient {
    std::optional<Client> client;
    std::uint64_t generation = 0;
    const char* error = nullptr;
};

// Gets the client out of `slot` with `get` (which takes or copies the slot's optional client):
// kPoisoned when the slot is poisoned, `empty` when it holds no client.
template <class Client, class Value, class Get>
SlotClient<Client> client_from(PoisonableSlot<Value>& slot, const char* empty, Get get) {
    SlotClient<Client> out;
    auto guard = slot.lock();
    if (guard.poisoned()) {
        out.error = kPoisoned;
    } else if (!guard->client) {
        out.error = empty;
    } else {
        out.client = get(guard->client);
        out.generation = guard->generation;
    }
    return out;
}

// The answer for a blocking job that ended without a value (cancelled or failed).
template <class R>
InvokeResponse thread_error(const JobOutcome<R>& outcome) {
    return answer_error("스레드 오류: " + outcome.failure);
}

// How ending the IMAP session went.
struct SessionEnd {
    bool poisoned = false;
    std::optional<mail::MailError> logout_failure;
};

// Ends the IMAP session: empties the slot, advances the generation (a client lent out now does
// not come back) and logs the client out. LOGOUT runs on the calling task with the lock held,
// so a connect that follows waits until the old session has gone.
SessionEnd end_imap_session(AppState& state);

}  // namespace velmorind::commands
