// The executable: allocator policy, logger, start-up record, then the library's start-up routine.
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "lib.hpp"
#include "log.hpp"
#include "shell/failure.hpp"
#include "shell/logger.hpp"

int main() {
    // Blocks of 1 MiB and more (a big message's text, its attachments) are mapped apart and go
    // back to the system when freed. Left to itself the allocator raises this bound to the
    // largest block freed so far, and a 25 MB attachment then stays in the heap after it is
    // shown.
#ifdef __GLIBC__
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
    velmorind::shell::install_failure_handlers();
    velmorind::shell::install_logger_from_env();
    if (velmorind::log::get(velmorind::log::kMain)->should_log(spdlog::level::info)) {
        VM_LOG_INFO(velmorind::log::kMain, "Velmorind Mail 클라이언트 시작");
    }
    velmorind::run();
}
