// Linked into the program itself: no automation.
#include "shell/automation.hpp"

namespace velmorind::shell {

bool automation_built_in() noexcept { return false; }

}  // namespace velmorind::shell
