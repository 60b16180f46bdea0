// Start-up cost of the browser extension's native-messaging host: a fresh host process
// answers one preview request (loading the example configuration), beside the smallest C++
// program that reads the same frame and writes a reply (frame_reader). The two run in turn
// in every iteration, so a change in machine load touches both alike.
//
// Reported per iteration: the host's wall time (the benchmark's time), "trivial_ms" the
// small program's, "ratio" host over small program on the means, and "ratio_min" on the
// fastest run of each.

#include <pivra/platform/native_messaging.hpp>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

const std::string hostPath = PIVRA_BINARY_DIR "/bin/PivraSafariExtension";
const std::string readerPath = PIVRA_BINARY_DIR "/bench/frame_reader";

// A preferences folder holding the example configuration, made once for the run and
// removed at exit (kept on the heap, so it outlives the static destructors).
const std::string& preferencesDirectory() {
    static const std::string* const directory = [] {
        std::string pattern = (fs::temp_directory_path() / "pivra-cold-start-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) return new std::string();
        auto* made = new std::string(pattern);
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(preferencesDirectory(), ec);
        });
        const std::string command = "python3 '" PIVRA_SOURCE_DIR "/scripts/write-preferences' '" PIVRA_SOURCE_DIR
                                    "/examples/config.json' '" +
                                    pattern + "/group.org.pivra.shared.plist'";
        if (std::system(command.c_str()) != 0) {
            std::error_code ec;
            fs::remove_all(pattern, ec);
            made->clear();
        }
        return made;
    }();
    return *directory;
}

struct Run {
    double seconds = 0;
    std::string reply;
    bool ok = false;
};

// Starts `program` with `input` on its standard input and waits until it has written its
// output and exited.
Run runOnce(const std::string& program, const std::string& input, const std::vector<std::string>& extraEnvironment) {
    std::vector<std::string> environment(extraEnvironment);
    for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string programCopy = program;
    char* argv[] = {programCopy.data(), nullptr};

    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return {};
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);

    Run run;
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (spawned == 0) {
        for (std::size_t written = 0; written < input.size();) {
            const ssize_t n = ::write(in[1], input.data() + written, input.size() - written);
            if (n <= 0) break;
            written += static_cast<std::size_t>(n);
        }
    }
    ::close(in[1]);
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) run.reply.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    if (spawned == 0) ::waitpid(pid, &status, 0);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.ok = spawned == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
             run.reply.find(R"("ok":true)") != std::string::npos;
    return run;
}

void BM_ColdStartPreview(benchmark::State& state) {
    const std::string& preferences = preferencesDirectory();
    if (preferences.empty()) {
        state.SkipWithError("could not write the example preferences");
        return;
    }
    const std::vector<std::string> environment{"PIVRA_PREFERENCES_DIR=" + preferences};
    const std::string request =
        pivra::native_messaging::encodeFrame(R"({"message":{"action":"preview","url":"https://www.example.com/articles/1?utm_source=news&q=1"}})");

    double hostTotal = 0;
    double readerTotal = 0;
    double hostFastest = std::numeric_limits<double>::max();
    double readerFastest = std::numeric_limits<double>::max();
    for (auto _ : state) {
        const Run host = runOnce(hostPath, request, environment);
        const Run reader = runOnce(readerPath, request, environment);
        if (!host.ok || !reader.ok) {
            state.SkipWithError(("no good reply: " + (host.ok ? reader.reply : host.reply)).c_str());
            return;
        }
        state.SetIterationTime(host.seconds);
        hostTotal += host.seconds;
        readerTotal += reader.seconds;
        hostFastest = std::min(hostFastest, host.seconds);
        readerFastest = std::min(readerFastest, reader.seconds);
    }
    const auto iterations = static_cast<double>(state.iterations());
    state.counters["trivial_ms"] = readerTotal / iterations * 1000;
    state.counters["ratio"] = hostTotal / readerTotal;
    state.counters["ratio_min"] = hostFastest / readerFastest;
}

BENCHMARK(BM_ColdStartPreview)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
