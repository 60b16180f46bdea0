// Time to load a routing configuration from the shared suite.
//
// "Warm" reuses one store, as a long-lived process does: the suite's file is unchanged,
// so only decoding and filtering are measured. "Cold" opens a new store each time, so the
// file is also read and its property list parsed.
//
// The JSON layer on its own: decoding the stored rules, with its throughput beside that
// of a reference parser (simdjson, building its document only) on the same bytes; a
// record with a hundred thousand keys it does not know; and the browser-extension host
// answering frames of the largest size in shapes that a parser may find hard.

#include <pivra/model/browser_entry.hpp>
#include <pivra/model/rewrite_rule.hpp>
#include <pivra/model/rule.hpp>
#include <pivra/platform/json.hpp>
#include <pivra/store/routing_snapshot_loader.hpp>
#include <pivra/store/shared_routing_store.hpp>

#include "NativeMessageHost.hpp"

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace pivra;
using Keys = SharedRoutingStore::Keys;

std::vector<BrowserEntry> entries(const std::string& prefix, int count) {
    std::vector<BrowserEntry> out;
    for (int i = 0; i < count; ++i) {
        BrowserEntry e;
        e.id = UUID::random();
        e.bundleIdentifier = prefix + std::to_string(i);
        e.displayName = "Entry " + std::to_string(i);
        e.position = i;
        e.enabled = i % 5 != 0;
        e.profileName = "Profile " + std::to_string(i);
        out.push_back(std::move(e));
    }
    return out;
}

std::vector<Rule> rules(int count) {
    std::vector<Rule> out;
    for (int i = 0; i < count; ++i) {
        Rule r;
        r.id = UUID::random();
        r.name = "Rule " + std::to_string(i);
        r.enabled = i % 10 != 0;
        r.matchType = i % 2 ? MatchType::domainSuffix : MatchType::urlPrefix;
        r.pattern = "site" + std::to_string(i) + ".example.com";
        r.targetBundleId = "com.example.browser" + std::to_string(i % 20);
        r.targetAppName = "Browser";
        r.priority = (i * 7919) % 1000;
        r.sourceApps = {RuleSourceApp{"com.example.mail", std::string("Mail")}};
        out.push_back(std::move(r));
    }
    return out;
}

template <typename T>
PropertyList::Data jsonData(const std::vector<T>& list) {
    const std::string text = *json::serialize(json::encode(list));
    return PropertyList::Data(text.begin(), text.end());
}

