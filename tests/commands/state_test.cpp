// The shared state: poisonable slots and the connection status.
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "command_test_util.hpp"
#include "state.hpp"

namespace velmorind {
namespace {

using commands::test::poison;

// A guard still alive when an exception leaves its scope poisons the slot, yet the write made
// before the throw (3) stays, and later locks keep handing out the value.
TEST(PoisonableSlot, ExceptionLeavingTheHolderPoisonsForGoodButKeepsTheValue) {
    PoisonableSlot<int> slot(1);
    {
        auto g = slot.lock();
        EXPECT_FALSE(g.poisoned());
        *g = 2;
    }
    EXPECT_FALSE(slot.is_poisoned());

    try {
        auto g = slot.lock();
        *g = 3;
        throw std::logic_error("x");
    } catch (const std::logic_error&) {
    }
    EXPECT_TRUE(slot.is_poisoned());
    // Pass 0 reads the 3 written before the throw and pass 1 reads the 4 from pass 0, so 3 + i
    // covers both passes.
    for (int i = 0; i < 2; ++i) {  // reported on every lock, never cleared, value usable
        auto g = slot.lock();
        EXPECT_TRUE(g.poisoned());
        EXPECT_EQ(*g, 3 + i);
        *g = 4;
    }
}

TEST(PoisonableSlot, LockTakenDuringUnwindingOfAnUnrelatedExceptionDoesNotPoison) {
    // A guard that lives entirely inside a destructor that runs while another exception is in
    // flight must not count that exception as its own.
    PoisonableSlot<int> slot(0);
    struct TouchOnUnwind {
        PoisonableSlot<int>* s;
        ~TouchOnUnwind() {
            auto g = s->lock();
            *g = 7;
        }
    };
    try {
        TouchOnUnwind t{&slot};
        throw std::runtime_error("elsewhere");
    } catch (const std::runtime_error&) {
    }
    // The write of 7 made during unwinding went through, and the slot stays clean.
    EXPECT_FALSE(slot.is_poisoned());
    EXPECT_EQ(*slot.lock(), 7);
}

// Four threads each add 1000 through a poisoned slot's lock, so any lost update would leave the
// total below 4000.
TEST(PoisonableSlot, PoisonedLockStillExcludesOtherThreads) {
    PoisonableSlot<int> slot(0);
    poison(slot);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                auto g = slot.lock();
                ++*g;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(*slot.lock(), 4000);
}

// Error text is escaped: quote, newline and backslash become escape sequences. An empty text still
// gives an Error object, and Korean text passes through unescaped.
TEST(ConnectionStatus, JsonForms) {
    struct Case {
        ConnectionStatus status;
        std::string json;
    } cases[] = {
        {ConnectionStatus::disconnected(), "\"Disconnected\""},
        {ConnectionStatus::connecting(), "\"Connecting\""},
        {ConnectionStatus::connected(), "\"Connected\""},
        {ConnectionStatus::error("a \"b\"\nc\\"), R"({"Error":"a \"b\"\nc\\"})"},
        {ConnectionStatus::error(""), R"({"Error":""})"},
        {ConnectionStatus::error("서버 오류"), "{\"Error\":\"서버 오류\"}"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.status.to_json(), c.json);
}

TEST(AppState, StartsEmptyAndDisconnected) {
    AppState state;
    EXPECT_FALSE(state.imap.lock()->client.has_value());
    EXPECT_FALSE(state.smtp.lock()->client.has_value());
    EXPECT_FALSE(state.mail_config.lock()->has_value());
    EXPECT_EQ(state.get_status(), ConnectionStatus::disconnected());
    for (bool p : {state.imap.is_poisoned(), state.smtp.is_poisoned(),
                   state.mail_config.is_poisoned(), state.connection_status.is_poisoned()})
        EXPECT_FALSE(p);
}

// Once the status slot is poisoned, get_status reads disconnected and set_status drops its
// argument. A raw lock still shows connected, the last value set before the poison.
TEST(AppState, StatusCopiesAndPoisonedStatusReadsDisconnectedAndIgnoresWrites) {
    AppState state;
    state.set_status(ConnectionStatus::error("e"));
    auto copy = state.get_status();
    EXPECT_EQ(copy, ConnectionStatus::error("e"));
    state.set_status(ConnectionStatus::connected());
    EXPECT_EQ(copy.error_text(), "e");  // the copy owns its text
    EXPECT_EQ(state.get_status(), ConnectionStatus::connected());

    poison(state.connection_status);
    EXPECT_EQ(state.get_status(), ConnectionStatus::disconnected());
    state.set_status(ConnectionStatus::error("ignored"));
    EXPECT_EQ(*state.connection_status.lock(), ConnectionStatus::connected());
}

}  // namespace
}  // namespace velmorind
