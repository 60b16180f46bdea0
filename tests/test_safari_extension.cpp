// The browser-extension host, run as a real child process: frames in, replies out, with a
// temporary preferences folder and an opener script that records what it is asked to open.
#include "support/child_process.hpp"
#include "support/temp_directory.hpp"

#include <pivra/platform/json.hpp>
#include <pivra/platform/native_messaging.hpp>
#include <pivra/platform/preferences.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <future>
#include <set>
#include <thread>

namespace {

using namespace pivra;
using pivra::testing::runChild;
using pivra::testing::TempDirectory;
namespace fs = std::filesystem;

const std::string kHost = PIVRA_BINARY_DIR "/bin/PivraSafariExtension";
constexpr const char* kSuite = "group.org.pivra.shared";
constexpr const char* kProfileP = "5B0E4D0A-7F61-4E57-9A43-0C7B7C9B1A01";
constexpr const char* kProfileQ = "5b0e4d0a-7f61-4e57-9a43-0c7b7c9b1a02";

class SafariHost : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("PIVRA_PREFERENCES_DIR", prefsDir().c_str(), 1);
        useOpener(0);
    }
    void TearDown() override { ::unsetenv("PIVRA_PREFERENCES_DIR"); }

    fs::path prefsDir() const { return dir_.path() / "preferences"; }

    void useOpener(int status) {
        opener_ = dir_.path() / "opener";
        std::ofstream(opener_) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << (dir_.path() / "opened").string()
                               << "'\nexit " << status << "\n";
        fs::permissions(opener_, fs::perms::owner_all);
    }
    std::vector<std::string> opened() const {
        std::ifstream in(dir_.path() / "opened");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // Sends the raw frames and returns the decoded replies.
    std::vector<json::Value> exchange(const std::string& frames, int* exitStatus = nullptr) {
        const auto result = runChild(kHost, {},
                                     {{"PIVRA_PREFERENCES_DIR", prefsDir().string()},
                                      {"PIVRA_URL_OPENER", opener_.string()}},
                                     frames);
        if (exitStatus) *exitStatus = result.exitStatus;
        EXPECT_EQ(result.exitStatus, 0);
        std::vector<json::Value> replies;
        native_messaging::MemorySource source(result.output);
        for (;;) {
            auto frame = native_messaging::readFrame(source);
            if (frame.status != native_messaging::Frame::Status::message) break;
            auto parsed = json::parse(frame.payload);
            EXPECT_TRUE(parsed) << frame.payload;
            if (parsed) replies.push_back(*parsed);
        }
        return replies;
    }
    json::Value send(const json::Value& request) {
        auto replies = exchange(native_messaging::encodeFrame(*json::serialize(request)));
        EXPECT_EQ(replies.size(), 1u);
        return replies.empty() ? json::Value() : replies.front();
    }
    static json::Value message(json::Value m) { return json::Value{{"message", std::move(m)}}; }

    std::map<std::string, std::string> registry() {
        std::map<std::string, std::string> out;
        auto suite = Preferences::open(kSuite);
        if (!suite) return out;
        auto stored = suite->dictionary("safariProfileRegistry");
        if (!stored) return out;
        for (const auto& [k, v] : *stored) out[k] = v.string() ? *v.string() : "<not text>";
        return out;
    }
    void storeList(const char* key, const std::string& jsonText) {
        auto suite = Preferences::open(kSuite);
        ASSERT_TRUE(suite);
        ASSERT_TRUE(suite->set(key, PropertyList(PropertyList::Data(jsonText.begin(), jsonText.end()))));
    }

    TempDirectory dir_;
    fs::path opener_;
};

json::Value error(const std::string& text) { return json::Value{{"ok", false}, {"error", text}}; }

