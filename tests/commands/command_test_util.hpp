#pragma once
// Helpers for the command tests: dispatching a call and waiting for its one answer, capturing
// log records, holding blocking jobs at a gate.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/base_sink.h>

#include "commands/dispatcher.hpp"
#include "commands/runtime.hpp"
#include "log.hpp"
#include "state.hpp"

namespace velmorind::commands {
inline bool operator==(const InvokeResponse& a, const InvokeResponse& b) {
    return a.ok == b.ok && a.body == b.body;
}
inline void PrintTo(const InvokeResponse& r, std::ostream* os) {
    *os << (r.ok ? "ok " : "error ") << r.body;
}
}  // namespace velmorind::commands

namespace velmorind::commands::test {

using nlohmann::json;

// One dispatched call: its answer arrives through the future; `answers` counts how often the
// responder was called (must end at exactly 1).
struct PendingCall {
    std::future<InvokeResponse> future;
    std::shared_ptr<std::atomic<int>> answers;

    // The answer as the page gets it: byte arrays carried apart are put back in their places.
    InvokeResponse get() {
        auto r = future.get();
        if (!r.byte_arrays.empty()) {
            r.body = mail::join_byte_arrays(r.body, r.byte_arrays);
            r.byte_arrays.clear();
        }
        return r;
    }
    bool ready() const { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
};

inline PendingCall dispatch(AppState& state, Runtime& rt, std::string name,
                            json args = json::object(), bool raw = false) {
    auto promise = std::make_shared<std::promise<InvokeResponse>>();
    auto answers = std::make_shared<std::atomic<int>>(0);
    InvokeCall call;
    call.command = std::move(name);
    call.args = std::move(args);
    call.raw_payload = raw;
    call.respond = [promise, answers](InvokeResponse r) {
        if (answers->fetch_add(1) == 0) promise->set_value(std::move(r));
    };
    PendingCall pending{promise->get_future(), answers};
    dispatch_command(state, std::move(call), rt);
    return pending;
}

// Dispatches and waits for the answer.
inline InvokeResponse call(AppState& state, Runtime& rt, std::string name,
                           json args = json::object()) {
    return dispatch(state, rt, std::move(name), std::move(args)).get();
}

inline InvokeResponse ok(std::string body) { return InvokeResponse{true, std::move(body)}; }
inline InvokeResponse err(std::string body) { return InvokeResponse{false, std::move(body)}; }


struct Record {
    spdlog::level::level_enum level;
    std::string target;
    std::string message;
};

// Captures every record written while it lives.
class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<Sink>()) { log::sink()->add_sink(sink_); }
    ~LogCapture() { log::sink()->remove_sink(sink_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Record> records() const {
        std::lock_guard lock(sink_->records_mutex);
        return sink_->records;
    }
    static std::string level_name(spdlog::level::level_enum level) {
        switch (level) {
        case spdlog::level::trace: return "trace";
        case spdlog::level::debug: return "debug";
        case spdlog::level::info: return "info";
        case spdlog::level::warn: return "warn";
        case spdlog::level::err: return "error";
        default: return "other";
        }
    }
    // The records of the commands target, as "level message" lines.
    std::vector<std::string> commands_lines() const {
        std::vector<std::string> out;
        for (const auto& r : records())
            if (r.target == log::kCommands) out.push_back(level_name(r.level) + " " + r.message);
        return out;
    }
    void clear() {
        std::lock_guard lock(sink_->records_mutex);
        sink_->records.clear();
    }

private:
    struct Sink : spdlog::sinks::base_sink<std::mutex> {
        void sink_it_(const spdlog::details::log_msg& msg) override {
            std::lock_guard lock(records_mutex);
            records.push_back({msg.level, std::string(msg.logger_name.data(), msg.logger_name.size()),
                               std::string(msg.payload.data(), msg.payload.size())});
        }
        void flush_() override {}
        mutable std::mutex records_mutex;
        std::vector<Record> records;
    };
    std::shared_ptr<Sink> sink_;
};

// Holds blocking jobs at a gate until opened; counts arrivals per job name.
class JobGate {
public:
    JobGate() = default;
    // Installs a hook that holds every job (or only the jobs named `only`); with `fail`, a held
    // job fails (throws) once the gate opens instead of doing its work.
    void install(std::string only = {}, bool fail = false) {
        only_ = std::move(only);
        fail_ = fail;
        testing::set_job_hook([this](std::string_view job) { arrive(job); });
    }
    ~JobGate() {
        open();
        testing::set_job_hook(nullptr);
    }
    void wait_arrivals(int n) {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return arrived_ >= n; });
    }
    void open() {
        std::lock_guard lock(m_);
        open_ = true;
        cv_.notify_all();
    }
    std::vector<std::string> jobs() {
        std::lock_guard lock(m_);
        return jobs_;
    }

private:
    void arrive(std::string_view job) {
        std::unique_lock lock(m_);
        jobs_.emplace_back(job);
        if (!only_.empty() && job != only_) return;
        ++arrived_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return open_; });
        if (fail_) throw std::runtime_error("gate");
    }
    std::mutex m_;
    std::condition_variable cv_;
    int arrived_ = 0;
    bool open_ = false;
    bool fail_ = false;
    std::string only_;
    std::vector<std::string> jobs_;
};

// Marks a slot poisoned the way it happens for real: an exception leaves a holder of its lock.
template <class T>
void poison(PoisonableSlot<T>& slot) {
    try {
        auto guard = slot.lock();
        throw std::runtime_error("failure while holding the lock");
    } catch (const std::runtime_error&) {
    }
}

// Puts a client without a session into the IMAP slot: every operation on it fails with
// "연결되지 않음" from the client itself and nothing goes over the network.
inline void put_idle_client(AppState& state) {
    auto imap = state.imap.lock();
    imap->client.emplace(mail::MailConfig{});
}
inline bool slot_has_client(AppState& state) {
    auto imap = state.imap.lock();
    return imap->client.has_value();
}

}  // namespace velmorind::commands::test
