#pragma once
// One command through dispatch_command, as the page calls it, waited for on this thread.
#include <future>
#include <utility>

#include "commands/dispatcher.hpp"
#include "state.hpp"

namespace velmorind::bench {

inline commands::InvokeResponse call(AppState& state, commands::Runtime& rt, const char* name,
                                     nlohmann::json args) {
    std::promise<commands::InvokeResponse> p;
    auto f = p.get_future();
    commands::InvokeCall c;
    c.command = name;
    c.args = std::move(args);
    c.respond = [&p](commands::InvokeResponse r) { p.set_value(std::move(r)); };
    commands::dispatch_command(state, std::move(c), rt);
    return f.get();
}

}  // namespace velmorind::bench