TEST_F(SafariHost, RegistersEachProfileOnceWithTheNextNumber) {
    json::Value request = message({{"action", "registerProfile"}});
    request.as_object()["profile"] = kProfileP;
    EXPECT_EQ(send(request), (json::Value{{"ok", true}}));
    EXPECT_EQ(send(request), (json::Value{{"ok", true}}));
    EXPECT_EQ(registry(), (std::map<std::string, std::string>{{kProfileP, "Safari Profile 1"}}));

    // Another profile is recorded even by a request that is otherwise invalid, in upper case.
    json::Value invalid = message(json::Object());
    invalid.as_object()["profile"] = kProfileQ;
    EXPECT_EQ(send(invalid), error("Invalid message"));
    EXPECT_EQ(registry(), (std::map<std::string, std::string>{{kProfileP, "Safari Profile 1"},
                                                              {"5B0E4D0A-7F61-4E57-9A43-0C7B7C9B1A02", "Safari Profile 2"}}));

    // No profile, or one that is not a UUID: nothing changes.
    send(message({{"action", "registerProfile"}}));
    json::Value notUUID = message({{"action", "registerProfile"}});
    notUUID.as_object()["profile"] = "default";
    send(notUUID);
    EXPECT_EQ(registry().size(), 2u);
}

TEST_F(SafariHost, ConcurrentHostsNeverLoseARegistration) {
    constexpr int hosts = 8;
    std::vector<std::future<json::Value>> replies;
    for (int i = 0; i < hosts; ++i) {
        replies.push_back(std::async(std::launch::async, [this, i] {
            char id[37];
            std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
            json::Value request = message({{"action", "registerProfile"}});
            request.as_object()["profile"] = id;
            return send(request);
        }));
    }
    for (auto& r : replies) EXPECT_EQ(r.get(), (json::Value{{"ok", true}}));
    const auto stored = registry();
    EXPECT_EQ(stored.size(), static_cast<std::size_t>(hosts));
    std::set<std::string> names;
    for (const auto& [id, name] : stored) names.insert(name);
    EXPECT_EQ(names.size(), static_cast<std::size_t>(hosts)) << "each registration saw the ones before it";
}

