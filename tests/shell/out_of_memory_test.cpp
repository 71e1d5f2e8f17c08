// Memory exhaustion ends the process at once with the failed allocation's size, also while
// the application context is being built: run's line for a failed build never appears and
// the exit is not the 101 of a failed start-up. (This test links the program's allocation
// functions, as the executable does.)
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <new>

#include "lib.hpp"

namespace velmorind {
namespace {

constexpr std::size_t kHuge = std::size_t{1} << 62;
// Keeps the compiler from dropping an allocation whose result is unused.
void* volatile sink = nullptr;
// Read at run time, so that the compiler does not refuse the size itself.
volatile std::size_t near_top = SIZE_MAX - 10;

TEST(OutOfMemoryDeathTest, EveryAllocationFormEndsAtOnceWithTheSize) {
    const struct {
        const char* name;
        void (*allocate)();
    } cases[] = {
        {"new", [] { sink = ::operator new(kHuge); }},
        {"new[]", [] { sink = ::operator new[](kHuge); }},
        {"nothrow new", [] { sink = ::operator new(kHuge, std::nothrow); }},
        {"aligned new", [] { sink = ::operator new(kHuge, std::align_val_t{64}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(c.allocate(), ::testing::KilledBySignal(SIGABRT),
                    "^memory allocation of 4611686018427387904 bytes failed\n$");
    }
}

// A size that wraps round when rounded up to the alignment would otherwise give a small block.
TEST(OutOfMemoryDeathTest, AlignedSizeNearTheTopEndsInsteadOfWrapping) {
    const struct {
        const char* name;
        void (*allocate)();
    } cases[] = {
        {"aligned new", [] { sink = ::operator new(near_top, std::align_val_t{64}); }},
        {"aligned new[]", [] { sink = ::operator new[](near_top, std::align_val_t{64}); }},
        {"aligned nothrow new", [] { sink = ::operator new(near_top, std::align_val_t{64}, std::nothrow); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(c.allocate(), ::testing::KilledBySignal(SIGABRT),
                    "^memory allocation of 18446744073709551605 bytes failed\n$");
    }
}

TEST(OutOfMemoryDeathTest, DuringTheContextBuildRunsLineDoesNotAppear) {
    StartupSeams seams;
    seams.build_context = []() -> shell::AppContext {
        sink = ::operator new(kHuge);
        return shell::build_app_context();
    };
    seams.run_app = [](shell::Builder&, shell::AppContext) -> std::string {
        std::fputs("the application ran\n", stderr);
        std::_Exit(7);
    };
    EXPECT_EXIT(run_with(seams), ::testing::KilledBySignal(SIGABRT),
                "^memory allocation of 4611686018427387904 bytes failed\n$");
}

}  // namespace
}  // namespace velmorind
