#pragma once
// Whether this executable may be driven by WebKitWebDriver. Only the test copy of the program
// (velmorind_mail_automated, built for the window tests) says yes; the program itself never
// lets a driver or remote inspector attach, whatever its environment says.
namespace velmorind::shell {

bool automation_built_in() noexcept;

}  // namespace velmorind::shell
