#include "state.hpp"

#include <nlohmann/json.hpp>

namespace velmorind {

std::string ConnectionStatus::to_json() const {
    switch (kind_) {
    case Kind::Disconnected: return "\"Disconnected\"";
    case Kind::Connecting: return "\"Connecting\"";
    case Kind::Connected: return "\"Connected\"";
    case Kind::Error: break;
    }
    nlohmann::json j = nlohmann::json::object();
    j["Error"] = text_;
    // Invalid UTF-8 in the text must not make writing fail.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

ConnectionStatus AppState::get_status() {
    auto guard = connection_status.lock();
    // The page's status poll always gets an answer: a slot nobody can trust reads as no session.
    if (guard.poisoned()) return ConnectionStatus::disconnected();
    return *guard;
}

void AppState::set_status(ConnectionStatus status) {
    auto guard = connection_status.lock();
    if (guard.poisoned()) return;
    *guard = std::move(status);
}

}  // namespace velmorind
