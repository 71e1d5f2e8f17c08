// Answers computed on worker threads reach WebKit only from the event loop's thread, and
// never at once on the worker, also when no loop runs (before start-up or after the window
// closed).
#include "shell/main_thread.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

void drain_main_context() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

TEST(PostToMainThread, RunsOnlyFromTheLoopOnItsThread) {
    drain_main_context();
    const auto main_id = std::this_thread::get_id();
    for (const bool from_worker : {true, false}) {
        SCOPED_TRACE(from_worker ? "posted by a worker" : "posted by the loop's thread");
        std::atomic<int> runs{0};
        std::thread::id ran_on;
        auto post = [&] {
            velmorind::shell::post_to_main_thread([&] {
                ran_on = std::this_thread::get_id();
                ++runs;
            });
        };
        if (from_worker) {
            // Nobody owns the default context here, as after the window's loop has ended.
            std::thread(post).join();
        } else {
            post();
        }
        EXPECT_EQ(runs.load(), 0) << "ran at once on the posting thread";
        drain_main_context();
        EXPECT_EQ(runs.load(), 1);
        EXPECT_EQ(ran_on, main_id);
    }
}

TEST(PostToMainThread, ManyWorkersEachJobRunsOnce) {
    drain_main_context();
    constexpr int kThreads = 8;
    constexpr int kJobs = 200;
    std::vector<int> counts(kThreads * kJobs, 0);  // touched only by the loop's thread
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&counts, t] {
            for (int j = 0; j < kJobs; ++j)
                velmorind::shell::post_to_main_thread([&counts, i = t * kJobs + j] { ++counts[i]; });
        });
    }
    for (auto& w : workers) w.join();
    drain_main_context();
    for (int i = 0; i < kThreads * kJobs; ++i) ASSERT_EQ(counts[i], 1) << "job " << i;
}

}  // namespace
