// The share extension executable, run as a child process with an opener that records
// what it is asked to open.
#include <pivra/platform/url.hpp>
#include <pivra/routing/command.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using pivra::URL;
using pivra::URLComponents;

const std::string kExecutable = PIVRA_BINARY_DIR "/bin/PivraShareExtension";

struct Outcome {
    int exitStatus = -1;             // -1: did not exit by itself in time
    std::vector<std::string> opened;  // each recorded call: "<argument count>|<first argument>"
};

class ShareExtension : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "pivra-share-XXXXXX").string();
        dir_ = ::mkdtemp(tmpl.data());
        useOpener(0);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // An opener script that records its arguments and exits with the given status.
    void useOpener(int exitStatus) {
        opener_ = dir_ / "opener";
        std::ofstream(opener_) << "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '" << (dir_ / "opened").string()
                               << "'\nexit " << exitStatus << "\n";
        fs::permissions(opener_, fs::perms::owner_all);
    }

    Outcome run(const std::vector<std::string>& args) {
        std::vector<char*> argv{const_cast<char*>(kExecutable.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            if (std::string_view(*e).rfind("PIVRA_URL_OPENER=", 0) != 0) env.emplace_back(*e);
        }
        env.push_back("PIVRA_URL_OPENER=" + opener_.string());
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);

        Outcome result;
        pid_t pid = 0;
        if (::posix_spawn(&pid, kExecutable.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) {
            ADD_FAILURE() << "cannot start " << kExecutable;
            return result;
        }
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                ADD_FAILURE() << "the extension did not finish";
                return result;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
        std::ifstream in(dir_ / "opened");
        for (std::string line; std::getline(in, line);) result.opened.push_back(line);
        return result;
    }

    fs::path dir_;
    fs::path opener_;
};

// The "url" and "source" items of a route command that was opened.
struct Command {
    std::string host;
    std::optional<std::string> url;
    std::optional<std::string> source;
};

Command commandFrom(const std::string& recorded) {
    Command out;
    EXPECT_EQ(recorded.rfind("1|", 0), 0u) << "the opener takes the URL as its one argument: " << recorded;
    auto components = URLComponents::make(std::string_view(recorded).substr(2));
    if (!components) {
        ADD_FAILURE() << recorded;
        return out;
    }
    EXPECT_EQ(components->scheme, "pivra");
    out.host = components->host.value_or("");
    for (const auto& item : components->queryItems().value_or(std::vector<pivra::URLQueryItem>{})) {
        if (item.name == "url" && !out.url) out.url = item.value;
        if (item.name == "source" && !out.source) out.source = item.value;
    }
    return out;
}

TEST_F(ShareExtension, OpensOneRouteCommandForTheChosenLink) {
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> link;  // none: nothing is opened
    };
    const Case cases[] = {
        {{"--url", "https://example.com/a?b=1&c=2"}, "https://example.com/a?b=1&c=2"},
        // A text that does not parse as a URL gives nothing.
        {{"--url", "http://[::g]/"}, std::nullopt},
        {{"--url", ""}, std::nullopt},
        {{"--text", "Two links: https://first.example/x and https://second.example/y."},
         "https://first.example/x"},
        {{"--text", "write to someone@example.com please"}, "mailto:someone@example.com"},
        // A URL attachment anywhere wins over an earlier text.
        {{"--text", "see https://text.example/", "--item", "--url", "https://url.example/"},
         "https://url.example/"},
        // Only the first text is read, even when it holds no link.
        {{"--text", "no link", "--item", "--text", "https://later.example/"}, std::nullopt},
        {{"--text", "nothing to see here"}, std::nullopt},
        {{"--item"}, std::nullopt},
        {{}, std::nullopt},
        // No scheme test here: the reader of the command refuses a file link.
        {{"--url", "file:///home/me/report.pdf"}, "file:///home/me/report.pdf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        fs::remove(dir_ / "opened");
        const Outcome r = run(c.args);
        EXPECT_EQ(r.exitStatus, 0);
        if (!c.link) {
            EXPECT_TRUE(r.opened.empty()) << r.opened.front();
            continue;
        }
        ASSERT_EQ(r.opened.size(), 1u);
        const Command command = commandFrom(r.opened.front());
        EXPECT_EQ(command.host, "route");
        EXPECT_EQ(command.url, c.link);
        EXPECT_EQ(command.source, "com.pivra.source.share-extension");
    }
}

TEST_F(ShareExtension, TheMainApplicationReadsTheCommandAsAShareExtensionRoute) {
    const Outcome r = run({"--url", "https://example.com/read"});
    ASSERT_EQ(r.opened.size(), 1u);
    auto url = URL::make(std::string_view(r.opened.front()).substr(2));
    ASSERT_TRUE(url);
    const auto command = pivra::PivraCommand::parse(*url);
    ASSERT_TRUE(command);
    const auto* route = std::get_if<pivra::PivraCommand::Route>(&*command);
    ASSERT_TRUE(route);
    EXPECT_EQ(route->request.url().absoluteString(), "https://example.com/read");
    EXPECT_EQ(route->request.sourceAppBundleId(), "com.pivra.source.share-extension");

    fs::remove(dir_ / "opened");
    const Outcome file = run({"--url", "file:///home/me/report.pdf"});
    ASSERT_EQ(file.opened.size(), 1u);
    url = URL::make(std::string_view(file.opened.front()).substr(2));
    ASSERT_TRUE(url);
    EXPECT_FALSE(pivra::PivraCommand::parse(*url));
}

TEST_F(ShareExtension, CompletesWhenTheOpenerFails) {
    useOpener(1);
    Outcome r = run({"--url", "https://example.com/"});
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.opened.size(), 1u);

    opener_ = dir_ / "no-such-opener";
    r = run({"--url", "https://example.com/"});
    EXPECT_EQ(r.exitStatus, 0);
}

TEST_F(ShareExtension, RefusesAMalformedCommandLine) {
    for (const auto& args : {std::vector<std::string>{"--url"}, {"--text", "x", "--bogus"}}) {
        const Outcome r = run(args);
        EXPECT_EQ(r.exitStatus, 2);
        EXPECT_TRUE(r.opened.empty());
    }
}

}  // namespace
