// The pinned curl transport: one request made by the system's curl, pinned to judged addresses.

#include <pivra/platform/text.hpp>
#include <pivra/shortlink/pinned_curl_transport.hpp>

#include "shortlink/connection_host.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>
#include <unordered_map>

extern char** environ;

namespace pivra {

namespace {

// A file descriptor closed when it goes out of scope.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) noexcept : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { close(); }
    int get() const noexcept { return fd_; }
    // Closes now; the error of close(2), or 0.
    int close() noexcept {
        if (fd_ < 0) return 0;
        const int result = ::close(fd_);
        fd_ = -1;
        return result == 0 || errno == EINTR ? 0 : errno;
    }

private:
    int fd_;
};

// The curl child process. Its own mutex keeps a termination from reaching a process id that
// has already been reaped (and may have been reused): the id is signalled only while the
// child is known not to have been collected.
class CurlProcess {
public:
    // Starts curl; 0 or the error number of posix_spawn.
    int launch(const std::vector<std::string>& arguments, int standardInput, int standardOutput) {
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(PinnedCurlTransport::executablePath));
        for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attributes;
        if (int error = posix_spawn_file_actions_init(&actions)) return error;
        if (int error = posix_spawnattr_init(&attributes)) {
            posix_spawn_file_actions_destroy(&actions);
            return error;
        }
        // The pipe ends are close-on-exec; dup2 gives curl inheritable copies of its own.
        int error = posix_spawn_file_actions_adddup2(&actions, standardInput, STDIN_FILENO);
        if (!error) error = posix_spawn_file_actions_adddup2(&actions, standardOutput, STDOUT_FILENO);
        if (!error) error = posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        // curl starts with no blocked signals and default handlers for the ones used to stop
        // it, whatever this process's threads have set up.
        sigset_t none;
        sigset_t defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGTERM);
        sigaddset(&defaults, SIGPIPE);
        if (!error) error = posix_spawnattr_setsigmask(&attributes, &none);
        if (!error) error = posix_spawnattr_setsigdefault(&attributes, &defaults);
        if (!error) error = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        pid_t pid = -1;
        if (!error) error = posix_spawn(&pid, PinnedCurlTransport::executablePath, &actions, &attributes, argv.data(),
                                        environ);
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        if (error) return error;
        std::lock_guard lock(mutex_);
        pid_ = pid;
        return 0;
    }

    bool isRunning() {
        std::lock_guard lock(mutex_);
        return pid_ > 0 && !reaped_;
    }

    void terminate() {
        std::lock_guard lock(mutex_);
        if (pid_ > 0 && !reaped_) ::kill(pid_, SIGTERM);
    }

    // Waits for curl to exit; its exit status, or the number of the signal that ended it.
    std::int32_t waitUntilExit() {
        pid_t pid;
        {
            std::lock_guard lock(mutex_);
            if (reaped_ || pid_ <= 0) return status_;
            pid = pid_;
        }
        // Wait without collecting, so that the id stays ours until the collection below.
        siginfo_t info{};
        while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
        }
        std::lock_guard lock(mutex_);
        int raw = 0;
        while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
        if (WIFEXITED(raw)) {
            status_ = WEXITSTATUS(raw);
        } else if (WIFSIGNALED(raw)) {
            status_ = WTERMSIG(raw);
        } else {
            status_ = -1;
        }
        return status_;
    }

private:
    std::mutex mutex_;
    pid_t pid_ = -1;
    bool reaped_ = false;
    std::int32_t status_ = -1;
};

// Links the caller's cancellation to the curl run: the run's task handle and the process.
class CurlProcessCancellationBox {
public:
    // Launches the process unless the box is cancelled: true when launched, false when
    // refused, or the launch's error number through `error`.
    bool launch(const std::shared_ptr<CurlProcess>& process, const std::vector<std::string>& arguments,
                int standardInput, int standardOutput, int& error) {
        std::lock_guard lock(lock_);
        error = 0;
        if (isCancelled_) return false;
        process_ = process;
        // Launching under the mutex: a concurrent cancellation either comes first (and the
        // launch is refused) or finds the process and terminates it.
        error = process->launch(arguments, standardInput, standardOutput);
        if (error) {
            process_.reset();
            return false;
        }
        return true;
    }

