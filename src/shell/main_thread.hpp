#pragma once
// Hand-over of work to the thread that runs the window's event loop (GLib's default main
// context). Command answers come from worker threads; WebKit and JavaScriptCore objects may
// only be touched on the loop's thread.
#include <functional>

namespace velmorind::shell {

// Queues `job` on the default main context. It runs later, from that context's loop, on the
// loop's thread, and never at once on the calling thread, not even when no loop runs: once
// the event loop has ended, queued jobs simply never run.
void post_to_main_thread(std::function<void()> job);

}  // namespace velmorind::shell
