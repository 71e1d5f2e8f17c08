// Linked into velmorind_mail_automated only, the copy of the program the window tests drive.
#include "shell/automation.hpp"

namespace velmorind::shell {

bool automation_built_in() noexcept { return true; }

}  // namespace velmorind::shell