    void clearProcess(const std::shared_ptr<CurlProcess>& process) {
        std::lock_guard lock(lock_);
        if (process_ == process) process_.reset();
    }

    void setTask(std::stop_source task) {
        bool cancelled;
        {
            std::lock_guard lock(lock_);
            task_ = task;
            cancelled = isCancelled_;
        }
        if (cancelled) task.request_stop();
    }

    void cancel() {
        std::shared_ptr<CurlProcess> process;
        std::optional<std::stop_source> task;
        {
            std::lock_guard lock(lock_);
            isCancelled_ = true;
            process = process_;
            task = task_;
        }
        if (task) task->request_stop();
        if (process && process->isRunning()) process->terminate();
    }

private:
    std::mutex lock_;
    bool isCancelled_ = false;
    std::shared_ptr<CurlProcess> process_;
    std::optional<std::stop_source> task_;
};

// Writes all bytes to a pipe whose reader may have gone: SIGPIPE is held back for this thread
// and a signal raised by the write is consumed, so the failure comes back as EPIPE instead of
// ending the process. 0 or the error number.
int writeAll(int fd, std::string_view bytes) {
    sigset_t pipeSignal;
    sigset_t previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    sigset_t pendingBefore;
    sigpending(&pendingBefore);
    const bool wasPending = sigismember(&pendingBefore, SIGPIPE) == 1;

    int error = 0;
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    if (error == EPIPE && !wasPending) {
        const timespec zero{0, 0};
        while (sigtimedwait(&pipeSignal, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return error;
}

// Runs curl with the arguments, feeds it the configuration and collects its standard output.
Outcome<PinnedCurlTransport::Output> runCurlProcess(const std::vector<std::string>& arguments,
                                                    const std::string& config, CurlProcessCancellationBox& box,
                                                    std::stop_token task) {
    int inputPipe[2];
    int outputPipe[2];
    if (pipe2(inputPipe, O_CLOEXEC) != 0) return ShortlinkError::system(errno, "create a pipe");
    FileDescriptor inputRead(inputPipe[0]);
    FileDescriptor inputWrite(inputPipe[1]);
    if (pipe2(outputPipe, O_CLOEXEC) != 0) return ShortlinkError::system(errno, "create a pipe");
    FileDescriptor outputRead(outputPipe[0]);
    FileDescriptor outputWrite(outputPipe[1]);

    auto process = std::make_shared<CurlProcess>();
    int launchError = 0;
    if (!box.launch(process, arguments, inputRead.get(), outputWrite.get(), launchError)) {
        if (launchError) return ShortlinkError::system(launchError, "launch curl");
        return ShortlinkError::cancellation();
    }
    // The child has its own copies; ours would keep the pipes open.
    inputRead.close();
    outputWrite.close();

    int writeError = writeAll(inputWrite.get(), config);
    const int closeError = inputWrite.close();
    if (!writeError) writeError = closeError;
    if (writeError) {
        if (process->isRunning()) process->terminate();
        process->waitUntilExit();
        box.clearProcess(process);
        // A cancellation that terminated curl mid-write shows up here as a broken pipe.
        if (task.stop_requested()) return ShortlinkError::cancellation();
        return ShortlinkError::system(writeError, "write to curl");
    }

    // Drain the output while curl runs, so that a dump larger than the pipe's buffer cannot
    // hold curl back; the end of the output comes when curl exits.
    PinnedCurlTransport::Output output;
    bool overflowed = false;
    char buffer[16384];
    while (true) {
        const ssize_t count = ::read(outputRead.get(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        if (overflowed) continue;
        if (output.headers.size() + static_cast<std::size_t>(count) > PinnedCurlTransport::maxHeaderDumpBytes) {
            overflowed = true;
            output.headers.clear();
            process->terminate();
            continue;
        }
        output.headers.append(buffer, static_cast<std::size_t>(count));
    }
    output.status = process->waitUntilExit();
    box.clearProcess(process);
    if (task.stop_requested()) return ShortlinkError::cancellation();
    return output;
}

std::string formatFixed3(double value) {
    char buffer[400];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 3);
    if (result.ec != std::errc()) return "0.001";
    return std::string(buffer, result.ptr);
}

// The tab and the Unicode space separators (general category Zs).
bool isHorizontalWhitespace(UChar32 c) { return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; }

std::string_view trimmedHorizontalWhitespace(std::string_view s) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
    const auto length = static_cast<std::int32_t>(s.size());
    std::int32_t start = 0;
    while (start < length) {
        std::int32_t next = start;
        UChar32 c;
        U8_NEXT(bytes, next, length, c);
        if (!isHorizontalWhitespace(c)) break;
        start = next;
    }
    std::int32_t end = length;
    while (end > start) {
        std::int32_t previous = end;
        UChar32 c;
        U8_PREV(bytes, start, previous, c);
        if (!isHorizontalWhitespace(c)) break;
        end = previous;
    }
    return s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

// An optional sign, then one or more ASCII digits, within the 64-bit range.
std::optional<std::int64_t> parseStatusCode(std::string_view field) {
    if (field.empty()) return std::nullopt;
    bool negative = false;
    if (field.front() == '+' || field.front() == '-') {
        negative = field.front() == '-';
        field.remove_prefix(1);
    }
    if (field.empty()) return std::nullopt;
    for (char c : field) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t magnitude = 0;
    const auto result = std::from_chars(field.data(), field.data() + field.size(), magnitude);
    if (result.ec != std::errc() || result.ptr != field.data() + field.size()) return std::nullopt;
    constexpr std::uint64_t maxPositive = 9223372036854775807ull;
    if (negative) {
        if (magnitude > maxPositive + 1) return std::nullopt;
        return magnitude == maxPositive + 1 ? std::numeric_limits<std::int64_t>::min()
                                            : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > maxPositive) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

// Splits at every occurrence of the separator, keeping empty pieces.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        const std::size_t found = text.find(separator, start);
        if (found == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, found - start));
        start = found + separator.size();
    }
}

std::optional<HTTPURLResponse> parseHead(std::string_view block, const URL& url) {
    std::vector<std::string_view> lines;
    for (auto line : split(block, "\n")) {
        if (!line.empty()) lines.push_back(line);
    }
    if (lines.empty() || !lines.front().starts_with("HTTP/")) return std::nullopt;
    std::vector<std::string_view> fields;
    for (auto field : split(lines.front(), " ")) {
        if (!field.empty()) fields.push_back(field);
        if (fields.size() == 2) break;
    }
    if (fields.size() < 2) return std::nullopt;
    const auto status = parseStatusCode(fields[1]);
    if (!status) return std::nullopt;

    HTTPURLResponse response;
    response.url = url;
    response.statusCode = *status;
    std::unordered_map<std::string_view, std::size_t> positions;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto colon = lines[i].find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = lines[i].substr(0, colon);
        const std::string_view value = trimmedHorizontalWhitespace(lines[i].substr(colon + 1));
        // A name repeated with the same spelling: the later line wins.
        const auto [position, inserted] = positions.try_emplace(name, response.headerFields.size());
        if (inserted) {
            response.headerFields.emplace_back(std::string(name), std::string(value));
        } else {
            response.headerFields[position->second].second = std::string(value);
        }
    }
    return response;
}

}  // namespace

