// A preview request to the browser-extension host on the example configuration: the whole
// process from start to reply for one frame (cold), and one frame in a running host (warm).
#include <pivra/platform/native_messaging.hpp>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

extern char** environ;

namespace {

using namespace pivra;

const std::string kHost = PIVRA_BINARY_DIR "/bin/PivraSafariExtension";
const std::string kRequest = native_messaging::encodeFrame(
    R"({"message":{"action":"preview","url":"https://www.reddit.com/r/cpp/comments/1?utm_medium=social"}})");

// Writes examples/config.json into a fresh preferences folder, as the demo does.
struct ExampleConfiguration {
    ExampleConfiguration() {
        dir = std::filesystem::temp_directory_path() / ("pivra-bench-preview-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        ::setenv("PIVRA_PREFERENCES_DIR", dir.c_str(), 1);
        const std::string command = "python3 '" PIVRA_SOURCE_DIR "/scripts/write-preferences' '" PIVRA_SOURCE_DIR
                                    "/examples/config.json' '" +
                                    (dir / "group.org.pivra.shared.plist").string() + "'";
        if (std::system(command.c_str()) != 0) std::abort();
    }
    ~ExampleConfiguration() { std::filesystem::remove_all(dir); }
    std::filesystem::path dir;
};

struct Host {
    Host() {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        char* argv[] = {const_cast<char*>(kHost.c_str()), nullptr};
        if (::posix_spawn(&pid, kHost.c_str(), &actions, nullptr, argv, environ) != 0) std::abort();
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        toHost = in[1];
        fromHost = out[0];
    }
    ~Host() {
        if (toHost >= 0) ::close(toHost);
        ::close(fromHost);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    // Sends one request and reads its reply.
    std::size_t ask() {
        if (::write(toHost, kRequest.data(), kRequest.size()) != static_cast<ssize_t>(kRequest.size())) std::abort();
        native_messaging::FileDescriptorSource source(fromHost);
        const auto reply = native_messaging::readFrame(source);
        if (reply.status != native_messaging::Frame::Status::message ||
            reply.payload.find("\"ok\":true") == std::string::npos) {
            std::abort();
        }
        return reply.payload.size();
    }
    void finish() {
        ::close(toHost);
        toHost = -1;
    }
    pid_t pid = 0;
    int toHost = -1;
    int fromHost = -1;
};

void PreviewCold(benchmark::State& state) {
    ExampleConfiguration config;
    for (auto _ : state) {
        Host host;
        benchmark::DoNotOptimize(host.ask());
        host.finish();
    }
}
BENCHMARK(PreviewCold)->Unit(benchmark::kMillisecond)->UseRealTime();

void PreviewWarm(benchmark::State& state) {
    ExampleConfiguration config;
    Host host;
    for (auto _ : state) benchmark::DoNotOptimize(host.ask());
    host.finish();
}
BENCHMARK(PreviewWarm)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
