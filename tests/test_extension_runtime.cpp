// The extension runtime: the desktop opener, the main queue and the request's single completion.
#include <pivra/platform/extension_runtime.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <unistd.h>

namespace {

using namespace pivra;
using namespace pivra::extension;
namespace fs = std::filesystem;

class OpenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("pivra-opener-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        ::unsetenv("PIVRA_URL_OPENER");
        fs::remove_all(dir_);
    }
    fs::path script(const std::string& name, const std::string& body) {
        const fs::path p = dir_ / name;
        std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(p, fs::perms::owner_all);
        return p;
    }
    std::string recorded() {
        std::ifstream in(dir_ / "opened");
        std::string s((std::istreambuf_iterator<char>(in)), {});
        return s;
    }
    fs::path dir_;
};

TEST_F(OpenerTest, PassesTheURLAsOneArgumentWithoutAShell) {
    const auto opener = script("record", "printf '%s|%s' \"$#\" \"$1\" > \"" + (dir_ / "opened").string() + "\"");
    ::setenv("PIVRA_URL_OPENER", opener.c_str(), 1);
    const std::string url = "pivra://route?url=https://a.example/$(touch%20x);b&c";
    EXPECT_TRUE(openWithDesktopOpener(url));
    EXPECT_EQ(recorded(), "1|" + url);
}

TEST_F(OpenerTest, FailsWhenTheOpenerFailsOrCannotStart) {
    ::setenv("PIVRA_URL_OPENER", script("fail", "exit 3").c_str(), 1);
    EXPECT_FALSE(openWithDesktopOpener("https://example.com/"));
    ::setenv("PIVRA_URL_OPENER", (dir_ / "missing").c_str(), 1);
    EXPECT_FALSE(openWithDesktopOpener("https://example.com/"));
}

TEST(ExtensionContext, CompletesOnceAndOpensThroughItsOpener) {
    std::atomic<int> opened{0};
    auto context = std::make_shared<ExtensionContext>(std::vector<ExtensionItem>{}, [&](const std::string& url) {
        ++opened;
        return url == "https://ok.example/";
    });
    std::promise<bool> result;
    context->openURL(*URL::make("https://ok.example/"), [&](bool ok) { result.set_value(ok); });
    EXPECT_TRUE(result.get_future().get());

    int completions = 0;
    context->onComplete([&] { ++completions; });
    ExtensionItem reply;
    reply.userInfo = json::Value{{"n", 1}};
    context->completeRequest({reply});
    context->completeRequest({});
    EXPECT_EQ(completions, 1);
    EXPECT_TRUE(context->isComplete());
    const auto returned = context->waitUntilComplete();
    ASSERT_EQ(returned.size(), 1u);
    EXPECT_EQ(returned[0].userInfo->at("n"), 1);
    EXPECT_EQ(opened, 1);
}

TEST(MainQueue, RunsPostedWorkInOrderUntilStopped) {
    MainQueue queue;
    std::vector<int> order;
    std::thread poster([&] {
        for (int i = 0; i < 100; ++i) queue.post([&order, i] { order.push_back(i); });
        queue.post([&] { queue.stop(); });
    });
    queue.run();
    poster.join();
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

// A worker hands its result over and is still inside post() when the main thread has run
// the last step and the process exits: the shared queue must outlive it. The exit happens
// in a child process; a race checker there fails its exit status.
TEST(MainQueueDeathTest, OutlivesAWorkerThatPostedJustBeforeExit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto& queue = MainQueue::shared();
            std::thread([&queue] { queue.post([&queue] { queue.stop(); }); }).detach();
            // Let the worker finish posting without any synchronisation with this thread.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            queue.run();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(ItemProvider, LoadsOnlyItsOwnType) {
    ItemProvider provider(std::string(plainTextTypeIdentifier), std::string("hello"));
    std::promise<std::optional<LoadedValue>> text, url;
    provider.loadItem(plainTextTypeIdentifier, [&](auto v) { text.set_value(std::move(v)); });
    provider.loadItem(urlTypeIdentifier, [&](auto v) { url.set_value(std::move(v)); });
    const auto loaded = text.get_future().get();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(std::get<std::string>(*loaded), "hello");
    EXPECT_FALSE(url.get_future().get());
}

}  // namespace