TEST_F(SafariHost, InvalidMessagesAreAnsweredOneByOne) {
    const std::uint32_t big = native_messaging::maximumMessageSize + 1;
    std::string oversized(4, '\0');
    std::memcpy(oversized.data(), &big, 4);
    oversized += std::string(big, ' ');

    std::string frames;
    for (const std::string& payload : {std::string("not json"), std::string("[1,2]"), std::string("{}"),
                                       std::string(R"({"message": {}})"), std::string(R"({"message": []})"),
                                       std::string(R"({"message": {"url": "https://a.example/"}})"),
                                       std::string(R"({"message": {"action": 5}})")}) {
        frames += native_messaging::encodeFrame(payload);
    }
    frames += oversized;
    frames += native_messaging::encodeFrame(R"({"message": {"action": "Route"}})");
    const auto replies = exchange(frames);
    ASSERT_EQ(replies.size(), 9u);
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(replies[i], error("Invalid message")) << i;
    EXPECT_EQ(replies[8], error("Unknown action: Route"));
}

TEST_F(SafariHost, KeysItDoesNotReadMayNestDeeplyOrBeMany) {
    auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    std::string manyKeys = R"({"message":{)";
    for (int i = 0; manyKeys.size() < native_messaging::maximumMessageSize - 64; ++i) {
        manyKeys += "\"k" + std::to_string(i) + "\":0,";
    }
    manyKeys += R"("action":"registerProfile"}})";

    std::string frames;
    for (const std::string& payload :
         {R"({"message":{"action":"registerProfile","extra":)" + nested(70) + "}}",
          R"({"message":{"action":"registerProfile","extra":)" + nested(400) + "}}", manyKeys,
          // Deeper than any message goes: refused as a whole, without exhausting the stack.
          R"({"message":{"action":"registerProfile","extra":)" + nested(100000) + "}}"}) {
        frames += native_messaging::encodeFrame(payload);
    }
    const auto replies = exchange(frames);
    ASSERT_EQ(replies.size(), 4u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(replies[i], (json::Value{{"ok", true}})) << i;
    EXPECT_EQ(replies[3], error("Invalid message"));
}

TEST_F(SafariHost, InputCutShortEndsTheHost) {
    int status = -1;
    const auto replies = exchange(native_messaging::encodeFrame(R"({"message":{"action":"registerProfile"}})") + "\x10\x00",
                                  &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(replies.size(), 1u);
}

TEST_F(SafariHost, RouteOpensTheCommandURLAndRepliesWithTheOpenResult) {
    EXPECT_EQ(send(message({{"action", "route"}, {"url", "https://a.example/x+y"}})), (json::Value{{"ok", true}}));
    // A scheme the main application will refuse is still handed on.
    EXPECT_EQ(send(message({{"action", "route"}, {"url", "ftp://files.example/f"}})), (json::Value{{"ok", true}}));
    EXPECT_EQ(opened(), (std::vector<std::string>{
                            "pivra://route?url=https://a.example/x%252By&source=com.pivra.source.safari-extension",
                            "pivra://route?url=ftp://files.example/f&source=com.pivra.source.safari-extension"}));

    useOpener(1);
    EXPECT_EQ(send(message({{"action", "route"}, {"url", "https://a.example/"}})), error("Failed to open URL"));
}

TEST_F(SafariHost, AChattyOpenerCannotDisturbTheFrames) {
    // An opener that prints and reads must touch neither the reply stream nor the requests.
    std::ofstream(opener_) << "#!/bin/sh\necho opened \"$1\"\ncat > /dev/null\nexit 0\n";
    const auto replies = exchange(native_messaging::encodeFrame(R"({"message":{"action":"route","url":"https://a.example/"}})") +
                                  native_messaging::encodeFrame(R"({"message":{"action":"registerProfile"}})"));
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0], (json::Value{{"ok", true}}));
    EXPECT_EQ(replies[1], (json::Value{{"ok", true}}));
}

TEST_F(SafariHost, BadURLsAreRefused) {
    const std::vector<json::Value> routeURLs = {json::Value(), json::Value(5), json::Value(""), json::Value("http://[::1")};
    for (const auto& url : routeURLs) {
        json::Value m = {{"action", "route"}};
        if (!url.is_null()) m.as_object()["url"] = url;
        EXPECT_EQ(send(message(m)), error("Invalid URL")) << url;
        m.as_object()["action"] = "preview";
        EXPECT_EQ(send(message(m)), error("Invalid URL")) << url;
    }
    for (const char* url : {"file:///tmp/a.html", "ftp://files.example/f", "example.com/page"}) {
        EXPECT_EQ(send(message({{"action", "preview"}, {"url", url}})), error("Invalid URL")) << url;
    }
    EXPECT_TRUE(opened().empty());
}

TEST_F(SafariHost, PreviewsTheDecisionFromTheStoredConfiguration) {
    storeList("browsers", R"([{"id":"0E6D1B5C-3E0B-4F37-9C2B-7D1A1F0A0001","bundleIdentifier":"org.mozilla.firefox",
                               "displayName":"Firefox","profileName":" DEFAULT "}])");
    storeList("rules", R"([{"id":"0E6D1B5C-3E0B-4F37-9C2B-7D1A1F0A0201","name":"Docs","matchType":"domain",
                            "pattern":"docs.example.com","targetBundleId":"org.mozilla.firefox","targetAppName":"Firefox"}])");

    const auto matched = send(message({{"action", "preview"}, {"url", "HTTPS://docs.example.com/a"}}));
    ASSERT_EQ(matched.at("ok"), true) << matched;
    const auto& preview = matched.at("preview");
    EXPECT_EQ(preview.at("kind"), "openDirect");
    EXPECT_EQ(preview.at("summary"), "Would open in Firefox — Default Profile");
    EXPECT_EQ(preview.at("targetBundleId"), "org.mozilla.firefox");
    EXPECT_EQ(preview.at("reason"), "Matched rule: Docs");
    EXPECT_EQ(preview.at("privateWindow"), false);

    const auto picker = send(message({{"action", "preview"}, {"url", "https://other.example/"}}));
    ASSERT_EQ(picker.at("ok"), true) << picker;
    EXPECT_EQ(picker.at("preview").at("kind"), "showPicker");
    EXPECT_EQ(picker.at("preview").at("pickerCandidates").as_array().size(), 1u);

    const auto mail = send(message({{"action", "preview"}, {"url", "mailto:a@example.com"}}));
    EXPECT_EQ(mail.at("preview").at("kind"), "openSystemMailHandler");
    EXPECT_EQ(mail.at("preview").at("isEmail"), true);
}

}  // namespace
