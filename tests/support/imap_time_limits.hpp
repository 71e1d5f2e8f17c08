#pragma once
// Short IMAP time limits for one test: a second to connect, a fraction of one for the rest.
#include <chrono>

#include "mail/imap/connection.hpp"

namespace velmorind::test {

class ShortTimeLimits {
public:
    ShortTimeLimits() {
        using std::chrono::milliseconds;
        mail::testing::set_imap_time_limits({milliseconds(1000), milliseconds(400), milliseconds(400)});
    }
    ~ShortTimeLimits() { mail::testing::reset_imap_time_limits(); }
    ShortTimeLimits(const ShortTimeLimits&) = delete;
    ShortTimeLimits& operator=(const ShortTimeLimits&) = delete;
};

}  // namespace velmorind::test
