// The deadline race: first outcome wins among the operation, the deadline and cancellation.

#include <pivra/shortlink/shortlink_resolver.hpp>

#include "shortlink/deadline_race.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace pivra {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Outcome<int> race(ShortlinkResolver::Deadline deadline, std::function<Outcome<int>(std::stop_token)> operation,
                  std::stop_token cancellation = {}) {
    return ShortlinkResolver::beforeDeadline<int>(deadline, std::move(operation), cancellation);
}

// Waits (bounded) until the stop token fires; tells whether it did.
bool waitForStop(std::stop_token token, std::chrono::milliseconds limit = 5000ms) {
    std::mutex mutex;
    std::condition_variable_any cv;
    std::unique_lock lock(mutex);
    cv.wait_for(lock, token, limit, [] { return false; });
    return token.stop_requested();
}

TEST(ShortlinkDeadlineRace, NoTimeLeftNeverRunsTheOperation) {
    std::atomic<int> calls{0};
    // The earliest representable deadline lies in the past like any other.
    for (auto deadline : {Clock::now(), Clock::now() - 1s, Clock::time_point::min()}) {
        auto result = race(deadline, [&](std::stop_token) -> Outcome<int> { return ++calls; });
        ASSERT_FALSE(result.ok());
        EXPECT_TRUE(result.error().is(URLErrorCode::timedOut));
    }
    EXPECT_EQ(calls.load(), 0);
}

TEST(ShortlinkDeadlineRace, OperationOutcomesPassThroughAndStopTheTimer) {
    auto value = race(Clock::now() + 10s, [](std::stop_token) -> Outcome<int> { return 42; });
    ASSERT_TRUE(value.ok());
    EXPECT_EQ(value.value(), 42);

    // The operation's own errors come back unchanged, its own timedOut included.
    for (auto error : {ShortlinkError::url(URLErrorCode::cannotConnectToHost), ShortlinkError::url(URLErrorCode::timedOut),
                       ShortlinkError::system(EPIPE, "write")}) {
        auto failed = race(Clock::now() + 10s, [error](std::stop_token) -> Outcome<int> { return error; });
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.error(), error);
    }

    // An operation that throws becomes a failure instead of ending the process.
    auto thrown = race(Clock::now() + 10s, [](std::stop_token) -> Outcome<int> { throw std::runtime_error("x"); });
    ASSERT_FALSE(thrown.ok());
    EXPECT_EQ(thrown.error().domain, ShortlinkError::Domain::system);
}

TEST(ShortlinkDeadlineRace, DeadlineWinsAndCancelsTheOperation) {
    std::promise<bool> operationSawStop;
    auto seen = operationSawStop.get_future();
    const auto started = Clock::now();
    auto result = race(started + 100ms, [&operationSawStop](std::stop_token token) -> Outcome<int> {
        operationSawStop.set_value(waitForStop(token));
        return 7;  // late: dropped
    });
    const auto waited = Clock::now() - started;
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().is(URLErrorCode::timedOut));
    EXPECT_GE(waited, 100ms);
    ASSERT_EQ(seen.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(seen.get());
}

TEST(ShortlinkDeadlineRace, CancellationWinsBeforeOrDuring) {
    // Already cancelled on entry: the operation task is still created, and cancelled at once.
    {
        std::stop_source caller;
        caller.request_stop();
        std::promise<bool> operationSawStop;
        auto seen = operationSawStop.get_future();
        auto result = race(Clock::now() + 10s,
                           [&operationSawStop](std::stop_token token) -> Outcome<int> {
                               operationSawStop.set_value(waitForStop(token));
                               return 1;
                           },
                           caller.get_token());
        ASSERT_FALSE(result.ok());
        EXPECT_TRUE(result.error().isCancellation());
        ASSERT_EQ(seen.wait_for(5s), std::future_status::ready);
        EXPECT_TRUE(seen.get());
    }
    // Cancelled while the operation runs: the caller resumes at once with the cancellation.
    {
        std::stop_source caller;
        std::promise<bool> operationSawStop;
        auto seen = operationSawStop.get_future();
        std::thread canceller([&caller] {
            std::this_thread::sleep_for(50ms);
            caller.request_stop();
        });
        const auto started = Clock::now();
        auto result = race(Clock::now() + 10s,
                           [&operationSawStop](std::stop_token token) -> Outcome<int> {
                               operationSawStop.set_value(waitForStop(token));
                               return 1;
                           },
                           caller.get_token());
        canceller.join();
        ASSERT_FALSE(result.ok());
        EXPECT_TRUE(result.error().isCancellation());
        EXPECT_LT(Clock::now() - started, 5s);
        ASSERT_EQ(seen.wait_for(5s), std::future_status::ready);
        EXPECT_TRUE(seen.get());
    }
}

TEST(ShortlinkDeadlineRace, SimultaneousOutcomesDecideOnce) {
    // The operation finishes right at the deadline: whichever wins, exactly one outcome.
    for (int i = 0; i < 20; ++i) {
        const auto deadline = Clock::now() + 5ms;
        auto result = race(deadline, [deadline](std::stop_token) -> Outcome<int> {
            std::this_thread::sleep_until(deadline);
            return 3;
        });
        if (result.ok()) {
            EXPECT_EQ(result.value(), 3);
        } else {
            EXPECT_TRUE(result.error().is(URLErrorCode::timedOut));
        }
    }
}

TEST(ShortlinkDeadlineRace, StateDecidesOnceAndCancelsLateRegisteredTasks) {
    std::promise<Outcome<int>> continuation;
    auto resumed = continuation.get_future();
    detail::DeadlineRaceState<int> state(std::move(continuation));
    state.finish(5);
    state.finish(ShortlinkError::url(URLErrorCode::timedOut));  // dropped
    std::stop_source operationTask, timeoutTask;
    state.setTasks(operationTask, timeoutTask);
    EXPECT_TRUE(operationTask.stop_requested());
    EXPECT_TRUE(timeoutTask.stop_requested());
    auto outcome = resumed.get();
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(outcome.value(), 5);
}

TEST(ShortlinkDeadlineRace, TimeoutSleepTruncatesToNanoseconds) {
    EXPECT_EQ(detail::timeoutNanoseconds(1.5), 1'500'000'000u);
    EXPECT_EQ(detail::timeoutNanoseconds(0.5e-9), 0u);
    EXPECT_EQ(detail::timeoutNanoseconds(2.0), 2'000'000'000u);
    EXPECT_EQ(detail::timeoutNanoseconds(1e12), std::nullopt);  // beyond any sleep: waits for cancellation
    EXPECT_EQ(detail::timeoutNanoseconds(std::numeric_limits<double>::infinity()), std::nullopt);
}

}  // namespace
}  // namespace pivra