// A temporary suite holding a configuration with `ruleCount` rules and 20 entries in each
// launch-target list.
class StoredConfiguration {
public:
    explicit StoredConfiguration(int ruleCount) {
        std::string pattern = (std::filesystem::temp_directory_path() / "pivra-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        directory_ = pattern;
        ::setenv("PIVRA_PREFERENCES_DIR", pattern.c_str(), 1);
        auto prefs = Preferences::open(SharedRoutingStore::suiteName);
        prefs->update([&](Preferences::Dictionary& d) {
            d.insert_or_assign(std::string(Keys::browsers), jsonData(entries("com.example.browser", 20)));
            d.insert_or_assign(std::string(Keys::emailClients), jsonData(entries("com.example.mail", 20)));
            d.insert_or_assign(std::string(Keys::phoneClients), jsonData(entries("com.example.phone", 20)));
            d.insert_or_assign(std::string(Keys::rules), jsonData(rules(ruleCount)));
            std::vector<URLRewriteRule> rewrites(20);
            for (auto& r : rewrites) {
                r.id = UUID::random();
                r.matchPattern = "^http://";
                r.replacement = "https://";
                r.isRegex = true;
            }
            d.insert_or_assign(std::string(Keys::globalRewriteRules), jsonData(rewrites));
            std::string learned = "{";
            for (int i = 0; i < 200; ++i) {
                learned += (i ? "," : "") + std::string("\"host") + std::to_string(i) + ".com\":{\"A\":" +
                           std::to_string(i % 9) + ",\"B\":1}";
            }
            learned += "}";
            d.insert_or_assign(std::string(Keys::learnedDomainPreferences), PropertyList::Data(learned.begin(), learned.end()));
            d.insert_or_assign(std::string(Keys::utmStripList), std::vector<std::string>{"utm_source", "UTM_Medium", "fbclid"});
            d.insert_or_assign(std::string(Keys::activationMode), "smartFallback");
            d.insert_or_assign(std::string(Keys::localMachineIdentifier), UUID::random().uuidString());
        });
    }
    ~StoredConfiguration() {
        std::error_code ec;
        std::filesystem::remove_all(directory_, ec);
        ::unsetenv("PIVRA_PREFERENCES_DIR");
    }

private:
    std::filesystem::path directory_;
};

void BM_LoadWarm(benchmark::State& state) {
    StoredConfiguration stored(static_cast<int>(state.range(0)));
    SharedRoutingStore store(SharedRoutingStore::suiteName, true);
    for (auto _ : state) {
        auto configuration = RoutingSnapshotLoader::loadConfiguration(store, std::nullopt);
        benchmark::DoNotOptimize(configuration);
    }
}
BENCHMARK(BM_LoadWarm)->Arg(50)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_LoadCold(benchmark::State& state) {
    StoredConfiguration stored(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        SharedRoutingStore store(SharedRoutingStore::suiteName, true);
        auto configuration = RoutingSnapshotLoader::loadConfiguration(store, std::nullopt);
        benchmark::DoNotOptimize(configuration);
    }
}
BENCHMARK(BM_LoadCold)->Arg(50)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_DecodeRules(benchmark::State& state) {
    const std::string text = *json::serialize(json::encode(rules(static_cast<int>(state.range(0)))));
    for (auto _ : state) {
        auto decoded = json::decodeList<Rule>(text);
        if (!decoded) state.SkipWithError("rules did not decode");
        benchmark::DoNotOptimize(decoded);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_DecodeRules)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_ReferenceParseRules(benchmark::State& state) {
    const simdjson::padded_string text(*json::serialize(json::encode(rules(static_cast<int>(state.range(0))))));
    simdjson::dom::parser parser;
    for (auto _ : state) {
        auto document = parser.parse(text);
        if (document.error()) state.SkipWithError("reference parser refused the rules");
        benchmark::DoNotOptimize(document);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReferenceParseRules)->Arg(1000)->Unit(benchmark::kMicrosecond);

// One stored entry among whose keys stand `range(0)` that no entry has.
void BM_DecodeUnknownKeys(benchmark::State& state) {
    std::string text = R"([{"bundleIdentifier":"com.example.browser",)";
    for (std::int64_t i = 0; i < state.range(0); ++i) text += "\"unknown" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    text += R"("displayName":"Browser"}])";
    for (auto _ : state) {
        auto decoded = json::decodeList<BrowserEntry>(text);
        if (!decoded) state.SkipWithError("the entry did not decode");
        benchmark::DoNotOptimize(decoded);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeUnknownKeys)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// A preview request whose message also carries up to a frame's worth of `filler`.
std::string previewFrame(const std::function<std::string(std::size_t room)>& filler) {
    const std::string head = R"({"message":{"action":"preview","url":"https://site7.example.com/a","extra":)";
    const std::string tail = "}}";
    return head + filler(native_messaging::maximumMessageSize - head.size() - tail.size()) + tail;
}

std::string repeated(std::string_view piece, std::string_view open, std::string_view close, std::size_t room) {
    std::string out(open);
    while (out.size() + piece.size() + 1 + close.size() <= room) {
        if (out.size() > open.size()) out += ',';
        out += piece;
    }
    return out + std::string(close);
}

const std::function<std::string(std::size_t)> frameShapes[] = {
    // Many keys.
    [](std::size_t room) {
        std::string out = "{";
        for (int i = 0; out.size() + 16 < room; ++i) out += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
        return out + "}";
    },
    // Nesting right up to the bound, again and again.
    [](std::size_t room) {
        const std::size_t depth = json::maximumNestingDepth - 4;
        return repeated(std::string(depth, '[') + std::string(depth, ']'), "[", "]", room);
    },
    // Nesting far beyond the bound: refused.
    [](std::size_t room) { return std::string(room, '['); },
    // One long string full of escapes and brackets.
    [](std::size_t room) {
        std::string out = "\"";
        while (out.size() + 8 < room) out += "\\u00e9)]}";
        return out + "\"";
    },
    // Many small numbers and strings.
    [](std::size_t room) { return repeated(R"(1.5e3,"x",true,null,[])", "[", "]", room); },
};

void BM_HostAnswersLargeFrame(benchmark::State& state) {
    // Each preview loads the configuration afresh, as the host does.
    StoredConfiguration stored(1000);
    const std::string payload = previewFrame(frameShapes[state.range(0)]);
    const native_messaging::Frame frame{native_messaging::Frame::Status::message, payload};
    const SafariWebExtensionHandler handler;
    for (auto _ : state) {
        const std::string reply = native_host::answer(handler, frame, [](const std::string&) { return true; });
        benchmark::DoNotOptimize(reply);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_HostAnswersLargeFrame)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

}  // namespace
