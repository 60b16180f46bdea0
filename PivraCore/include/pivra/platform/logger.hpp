#pragma once
// Logging with a subsystem and a category, in the style of the desktop's unified log.
//
// Messages are printf-like formats whose dynamic text arguments are private by default: they
// are shown as "<private>" unless the argument is marked public or private data is
// enabled for the process. Records go to a process-wide sink: the systemd journal when
// its socket exists, else standard error. Tests replace the sink to capture records.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pivra {

enum class LogLevel { debug, info, notice, error, fault };

struct LogArgument {
    std::string text;
    bool isPublic = false;

    LogArgument(std::string t, bool pub = false) : text(std::move(t)), isPublic(pub) {}
    LogArgument(const char* t) : text(t) {}
    // Numbers are shown by default, as the desktop's log does; only dynamic texts are private.
    LogArgument(long long n) : text(std::to_string(n)), isPublic(true) {}
    LogArgument(long n) : text(std::to_string(n)), isPublic(true) {}
    LogArgument(int n) : text(std::to_string(n)), isPublic(true) {}
};

struct LogRecord {
    std::string subsystem;
    std::string category;
    LogLevel level = LogLevel::notice;
    std::string format;                 // e.g. "Invalid regex: %s"
    std::vector<LogArgument> arguments;

    // The format with its arguments put in; private ones as "<private>" unless revealed.
    std::string message(bool revealPrivate) const;
};

class Logger {
public:
    using Sink = std::function<void(const LogRecord&)>;

    Logger(std::string subsystem, std::string category)
        : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

    const std::string& subsystem() const noexcept { return subsystem_; }
    const std::string& category() const noexcept { return category_; }

    // Every level is enabled unless the environment variable PIVRA_LOG_LEVEL raises the
    // floor ("debug", "info", "notice", "error", "fault").
    bool isEnabled(LogLevel level) const noexcept;

    void log(LogLevel level, std::string format, std::vector<LogArgument> arguments = {}) const;
    void error(std::string format, std::vector<LogArgument> arguments = {}) const {
        log(LogLevel::error, std::move(format), std::move(arguments));
    }

    // Replaces the process-wide sink; an empty function restores the default one.
    // Returns the sink that was installed before.
    static Sink setSink(Sink sink);
    // Whether private arguments are shown (off by default, as on the desktop).
    static void setPrivateDataEnabled(bool enabled) noexcept;
    static bool privateDataEnabled() noexcept;

    // The process's default logger (no subsystem, no category).
    static const Logger& defaultLogger();

private:
    std::string subsystem_;
    std::string category_;
};

}  // namespace pivra