std::string PinnedCurlTransport::timeoutText(double seconds) {
    const double bounded = std::isnan(seconds) || seconds < 0.001 ? 0.001 : seconds;
    return formatFixed3(bounded);
}

Outcome<std::vector<std::string>> PinnedCurlTransport::curlArguments(const URLRequest& request,
                                                                     const std::vector<std::string>& addresses) {
    const auto unsupported = ShortlinkError::url(URLErrorCode::unsupportedURL);
    if (!request.url) return unsupported;
    const URL& url = *request.url;
    const auto scheme = url.scheme();
    if (!scheme) return unsupported;
    const std::string loweredScheme = text::lowercased(*scheme);
    if (loweredScheme != "http" && loweredScheme != "https") return unsupported;
    if (url.user() || url.password()) return unsupported;
    const auto host = url.host();
    if (!host || addresses.empty()) return unsupported;
    // curl maps a host written in any other form to another name, which the pin would not
    // cover: curl would look that name up itself and connect wherever the answer points.
    if (!detail::hasConnectionHost(url)) return unsupported;
    for (const auto& address : addresses) {
        if (!detail::rawAddress(address)) return unsupported;
    }
    const auto port = detail::connectionPort(url);
    if (!port) return ShortlinkError::url(URLErrorCode::badURL);

    const std::string timeout = timeoutText(request.timeoutInterval);
    const std::string pin = detail::pinningEntry(*host, *port, addresses);

    std::vector<std::string> arguments = {
        "-q",                                 // first, or curl reads its default configuration file
        "--silent",     "--show-error",
        "--noproxy",    "*",
        "--max-redirs", "0",
        "--connect-timeout", timeout,
        "--max-time",   timeout,
        "--proto",      "=http,https",
        "--proto-redir", "=http,https",
        "--resolve",    pin,
        "--dump-header", "-",
        "--output",     "/dev/null",
    };
    std::string method;
    if (request.httpMethod) {
        method = *request.httpMethod;
        for (char& c : method) {
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
    }
    if (method == "HEAD") {
        arguments.push_back("--head");
    } else if (method == "GET") {
        arguments.insert(arguments.end(), {"--request", "GET", "--range", "0-0"});
    } else {
        return unsupported;
    }
    if (const auto userAgent = request.value("User-Agent")) {
        arguments.insert(arguments.end(), {"--user-agent", *userAgent});
    }
    arguments.insert(arguments.end(), {"--config", "-"});
    return arguments;
}

Outcome<std::string> PinnedCurlTransport::curlConfig(const URLRequest& request) {
    if (!request.url) return ShortlinkError::url(URLErrorCode::badURL);
    const std::string& text = request.url->absoluteString();
    // The URL stands in a quoted configuration value that curl unescapes: any of these could
    // end the value early or smuggle in further options, so such a URL is never sent.
    if (text.find_first_of("\r\n\\\"") != std::string::npos) return ShortlinkError::url(URLErrorCode::badURL);
    return "url = \"" + text + "\"\n";
}

std::optional<HTTPURLResponse> PinnedCurlTransport::parseHeaderDump(std::string_view bytes,
                                                                   const std::optional<URL>& url) {
    if (!url || !text::isValidUTF8(bytes)) return std::nullopt;
    std::string normalised;
    normalised.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
        normalised += bytes[i];
    }
    const auto blocks = split(normalised, "\n\n");
    for (auto block = blocks.rbegin(); block != blocks.rend(); ++block) {
        if (auto response = parseHead(*block, *url)) return response;
    }
    return std::nullopt;
}

Outcome<URLResponse> PinnedCurlTransport::response(const URLRequest& request,
                                                   const std::vector<std::string>& addresses,
                                                   std::stop_token cancellation) {
    auto arguments = curlArguments(request, addresses);
    if (!arguments) return arguments.error();
    auto config = curlConfig(request);
    if (!config) return config.error();

    CurlProcessCancellationBox box;
    // The run's task handle: the run happens on this thread, and stop on this source is
    // how a cancellation tells it that its output is no longer wanted.
    std::stop_source task;
    box.setTask(task);
    Outcome<Output> output = [&]() -> Outcome<Output> {
        std::stop_callback handler(cancellation, [&box] { box.cancel(); });
        return runCurlProcess(arguments.value(), config.value(), box, task.get_token());
    }();
    if (!output) return output.error();

    if (auto head = parseHeaderDump(output.value().headers, request.url)) {
        return URLResponse::fromHTTP(std::move(*head));
    }
    return ShortlinkError::url(output.value().status != 0 ? URLErrorCode::cannotConnectToHost
                                                           : URLErrorCode::badServerResponse);
}

}  // namespace pivra
