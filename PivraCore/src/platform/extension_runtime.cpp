#include <pivra/platform/extension_runtime.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

extern char** environ;

namespace pivra::extension {

void ItemProvider::loadItem(std::string_view type,
                            std::function<void(std::optional<LoadedValue>)> completion) const {
    std::optional<LoadedValue> value;
    if (type == typeIdentifier_) value = value_;
    std::thread([completion = std::move(completion), value = std::move(value)]() mutable {
        completion(std::move(value));
    }).detach();
}

MainQueue& MainQueue::shared() {
    // Never destroyed: worker threads hand their results over by posting here, and a
    // worker may still be inside post(), waking the main thread, when that thread has
    // already finished the request and the process is exiting. A queue destroyed at exit
    // would take its condition variable away from under that worker.
    static MainQueue* const queue = new MainQueue;
    return *queue;
}

void MainQueue::post(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        work_.push_back(std::move(work));
    }
    ready_.notify_one();
}

void MainQueue::run() {
    for (;;) {
        std::function<void()> next;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [&] { return stopped_ || !work_.empty(); });
            if (work_.empty()) return;  // stopped and drained
            next = std::move(work_.front());
            work_.pop_front();
        }
        next();
    }
}

void MainQueue::stop() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    ready_.notify_all();
}

bool openWithDesktopOpener(const std::string& url) {
    const char* configured = std::getenv("PIVRA_URL_OPENER");
    const std::string opener = (configured && *configured) ? configured : "xdg-open";
    std::vector<char*> argv{const_cast<char*>(opener.c_str()), const_cast<char*>(url.c_str()), nullptr};
    // The opener gets no share of our standard input and writes its chatter to standard
    // error: in the browser-extension host both standard streams carry the message frames.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, opener.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void ExtensionContext::openURL(const URL& url, std::function<void(bool)> completion) {
    std::thread([self = shared_from_this(), text = url.absoluteString(),
                 completion = std::move(completion)] { completion(self->opener_(text)); })
        .detach();
}

void ExtensionContext::completeRequest(std::vector<ExtensionItem> returningItems) {
    std::function<void()> handler;
    {
        std::lock_guard lock(mutex_);
        if (complete_) return;
        complete_ = true;
        returned_ = std::move(returningItems);
        handler = std::move(onComplete_);
    }
    completed_.notify_all();
    if (handler) handler();
}

bool ExtensionContext::isComplete() const {
    std::lock_guard lock(mutex_);
    return complete_;
}

std::vector<ExtensionItem> ExtensionContext::waitUntilComplete() {
    std::unique_lock lock(mutex_);
    completed_.wait(lock, [&] { return complete_; });
    return returned_;
}

void ExtensionContext::onComplete(std::function<void()> handler) {
    bool runNow = false;
    {
        std::lock_guard lock(mutex_);
        if (complete_) {
            runNow = true;
        } else {
            onComplete_ = std::move(handler);
        }
    }
    if (runNow && handler) handler();
}

}  // namespace pivra::extension
