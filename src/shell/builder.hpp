#pragma once
// The web-view shell as the start-up routine sees it: a builder that collects the plugins, the
// managed state, the command handler and the setup hook, and runs the application with an
// AppContext (GTK window + WebKitGTK view; see shell/window_builder.cpp).
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/dispatcher.hpp"
#include "shell/app_context.hpp"
#include "shell/failure.hpp"

namespace velmorind::shell {

struct Plugin {
    std::string name;
};

// The shell-open plugin with its default settings.
inline Plugin shell_open_plugin() { return Plugin{"shell"}; }

// One value per type, keyed by the type's path; owned by the shell for the process's life.
class StateManager {
public:
    // False (and nothing stored) when the type path is taken already.
    template <class T>
    bool manage(std::string type_path, std::shared_ptr<T> value) {
        return values_.emplace(std::move(type_path), std::shared_ptr<void>(std::move(value))).second;
    }
    template <class T>
    T* get(std::string_view type_path) const {
        const auto it = values_.find(std::string(type_path));
        return it == values_.end() ? nullptr : static_cast<T*>(it->second.get());
    }

private:
    std::map<std::string, std::shared_ptr<void>> values_;
};

// Gets every call that passed access control. It answers through call.respond.
using CommandHandler = std::function<void(const StateManager&, commands::InvokeCall)>;
// Returns an error text to stop the application, or nothing.
using SetupHook = std::function<std::optional<std::string>()>;

class Builder {
public:
    Builder() = default;  // default settings

    Builder& plugin(Plugin plugin);
    // Registering a type path twice is a raised failure that names the type.
    template <class T>
    Builder& manage(std::string type_path, std::shared_ptr<T> value) {
        if (!states_.manage(type_path, std::move(value))) {
            raise_failure("state for type '" + type_path + "' is already being managed");
        }
        return *this;
    }
    Builder& invoke_handler(CommandHandler handler);
    Builder& setup(SetupHook hook);

    const StateManager& states() const { return states_; }
    std::size_t plugin_count() const { return plugins_.size(); }
    bool has_plugin(std::string_view name) const;

    // Opens the window of the context, runs the event loop on the calling thread and ends the
    // process with the loop's exit code. Comes back only with an error text.
    std::string run(AppContext context);

private:
    std::map<std::string, Plugin> plugins_;
    StateManager states_;
    CommandHandler handler_;
    SetupHook setup_;
};

// Text of the refusal of a plugin command (no plugin command is granted).
std::string not_allowed_message(std::string_view command);

}  // namespace velmorind::shell
