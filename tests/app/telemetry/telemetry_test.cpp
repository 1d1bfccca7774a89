// The analytics settings file, the installation identifier, property cleaning, the event record and
// the sending of one event, against a local HTTPS endpoint that records what it receives.

#include "telemetry/telemetry.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "fake_https_server.hpp"
#include "telemetry/telemetry_runtime.hpp"
#include "test_common.hpp"
#include "util/errors.hpp"
#include "util/json_file.hpp"

namespace halvorn::testing {
namespace {

using telemetry::TelemetryConfig;
using telemetry::TelemetryContext;

// Platform and system version are fixed so the event record can be compared exactly on any
// machine. Contexts made for the same directory share their state through telemetry.json, which
// lets a test change the default endpoint between two calls.
TelemetryContext context_in(const TempDir& dir, std::string default_endpoint = "") {
    TelemetryContext context;
    context.config_path = dir.path() / "telemetry.json";
    context.default_endpoint = std::move(default_endpoint);
    context.platform = "linux";
    context.os_version = "6.1.0-test";
    return context;
}

// Parses the file directly instead of through load_config(), which would fill in defaults and hide
// a missing key.
util::Json stored(const TempDir& dir) { return util::Json::parse(read_file(dir.path() / "telemetry.json")); }

// One throw-away CA for the whole program: making it runs openssl.
const TestCertificateAuthority& authority() {
    static const TestCertificateAuthority instance;
    return instance;
}

// A missing "enabled" leaves analytics on, but a value that is there and is not the JSON true
// switches them off. For "notice_confirmed" both cases mean false.
TEST(TelemetryConfig, ReadsOnlyJsonTrueAsTrueAndFallsBackOnAnythingBroken) {
    // Without a file text the case runs on an empty directory. The expected values stand in the
    // order enabled, notice_confirmed, endpoint, installation_id.
    struct Case {
        const char* name;
        std::optional<std::string> file;
        TelemetryConfig expected;
    };
    const std::string fallback = "https://env.example/events";
    // The last two cases contain "enabled: false" and still expect true: a file that cannot be
    // read as an object is ignored as a whole, and nothing is picked out of it.
    const Case cases[] = {
        {"missing file", std::nullopt, {true, false, fallback, ""}},
        {"no enabled key", "{}", {true, false, fallback, ""}},
        {"enabled as text",
         R"({"enabled": "true", "notice_confirmed": "true"})",
         {false, false, fallback, ""}},
        {"enabled as number", R"({"enabled": 1})", {false, false, fallback, ""}},
        {"off and confirmed", R"({"enabled": false, "notice_confirmed": true})", {false, true, fallback, ""}},
        {"stored values trimmed",
         R"({"enabled": true, "endpoint": "  https://stored.example/e ", "installation_id": " abc "})",
         {true, false, "https://stored.example/e", "abc"}},
        {"blank endpoint keeps the default",
         R"({"endpoint": "   ", "installation_id": null})",
         {true, false, fallback, ""}},
        {"not JSON", "{enabled: false", {true, false, fallback, ""}},
        {"not an object", R"([{"enabled": false}])", {true, false, fallback, ""}},
    };
    for (const auto& item : cases) {
        // A new directory for each case, so that no file from the case before can stand in for a
        // missing one.
        TempDir dir;
        if (item.file) write_file(dir.path() / "telemetry.json", *item.file);
        const auto config = telemetry::load_config(context_in(dir, fallback));
        EXPECT_EQ(config.enabled, item.expected.enabled) << item.name;
        EXPECT_EQ(config.notice_confirmed, item.expected.notice_confirmed) << item.name;
        EXPECT_EQ(config.endpoint, item.expected.endpoint) << item.name;
        EXPECT_EQ(config.installation_id, item.expected.installation_id) << item.name;
    }
}

// Follows one file through two saves under different default endpoints, then checks what is stored
// when there is no endpoint at all.
TEST(TelemetryConfig, SavesExactlyFourKeysAndTheStoredEndpointWinsAfterwards) {
    TempDir dir;
    write_file(dir.path() / "telemetry.json", R"({"enabled": true, "extra": "dropped"})");
    // The context's endpoint starts with a space and is stored without it. The "extra" key from
    // the old file must disappear, because the file is written anew from the four known values.
    auto config = telemetry::confirm_notice(context_in(dir, " https://env.example/e"), false);
    EXPECT_FALSE(config.enabled);
    EXPECT_TRUE(config.notice_confirmed);
    const util::Json file = stored(dir);
    EXPECT_EQ(file, util::Json::parse(R"({"enabled": false, "notice_confirmed": true,
                                          "endpoint": "https://env.example/e", "installation_id": ""})"));
    // The raw text shows what a parsed comparison cannot: two-space indentation and one key per
    // line, starting with "enabled".
    EXPECT_TRUE(read_file(dir.path() / "telemetry.json").starts_with("{\n  \"enabled\": false,\n  \"notice"));

    // Another environment later: the endpoint written into the file takes precedence.
    EXPECT_EQ(telemetry::load_config(context_in(dir, "https://other.example/e")).endpoint,
              "https://env.example/e");
    // Saving the preference changes only the two flags.
    config = telemetry::set_enabled(context_in(dir, "https://other.example/e"), true);
    // The context now names another default, yet the endpoint from the first save stays in the
    // file.
    EXPECT_EQ(stored(dir), util::Json::parse(R"({"enabled": true, "notice_confirmed": true,
                                                 "endpoint": "https://env.example/e", "installation_id": ""})"));

    // An empty endpoint is stored as the default (there is none for this product).
    TempDir bare;
    // The blank endpoint falls back to the context's default, which is empty here, so an empty
    // text is stored and not the three spaces.
    telemetry::save_config(context_in(bare), {true, false, "   ", ""});
    EXPECT_EQ(stored(bare)["endpoint"], "");
}

// Checks the digest against a known value and the random identifier by its shape, since its
// content differs from call to call.
TEST(TelemetryIdentity, AnonymousIdentifierIsTheDigestInUuidShape) {
    // SHA-256("abc") = ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad
    EXPECT_EQ(telemetry::anonymous_installation_id("abc"), "ba7816bf-8f01-cfea-4141-40de5dae2223");
    const std::string id = telemetry::new_installation_id();
    // 32 characters from letters, digits, "-" and "_", so the identifier needs no escaping in
    // JSON.
    EXPECT_TRUE(std::regex_match(id, std::regex("[A-Za-z0-9_-]{32}"))) << id;
    EXPECT_NE(id, telemetry::new_installation_id());
    const std::string anonymous = telemetry::anonymous_installation_id(id);
    EXPECT_TRUE(std::regex_match(anonymous,
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")))
        << anonymous;
    // The digest has no random part. The same identifier must give the same anonymous one, or the
    // events of one installation could not be grouped.
    EXPECT_EQ(anonymous, telemetry::anonymous_installation_id(id));
}

// Checks creation on an existing file, then a call with outdated values, then a race between
// threads.
TEST(TelemetryIdentity, EnsureCreatesOnceAndChangesOnlyTheIdentifier) {
    TempDir dir;
    const auto context = context_in(dir);
    // Stores a confirmed notice first, so the check below can tell whether creating the identifier
    // overwrote it with the default.
    telemetry::confirm_notice(context, true);
    auto [id, config] = telemetry::ensure_installation_id(context, telemetry::load_config(context));
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(stored(dir)["installation_id"], id);
    EXPECT_TRUE(stored(dir)["notice_confirmed"].get<bool>());
    // A stale copy without the identifier re-reads the file and finds the one already made.
    TelemetryConfig stale = telemetry::default_config(context);
    // The default configuration has no identifier and an unconfirmed notice. The file must win
    // over it, otherwise each late caller would replace the identifier that others already use.
    EXPECT_EQ(telemetry::ensure_installation_id(context, stale).first, id);

    // Made at once from many threads on a fresh installation, there is still one identifier.
    TempDir fresh;
    const auto fresh_context = context_in(fresh);
    // Given its full size before any thread starts, so the references to its elements stay valid.
    // Each thread writes its own element and needs no lock.
    std::vector<std::string> ids(8);
    std::vector<std::thread> threads;
    for (auto& slot : ids) {
        threads.emplace_back([&slot, &fresh_context] {
            slot = telemetry::ensure_installation_id(fresh_context, telemetry::default_config(fresh_context))
                       .first;
        });
    }
    // All threads must have finished before the results are read below.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
    // The threads agree not just with each other but with the file, so later starts will use the
    // same identifier.
    EXPECT_EQ(stored(fresh)["installation_id"], ids.front());
}

// Builds 25 entries, of which the first 20 are examined. Entries dropped for a bad key count
// towards that limit too.
TEST(TelemetryEvent, PropertiesAreCleanedAndLimited) {
    util::Json properties = util::Json::object();
    // Trimmed and lower-cased, this key becomes "source". "SOURCE" further down becomes the same
    // key and replaces the value, but the place in the order stays the one taken here.
    properties["Source "] = "  Manual  ";
    properties["-x"] = "dropped: leading dash";
    properties["has space"] = "dropped";
    properties["count"] = 3;
    properties["ratio"] = 0.5;
    properties["flag"] = false;
    properties["nothing"] = nullptr;
    properties["long"] = std::string(200, 'a');
    // Objects are not kept as they are but turned into their JSON text, so the cleaned properties
    // hold just simple values.
    properties["nested"] = util::Json{{"a", 1}};
    // Too long a key is cut, not dropped: 60 characters become 48.
    properties[std::string(60, 'k')] = "key cut to 48";
    properties["SOURCE"] = "later value wins";
    // Eleven entries exist at this point, so the loop adds extra11 to extra24 and brings the total
    // to 25.
    for (int i = static_cast<int>(properties.size()); i < 25; ++i)
        properties["extra" + std::to_string(i)] = i;

    const util::Json cleaned = telemetry::sanitize_properties(properties);
    util::Json expected = util::Json::object();
    expected["source"] = "later value wins";
    expected["count"] = 3;
    expected["ratio"] = 0.5;
    expected["flag"] = false;
    expected["nothing"] = nullptr;
    // Texts are cut at 120 characters, so 80 of the 200 are lost.
    expected["long"] = std::string(120, 'a');
    expected["nested"] = R"({"a":1})";
    expected[std::string(48, 'k')] = "key cut to 48";
    // Entries 12 to 20 are examined, 21 to 25 are not.
    for (int i = 11; i < 20; ++i) expected["extra" + std::to_string(i)] = i;
    EXPECT_EQ(cleaned, expected);
    EXPECT_EQ(cleaned.dump(), expected.dump());  // the order of first appearance too

    // Anything that is not an object gives an empty object and no error, so a wrong argument does
    // not stop the event.
    EXPECT_EQ(telemetry::sanitize_properties(util::Json::array({1, 2})), util::Json::object());
    EXPECT_EQ(telemetry::sanitize_properties("text"), util::Json::object());
}

// Runs each name through clean_event_name() and then through build_event(), which must agree on
// what is valid.
TEST(TelemetryEvent, EventNamesAreLowerCasedOrRefused) {
    struct Case {
        std::string name;
        std::string cleaned;  // empty: invalid
    };
    // Surrounding spaces are trimmed and 70 characters are cut to 64, but a space inside, a
    // leading "_" or "." and a letter outside ASCII make the name invalid. A digit may come first,
    // and "-" is allowed inside.
    const Case cases[] = {
        {"Feature.Backup_Created", "feature.backup_created"},
        {"  app.started ", "app.started"},
        {"9-lives", "9-lives"},
        {std::string(70, 'e'), std::string(64, 'e')},
        {"has space", ""},
        {"_leading", ""},
        {".leading", ""},
        {"", ""},
        {"caf\xc3\xa9", ""},
    };
    TempDir dir;
    for (const auto& item : cases) {
        EXPECT_EQ(telemetry::clean_event_name(item.name), item.cleaned) << item.name;
        if (item.cleaned.empty()) {
            // A bad property key is silently left out, but an event without a usable name has no
            // meaning, so building it fails. send_event() turns this into a reason instead of
            // letting the error out.
            EXPECT_THROW(telemetry::build_event(context_in(dir), "1.0.0", "id", item.name, {}), UserError);
        } else {
            EXPECT_EQ(telemetry::build_event(context_in(dir), "1.0.0", "id", item.name, {})["event"],
                      item.cleaned);
        }
    }
}

// Compares the keys as a list, so a new, missing or moved field fails the test.
TEST(TelemetryEvent, RecordHasTheFixedFieldsInOrder) {
    TempDir dir;
    auto context = context_in(dir);
    // context_in() does not set this flag, so it is set here to show that the record takes it from
    // the context.
    context.packaged_build = true;
    const util::Json event =
        telemetry::build_event(context, "2.3.4", "abc", "app.started", {{"Result", "ok"}});
    std::vector<std::string> keys;
    for (const auto& [key, value] : event.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"app_slug", "app_name", "app_version", "event", "occurred_at",
                                              "installation_id", "platform", "os_version", "packaged_build",
                                              "properties"}));
    EXPECT_EQ(event["app_slug"], "halvorn-guide");
    EXPECT_EQ(event["app_name"], "Halvorn Guide");
    EXPECT_EQ(event["app_version"], "2.3.4");
    // The digest of "abc" from the identifier test: build_event() takes the raw identifier and
    // converts it itself.
    EXPECT_EQ(event["installation_id"], "ba7816bf-8f01-cfea-4141-40de5dae2223");
    EXPECT_EQ(event["platform"], "linux");
    EXPECT_EQ(event["os_version"], "6.1.0-test");
    EXPECT_EQ(event["packaged_build"], true);
    EXPECT_EQ(event["properties"], util::Json({{"result", "ok"}}));
    // Whole seconds in UTC, with the offset written as +00:00 and not as Z.
    EXPECT_TRUE(std::regex_match(event["occurred_at"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\+00:00)")))
        << event["occurred_at"];
}

// Gives the send tests a local HTTPS endpoint whose authority is made known through
// HALVORN_CA_BUNDLE, and a directory of their own for the settings.
class TelemetrySendTest : public ::testing::Test {
  protected:
    TelemetrySendTest()
        : bundle_("HALVORN_CA_BUNDLE", authority().ca_file().string()), endpoint_(authority()) {}

    // A new context on each call, always on dir_, so the identifier and the settings pass from one
    // send to the next through the file alone.
    TelemetryContext context() const { return context_in(dir_, endpoint_.url("/v1/events")); }

    TempDir dir_;
    ScopedEnv bundle_;
    FakeHttpsServer endpoint_;
};

// Any directory without a settings file counts as enabled, so this first send goes out and also
// creates the identifier.
TEST_F(TelemetrySendTest, SendsTheEventWithTheAnonymousIdentifierOnly) {
    endpoint_.serve("/v1/events", {202, "{}"});
    const auto outcome =
        telemetry::send_event(context(), "1.0.0", "Feature.Backup_Created", {{"source", "manual"}});
    // The pair holds whether the event was accepted and, if not, the reason. 202 counts as
    // accepted.
    EXPECT_EQ(outcome, telemetry::SendOutcome(true, ""));

    const auto requests = endpoint_.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("Accept"), "application/json");
    EXPECT_EQ(request.header("User-Agent"), "Halvorn-Guide/1.0.0");
    const util::Json event = util::Json::parse(request.body);
    EXPECT_EQ(event["event"], "feature.backup_created");
    EXPECT_EQ(event["properties"], util::Json({{"source", "manual"}}));

    // The identifier was created by this first event and stays in the file; only its digest is sent.
    const std::string id = stored(dir_)["installation_id"];
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(event["installation_id"], telemetry::anonymous_installation_id(id));
    // Searches the whole body, so the raw identifier may not appear in any other field either.
    EXPECT_EQ(request.body.find(id), std::string::npos);

    // The same installation is the same anonymous identifier on every event.
    ASSERT_TRUE(telemetry::send_event(context(), "1.0.0", "app.started", {}).first);
    // The new context reads the identifier from the file. at(1) throws if the second request is
    // missing instead of reading past the end.
    EXPECT_EQ(util::Json::parse(endpoint_.requests().at(1).body)["installation_id"],
              event["installation_id"]);
}

// Answers in the 2xx range count as success, other statuses are named in the reason, and a failure
// to get an answer has one common text.
TEST_F(TelemetrySendTest, AnswersAndFailuresGiveTheirReasons) {
    struct Case {
        const char* name;
        FakeReply reply;
        std::string path;
        telemetry::SendOutcome expected;
    };
    const Case cases[] = {
        {"created", {201, ""}, "/v1/events", {true, ""}},
        {"redirect is not followed",
         {302, "", {{"Location", "/elsewhere"}}},
         "/v1/events",
         {false, "Telemetry service returned HTTP 302."}},
        {"refused",
         {400, R"({"error": "bad"})"},
         "/v1/events",
         {false, "Telemetry service returned HTTP 400."}},
        {"server error", {503, "down"}, "/v1/events", {false, "Telemetry service returned HTTP 503."}},
        {"hangs past the time-out",
         {200, "{}", {}, std::chrono::milliseconds(3000)},
         "/v1/events",
         {false, "Telemetry service is unavailable."}},
    };
    for (const auto& item : cases) {
        endpoint_.serve(item.path, item.reply);
        // The limit of 800 ms is well below the 3000 ms that the last case waits before answering,
        // so that case ends in a time-out.
        EXPECT_EQ(
            telemetry::send_event(context(), "1.0.0", "app.started", {}, std::chrono::milliseconds(800)),
            item.expected)
            << item.name;
    }
    // One request per case: the redirect was not followed, which would have added one, and no
    // failure was tried again.
    EXPECT_EQ(endpoint_.requests().size(), std::size(cases));

    // Nothing listens: the same reason as any other failure to reach the endpoint.
    int closed_port = 0;
    {
        // Started only to obtain a port number. At the end of the block the server is gone, so a
        // connection to that port is refused.
        FakeHttpsServer gone(authority());
        closed_port = gone.port();
    }
    // A fresh installation: the settings above stored the first endpoint, which would win.
    TempDir fresh;
    const auto unreachable = context_in(fresh, "https://127.0.0.1:" + std::to_string(closed_port) + "/e");
    EXPECT_EQ(telemetry::send_event(unreachable, "1.0.0", "app.started", {}),
              telemetry::SendOutcome(false, "Telemetry service is unavailable."));
}

// Covers the reasons to stop before any connection is made: analytics switched off, an endpoint
// that is not usable HTTPS and an invalid event name.
TEST_F(TelemetrySendTest, DisabledPlainHttpAndBadNamesSendNothing) {
    endpoint_.serve("/v1/events", {200, "{}"});
    // Ready to answer successfully, so if the application did contact it, the request would be
    // recorded and the check below would fail.
    FakeHttpServer plain;
    plain.serve("/e", {200, "{}"});

    // Off: no identifier, no request.
    write_file(dir_.path() / "telemetry.json", R"({"enabled": false})");
    EXPECT_EQ(telemetry::send_event(context(), "1.0.0", "app.started", {}),
              telemetry::SendOutcome(false, "Telemetry is disabled."));
    // The file keeps its single key. Had the call saved anything, the other three keys would have
    // been added.
    EXPECT_EQ(stored(dir_), util::Json::parse(R"({"enabled": false})"));

    // An http endpoint is never contacted, and no identifier is made for it.
    std::filesystem::remove(dir_.path() / "telemetry.json");
    // A plain HTTP address, an HTTPS address without a host and a text that is no address all get
    // the same reason. No file is written in between, so each round really uses its own default
    // endpoint.
    for (const std::string& endpoint :
         {plain.url("/e"), std::string("https:///no-host"), std::string("not a url")}) {
        EXPECT_EQ(telemetry::send_event(context_in(dir_, endpoint), "1.0.0", "app.started", {}),
                  telemetry::SendOutcome(false, "Telemetry endpoint must use HTTPS."))
            << endpoint;
    }
    EXPECT_TRUE(plain.requests().empty());
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "telemetry.json"));

