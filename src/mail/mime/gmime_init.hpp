#pragma once
namespace velmorind::mail {
// GMime's initialisation is not thread-safe and both the parser (IMAP) and the builder (SMTP)
// may start on different pool threads at the same moment: one process-wide once-flag.
void ensure_gmime();
}  // namespace velmorind::mail
