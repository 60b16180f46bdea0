#pragma once
// The deadline race: an operation against a deadline and against the caller's cancellation.
//
// Each call creates a cancellation box (the bridge from the caller's stop token to the race)
// and a race state (the one-shot decision), and starts two detached threads, the operation
// task and the timeout task. Each task handle is a std::stop_source: cancelling a task is
// requesting stop on it. The first of the operation's outcome, the timeout and the caller's
// cancellation decides; later outcomes are dropped. Nothing waits for the tasks to end:
// each holds the state through a shared pointer and ends on its own.
//
// Locks: each object has its own mutex. No mutex is held while the other object's mutex is
// taken, while a task is cancelled, while the caller is resumed, or while the box's action
// runs.

#include <pivra/shortlink/shortlink_resolver.hpp>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace pivra::detail {

class DeadlineCancellationBox {
public:
    // Installs what cancellation does to the race, unless the box is already cancelled;
    // returns false (and installs nothing) when it is.
    bool install(std::function<void()> action) {
        std::lock_guard lock(lock_);
        if (isCancelled_) return false;
        action_ = std::move(action);
        return true;
    }

    void cancel() {
        std::function<void()> action;
        {
            std::lock_guard lock(lock_);
            isCancelled_ = true;
            action = action_;  // the field keeps its action
        }
        if (action) action();
    }

private:
    std::mutex lock_;
    std::function<void()> action_;
    bool isCancelled_ = false;
};

template <typename T>
class DeadlineRaceState {
public:
    explicit DeadlineRaceState(std::promise<Outcome<T>> continuation) : continuation_(std::move(continuation)) {}

    // Decides the race if it is still open; a late outcome is dropped silently.
    void finish(Outcome<T> result) {
        std::optional<std::promise<Outcome<T>>> continuation;
        std::optional<std::stop_source> operationTask;
        std::optional<std::stop_source> timeoutTask;
        {
            std::lock_guard lock(lock_);
            if (isFinished_ || !continuation_) return;
            continuation = std::move(continuation_);
            continuation_.reset();
            isFinished_ = true;
            operationTask = operationTask_;  // the handles stay stored
            timeoutTask = timeoutTask_;
        }
        if (operationTask) operationTask->request_stop();
        if (timeoutTask) timeoutTask->request_stop();
        continuation->set_value(std::move(result));
    }

    // Stores the task handles, or cancels both when the race is already decided (an
    // operation that finished before its handles were registered, a caller that was
    // cancelled on entry).
    void setTasks(std::stop_source operationTask, std::stop_source timeoutTask) {
        {
            std::lock_guard lock(lock_);
            if (!isFinished_) {
                operationTask_ = std::move(operationTask);
                timeoutTask_ = std::move(timeoutTask);
                return;
            }
        }
        operationTask.request_stop();
        timeoutTask.request_stop();
    }

private:
    std::mutex lock_;
    std::optional<std::promise<Outcome<T>>> continuation_;
    std::optional<std::stop_source> operationTask_;
    std::optional<std::stop_source> timeoutTask_;
    bool isFinished_ = false;
};

// Seconds from now until the deadline; zero or negative once it has passed. The difference
// saturates at the ends of the clock's range, so that a deadline far in the past (the earliest
// representable one among them) counts as passed instead of overflowing into the future.
inline double secondsUntil(ShortlinkResolver::Deadline deadline) noexcept {
    using Clock = std::chrono::steady_clock;
    const Clock::rep until = deadline.time_since_epoch().count();
    const Clock::rep now = Clock::now().time_since_epoch().count();
    Clock::rep difference;
    if (__builtin_sub_overflow(until, now, &difference)) {
        difference = until < now ? std::numeric_limits<Clock::rep>::min() : std::numeric_limits<Clock::rep>::max();
    }
    return std::chrono::duration<double>(Clock::duration(difference)).count();
}

// The sleep of the timeout task, truncated to whole nanoseconds as an unsigned 64-bit count.
// A remaining time beyond about a century (or infinite) sleeps until cancelled: no deadline
// that far away can pass while this process runs, and the clock's arithmetic stays in range.
inline std::optional<std::uint64_t> timeoutNanoseconds(double remainingSeconds) {
    constexpr double longestSleep = 4e18;  // nanoseconds, about 127 years
    const double nanoseconds = remainingSeconds * 1e9;
    if (!(nanoseconds < longestSleep)) return std::nullopt;
    return static_cast<std::uint64_t>(nanoseconds);
}

// Starts a detached thread; false when the system has no thread to give.
template <typename Body>
bool startDetached(Body&& body) {
    try {
        std::thread(std::forward<Body>(body)).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace pivra::detail

namespace pivra {

template <typename T>
Outcome<T> ShortlinkResolver::beforeDeadline(Deadline deadline, std::function<Outcome<T>(std::stop_token)> operation,
                                             std::stop_token cancellation) {
    using namespace detail;
    const double remaining = secondsUntil(deadline);
    if (!(remaining > 0)) return ShortlinkError::url(URLErrorCode::timedOut);

    auto box = std::make_shared<DeadlineCancellationBox>();
    std::promise<Outcome<T>> promise;
    std::future<Outcome<T>> result = promise.get_future();
    {
        // The caller's cancellation handler, for as long as the race runs; it runs at once
        // when the caller is already cancelled.
        std::stop_callback handler(cancellation, [box] { box->cancel(); });

        auto state = std::make_shared<DeadlineRaceState<T>>(std::move(promise));
        if (!box->install([state] { state->finish(ShortlinkError::cancellation()); })) {
            state->finish(ShortlinkError::cancellation());
        }

        std::stop_source operationTask;
        std::stop_source timeoutTask;
        const bool operationStarted =
            startDetached([state, operation = std::move(operation), token = operationTask.get_token()] {
                // An operation that throws cannot reach the caller as an exception from
                // this thread; it ends the race with a failure instead.
                try {
                    state->finish(operation(token));
                } catch (...) {
                    state->finish(ShortlinkError::system(EIO, "complete the operation"));
                }
            });
        if (!operationStarted) state->finish(ShortlinkError::system(EAGAIN, "start a thread"));

        const std::optional<std::uint64_t> sleep = timeoutNanoseconds(remaining);
        const bool timeoutStarted = startDetached([state, sleep, token = timeoutTask.get_token()] {
            std::mutex mutex;
            std::condition_variable_any wakeUp;
            std::unique_lock lock(mutex);
            if (sleep) {
                const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(*sleep);
                wakeUp.wait_until(lock, token, until, [] { return false; });
            } else {
                wakeUp.wait(lock, token, [] { return false; });
            }
            if (token.stop_requested()) return;  // cancelled: ends without touching the race
            state->finish(ShortlinkError::url(URLErrorCode::timedOut));
        });
        // Without a timeout task nothing would bound the wait: give up at once instead.
        if (!timeoutStarted) state->finish(ShortlinkError::system(EAGAIN, "start a thread"));
        state->setTasks(operationTask, timeoutTask);
        result.wait();
    }
    return result.get();
}

}  // namespace pivra