    // The endpoint is valid and analytics are on again, since the file was removed, so the name is
    // the one thing left to refuse.
    EXPECT_EQ(telemetry::send_event(context(), "1.0.0", "bad name", {}),
              telemetry::SendOutcome(false, "Telemetry event name is invalid."));
    EXPECT_TRUE(endpoint_.requests().empty());
}

// Sends two events at almost the same moment and checks the version, the waiting and the shared
// identifier.
TEST_F(TelemetrySendTest, RuntimeSendsInTheBackgroundWithTheVersionOfTheMoment) {
    // The delay of 600 ms keeps both senders busy long enough for the first wait below to find
    // them still running.
    endpoint_.serve("/v1/events", {200, "{}", {}, std::chrono::milliseconds(600)});
    std::string version = "1.0.0";
    {
        // The function refers to the local variable, which is declared before this block so that
        // it outlives the runtime. It must be asked during send_event(): the version changes right
        // after the first call, yet that event has to carry 1.0.0.
        telemetry::TelemetryRuntime runtime(context(), [&version] { return version; });
        runtime.send_event("app.started");
        version = "1.0.1";
        runtime.send_event("feature.backup_created", {{"source", "manual"}});
        // The endpoint answers only after a while: both senders are still out.
        EXPECT_FALSE(runtime.wait_until_idle(std::chrono::milliseconds(0)));
        EXPECT_TRUE(runtime.wait_until_idle(std::chrono::milliseconds(10000)));
    }
    // Keyed by event name because the two requests can arrive in either order.
    std::map<std::string, std::string> versions;
    std::set<std::string> installations;
    for (const auto& request : endpoint_.requests()) {
        const auto event = util::Json::parse(request.body);
        versions[event["event"].get<std::string>()] = event["app_version"].get<std::string>();
        installations.insert(event["installation_id"].get<std::string>());
    }
    EXPECT_EQ(versions, (std::map<std::string, std::string>{{"app.started", "1.0.0"},
                                                            {"feature.backup_created", "1.0.1"}}));
    // Sent at the same moment on a fresh installation, they agree on one identifier.
    EXPECT_EQ(installations.size(), 1u);
    // The dot becomes a hyphen and the underscore stays.
    EXPECT_EQ(telemetry::sender_thread_name("feature.epg_refresh_completed"),
              "halvorn-telemetry-feature-epg_refresh_completed");
}

}  // namespace
}  // namespace halvorn::testing
