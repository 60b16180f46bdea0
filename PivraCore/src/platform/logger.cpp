/*
 * Turns a log call into a record and hands it to the installed sink, or else to the systemd
 * journal when its socket is writable, or else to stderr. LogRecord::message fills a printf-style
 * format with arguments that arrive already rendered as text, and shows private ones as
 * "<private>" unless told to reveal them. The sink is guarded by a mutex, while the reveal switch
 * is an atomic read on every message. The level floor is read from the environment once per
 * process.
 */
#include <pivra/platform/logger.hpp>

#include "platform/journal.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace pivra {
namespace {

std::mutex sinkMutex;
// A function-local static, so the empty sink exists before any logger first uses it.
Logger::Sink& installedSink() {
    static Logger::Sink sink;
    return sink;
}
std::atomic<bool> revealPrivate{false};

const char* levelName(LogLevel level) {
    switch (level) {
        case LogLevel::debug: return "debug";
        case LogLevel::info: return "info";
        case LogLevel::notice: return "notice";
        case LogLevel::error: return "error";
        case LogLevel::fault: return "fault";
    }
    return "notice";
}

// Syslog's priority numbers; fault maps to critical.
int syslogPriority(LogLevel level) {
    switch (level) {
        case LogLevel::debug: return 7;
        case LogLevel::info: return 6;
        case LogLevel::notice: return 5;
        case LogLevel::error: return 3;
        case LogLevel::fault: return 2;
    }
    return 5;
}

void defaultSink(const LogRecord& record) {
    const std::string text = record.message(Logger::privateDataEnabled());
    // Checked once per process. If the socket later refuses an entry, send fails and the record
    // goes to stderr instead.
    static const bool journal = access(journal::defaultSocketPath, W_OK) == 0;
    if (journal) {
        const std::string priority = std::to_string(syslogPriority(record.level));
        const std::string entry = journal::entry({{"MESSAGE", text},
                                                  {"PRIORITY", priority},
                                                  {"SUBSYSTEM", record.subsystem},
                                                  {"CATEGORY", record.category}});
        if (journal::send(journal::defaultSocketPath, entry)) return;
    }
    std::fprintf(stderr, "[%s:%s] %s: %s\n", record.subsystem.c_str(), record.category.c_str(),
                 levelName(record.level), text.c_str());
}

// An unset or unrecognised value gives debug, which lets every level through.
LogLevel floorFromEnvironment() {
    const char* value = std::getenv("PIVRA_LOG_LEVEL");
    if (!value) return LogLevel::debug;
    const std::string_view v(value);
    if (v == "info") return LogLevel::info;
    if (v == "notice") return LogLevel::notice;
    if (v == "error") return LogLevel::error;
    if (v == "fault") return LogLevel::fault;
    return LogLevel::debug;
}

}  // namespace

std::string LogRecord::message(bool reveal) const {
    std::string out;
    out.reserve(format.size() + 16);
    std::size_t next = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
        const char c = format[i];
        if (c != '%') {
            out += c;
            continue;
        }
        if (i + 1 < format.size() && format[i + 1] == '%') {
            out += '%';
            ++i;
            continue;
        }
        // Skip a privacy annotation such as {public}, then length modifiers, up to the
        // conversion character.
        std::size_t j = i + 1;
        bool markedPublic = false;
        if (j < format.size() && format[j] == '{') {
            const auto close = format.find('}', j);
            // A brace that never closes ends the expansion, so the rest of the format is dropped.
            if (close == std::string::npos) break;
            markedPublic = format.compare(j, close - j + 1, "{public}") == 0;
            j = close + 1;
        }
        while (j < format.size() && std::string_view("hlqjzt0123456789.-+ #").find(format[j]) != std::string_view::npos) ++j;
        if (j >= format.size()) break;
        // A conversion with no argument left prints nothing. For example, "%{public}s at %d" with
        // a private "a" and a private "b", not revealed, gives "a at <private>": the first is
        // public by its annotation.
        if (next < arguments.size()) {
            const auto& arg = arguments[next++];
            out += (arg.isPublic || markedPublic || reveal) ? arg.text : std::string("<private>");
        }
        i = j;
    }
    return out;
}

bool Logger::isEnabled(LogLevel level) const noexcept {
    static const LogLevel floor = floorFromEnvironment();
    // Levels are compared by the enum's numeric values, so the floor and everything above it pass.
    return static_cast<int>(level) >= static_cast<int>(floor);
}

void Logger::log(LogLevel level, std::string format, std::vector<LogArgument> arguments) const {
    if (!isEnabled(level)) return;
    LogRecord record{subsystem_, category_, level, std::move(format), std::move(arguments)};
    Sink sink;
    {
        std::lock_guard lock(sinkMutex);
        // The sink is copied under the lock and called after it is released, so a sink may itself
        // log or call setSink without deadlocking.
        sink = installedSink();
    }
    if (sink) {
        sink(record);
    } else {
        defaultSink(record);
    }
}

Logger::Sink Logger::setSink(Sink sink) {
    std::lock_guard lock(sinkMutex);
    // Returned so that a caller can put the earlier sink back.
    Sink previous = std::move(installedSink());
    installedSink() = std::move(sink);
    return previous;
}

void Logger::setPrivateDataEnabled(bool enabled) noexcept { revealPrivate = enabled; }
bool Logger::privateDataEnabled() noexcept { return revealPrivate; }

const Logger& Logger::defaultLogger() {
    static const Logger logger("", "");
    return logger;
}

}  // namespace pivra
