// An environment variable set for a while: restore() (or the end of the scope) puts back the
// value it had before, or removes it.
#pragma once

#include <glib.h>

#include <optional>
#include <string>

namespace velmorind::shell {

class ScopedEnv {
public:
    // A null value leaves the variable as it is.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (!value) return;
        if (const char* old = g_getenv(name)) previous_ = old;
        g_setenv(name, value, TRUE);
        active_ = true;
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() { restore(); }

    void restore() const {
        if (!active_) return;
        active_ = false;
        if (previous_) {
            g_setenv(name_.c_str(), previous_->c_str(), TRUE);
        } else {
            g_unsetenv(name_.c_str());
        }
    }

private:
    std::string name_;
    std::optional<std::string> previous_;
    mutable bool active_ = false;
};

}  // namespace velmorind::shell
