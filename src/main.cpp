// The executable: logger, start-up record, then the library's start-up routine.
#include "lib.hpp"
#include "log.hpp"
#include "shell/failure.hpp"
#include "shell/logger.hpp"

int main() {
    velmorind::shell::install_failure_handlers();
    velmorind::shell::install_logger_from_env();
    if (velmorind::log::get(velmorind::log::kMain)->should_log(spdlog::level::info)) {
        VM_LOG_INFO(velmorind::log::kMain, "Velmorind Mail 클라이언트 시작");
    }
    velmorind::run();
}
