/*
 * Runs GMime's initialisation once per process; concurrent callers wait until it completes.
 */
#include "mail/mime/gmime_init.hpp"

#include <mutex>

#include <gmime/gmime.h>

namespace velmorind::mail {

void ensure_gmime() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

}  // namespace velmorind::mail
