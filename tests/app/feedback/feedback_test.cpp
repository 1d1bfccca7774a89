// Feedback reports over real HTTP: the form checks, the outbox and sent folders, delivery to a local
// HTTPS relay that records what it receives, retries, the report list and the Feedback page.

#include "app/feedback/feedback.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "fake_https_server.hpp"
#include "test_server.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace halvorn::testing {
namespace {

namespace fs = std::filesystem;
using Json = util::Json;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Submits reports through a signed-in browser session and follows them to where they end up: a
// JSON file in the outbox while pending, one in the sent folder once the relay accepted it. The
// FeedbackTest fixture owns the relay, the server and the browser, and its tests change the
// outcome by altering the relay's reply or the configured address. The relay's certificates come
// from one authority shared by the whole test process, whose file is named in HALVORN_CA_BUNDLE
// before the server is created. Tests outside the fixture check the error log scan, the report
// identifiers and the configuration directly.
const TestCertificateAuthority& authority() {
    static const TestCertificateAuthority instance;
    return instance;
}

// Sorted, because directory iteration has no defined order and the tests compare whole lists. A
// folder that does not exist yet gives an empty list, as the error code overload does not throw.
std::vector<std::string> files_in(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(FeedbackErrorLog, RecentIdentifiersNewestFirstAndDistinct) {
    struct Case {
        const char* name;
        // No value means the file is not created at all, which differs from an empty log.
        std::optional<std::string> log;
        std::vector<std::string> expected;
    };
    // An identifier seen twice takes the place of its newest mention, so AAAAAAAA1111, logged
    // first and last, leads the list. Eight characters are enough and seven are not: SHORT12 is
    // passed over. In "ERROR ERROR 99999999" the second word is too short to be an identifier, so
    // the match has to begin at the second ERROR. The last record of the "at most five" case has
    // no line end and still counts.
    const Case cases[] = {
        {"no log", std::nullopt, {}},
        {"records",
         "[2026-01-01 10:00:00] ERROR AAAAAAAA1111\nGET /x\n"
         "[2026-01-01 10:00:01] ERROR BBBBBBBB2222\nPOST /y\n"
         "[2026-01-01 10:00:02] ERROR AAAAAAAA1111\n",
         {"AAAAAAAA1111", "BBBBBBBB2222"}},
        {"only the first match of a line, at most 20 characters",
         "ERROR   ABCDEFGHIJKLMNOPQRSTUVWXYZ ERROR 1234567890\n",
         {"ABCDEFGHIJKLMNOPQRST"}},
        {"too short, lower case, no space",
         "ERROR SHORT12\nERROR abcdefgh1234\nERRORABCDEFGH1234\nERROR ERROR 99999999\n",
         {"99999999"}},
        {"at most five",
         "ERROR 00000001\nERROR 00000002\nERROR 00000003\nERROR 00000004\nERROR 00000005\nERROR 00000006\n"
         "ERROR 00000007",
         {"00000007", "00000006", "00000005", "00000004", "00000003"}},
        {"invalid bytes do not matter", "\xff\xfe ERROR 0A0A0A0A0A0A \xc3\n", {"0A0A0A0A0A0A"}},
    };
    for (const auto& item : cases) {
        TempDir dir;
        if (item.log) write_file(dir.path() / "errors.log", *item.log);
        EXPECT_EQ(app::recent_error_ids(dir.path() / "errors.log"), item.expected) << item.name;
    }
}

TEST(FeedbackErrorLog, LongLogIsReadFromTheEndAcrossBlocks) {
    // Records of varying length so that the read blocks split lines at many places.
    TempDir dir;
    std::string log;
    std::vector<std::string> ids;
    for (int i = 0; i < 6000; ++i) {
        char id[16];
        // Twelve hexadecimal digits and the terminator fit the 16 bytes. The step of 7919 makes
        // the identifiers distinct, and the largest, for i = 5999, is 315941537, which still fits
        // an int.
        std::snprintf(id, sizeof id, "%012X", 0x10000000 + i * 7919);
        ids.emplace_back(id);
        // The filler is 0 to 96 lower-case letters, which cannot pass for an identifier. The log
        // grows to roughly 540 kB.
        log += "[2026-01-01 10:00:00] ERROR " + ids.back() + "\n" +
               std::string(static_cast<std::size_t>(i % 97), 'x') + "\n";
    }
    write_file(dir.path() / "errors.log", log);
    // Passing the number of identifiers as the limit lifts the usual cap of five, so a record lost
    // or cut at a block border shows up as a difference.
    const auto found = app::recent_error_ids(dir.path() / "errors.log", ids.size());
    EXPECT_EQ(found, std::vector<std::string>(ids.rbegin(), ids.rend()));
}

TEST(FeedbackIds, ReportIdentifiersHaveTheirExactForm) {
    // One point in time serves both identifiers and the expected date, so a midnight during the
    // test cannot make them differ.
    const auto when = std::chrono::system_clock::now();
    const std::string bug = app::new_feedback_report_id("bug", when);
    const std::string feedback = app::new_feedback_report_id("feedback", when);
    EXPECT_TRUE(std::regex_match(bug, std::regex("HG-BUG-\\d{8}-[0-9A-F]{6}"))) << bug;
    EXPECT_TRUE(std::regex_match(feedback, std::regex("HG-FB-\\d{8}-[0-9A-F]{6}"))) << feedback;
    // "HG-BUG-" is 7 characters long, so the date starts at index 7. The expected value takes
    // year, month and day out of the local ISO form: 2026-12-15T... becomes 20261215.
    EXPECT_EQ(bug.substr(7, 8), util::local_iso_datetime(when).substr(0, 4) +
                                    util::local_iso_datetime(when).substr(5, 2) +
                                    util::local_iso_datetime(when).substr(8, 2));
    // The whole text has to match, in upper case, with eight digits and six hexadecimal ones.
    // Reports are stored under their identifier, so a form with a path in front, such as the last
    // one, must be refused.
    for (const auto& [text, valid] : std::vector<std::pair<std::string, bool>>{
             {"HG-BUG-20261215-3FA09C", true},
             {"HG-FB-20261215-000000", true},
             {"HG-bug-20261215-3FA09C", false},
             {"HG-BUG-20261215-3fa09c", false},
             {"HG-BUG-20261215-3FA09G", false},
             {"HG-BUG-2026121-3FA09C", false},
             {"HG-BUG-20261215-3FA09C0", false},
             {"HG-XX-20261215-3FA09C", false},
             {"../HG-FB-20261215-000000", false},
         }) {
        EXPECT_EQ(app::is_feedback_report_id(text), valid) << text;
    }
}

// Gives each test its own relay, server and signed-in browser. The relay starts out accepting
// reports with 201; a test that needs a failure replaces that reply or the address.
class FeedbackTest : public ::testing::Test {
  protected:
    FeedbackTest()
        : bundle_("HALVORN_CA_BUNDLE", authority().ca_file().string()),
          relay_(authority()),
          server_(options()),
          browser_(server_) {}

    // Runs while server_ is being initialised, so it may use relay_ but not server_ or browser_.
    // The blanks around the address are deliberate: delivery in these tests works only if the
    // program trims it.
    TestServerOptions options() {
        relay_.serve("/relay", {201, R"({"ok": true})"});
        TestServerOptions options;
        options.environment["HALVORN_FEEDBACK_RELAY_URL"] = " " + relay_.url("/relay") + " ";
        options.environment["HALVORN_SUPPORT_EMAIL"] = "help@example.org";
        return options;
    }

    // The Feedback page and its forms need a session; without one they answer with a redirect, as
    // the stranger in the retry test shows.
    void SetUp() override {
        server_.create_account("admin", "password123");
        browser_.sign_in("admin", "password123");
    }

    // What a form post led to: the redirect itself, which is not followed, and the flash messages
    // it left behind as [category, text] pairs.
    struct Outcome {
        int status = 0;
        std::string location;
        Json flashes;
    };
    // The flashes are fetched right after the post with the same browser, since they belong to its
    // session. Fetching them also clears them, which lets later posts in a loop expect exactly
    // one.
    Outcome post(std::string_view path, const Fields& fields) {
        auto reply = browser_.post_form(path, fields);
        return {reply.status, reply.header("Location").value_or(""),
                Json::parse(browser_.get("/test-flashes").body)};
    }
    // The report identifier quoted by the one flash of an outcome.
    static std::string quoted_id(const Outcome& outcome) {
        // The match refers to characters inside text, so text has to be a named string that
        // outlives it. The result is empty when there is not exactly one flash or when it quotes
        // no identifier, and callers check for that.
        std::smatch match;
        const std::string text = outcome.flashes.size() == 1 ? outcome.flashes[0][1].get<std::string>() : "";
        return std::regex_search(text, match, std::regex("HG-(BUG|FB)-\\d{8}-[0-9A-F]{6}")) ? match.str()
                                                                                            : "";
    }
    fs::path outbox() const { return server_.data_path("feedback/outbox"); }
    fs::path sent() const { return server_.data_path("feedback/sent"); }
    Json stored(const fs::path& folder, const std::string& id) {
        return Json::parse(read_file(folder / (id + ".json")));
    }
    // Gives null when the relay has received nothing, so a comparison fails normally instead of
    // calling back() on an empty list.
    Json last_relay_message() {
        const auto requests = relay_.requests();
        return requests.empty() ? Json() : Json::parse(requests.back().body);
    }
    // Writes the file whose keys take precedence over the environment, and takes effect without
    // restarting the server. An empty address switches delivery off instead of bringing back the
    // one from options().
    void set_relay(const std::string& address) {
        write_file(server_.data_path("feedback.json"), Json{{"relay_url", address}}.dump());
    }

    // The order of these members matters, as they are initialised from top to bottom: the
    // certificate bundle has to be in the environment before the server exists, options() needs a
    // finished relay_ to obtain its address, and the browser needs the server. Destruction runs
    // the other way round, so the relay outlives the server that may call it.
    ScopedEnv bundle_;
    FakeHttpsServer relay_;
    TestServer server_;
    TestBrowser browser_;
};

TEST_F(FeedbackTest, InvalidFormsAreRefusedBeforeAnythingIsStored) {
    struct Case {
        const char* name;
        Fields fields;
        std::string message;  // empty: accepted
    };
    // The longest message allowed; the case that adds one more character must fail.
    const std::string max_message(12000, 'm');
    std::string wide;
    // Each round adds one character of two bytes, so the text has 12000 characters but 24000
    // bytes. A limit counted in bytes would refuse it.
    for (int i = 0; i < 12000; ++i) wide += "\xc3\xa9";
    // Blank text counts as missing. The steps limit is 8000 characters and applies even here,
    // where no kind is given and the report is therefore feedback, which does not keep its steps.
    // For the contact it is enough that an @ stands somewhere inside, so a@b passes.
    const Case cases[] = {
        {"no subject", {{"subject", "   "}, {"message", "text"}}, "Please enter a subject."},
        {"no message", {{"subject", "Hi"}, {"message", " \n "}}, "Please describe your feedback or issue."},
        {"message too long",
         {{"subject", "Hi"}, {"message", max_message + "m"}},
         "The report is too long. Please shorten it and try again."},
        {"long steps refuse feedback too",
         {{"subject", "Hi"}, {"message", "x"}, {"steps", std::string(8001, 's')}},
         "The report is too long. Please shorten it and try again."},
        // Characters, not bytes: 12000 two-byte characters fit.
        {"message of exactly the limit", {{"subject", "Hi"}, {"message", max_message}}, ""},
        {"wide characters", {{"subject", "Hi"}, {"message", wide}}, ""},
        {"contact without @",
         {{"subject", "Hi"}, {"message", "x"}, {"contact_email", "nobody"}},
         "Please enter a valid contact email or leave it blank."},
        {"contact starting with @",
         {{"subject", "Hi"}, {"message", "x"}, {"contact_email", "@example.org"}},
         "Please enter a valid contact email or leave it blank."},
        {"contact ending with @",
         {{"subject", "Hi"}, {"message", "x"}, {"contact_email", "me@"}},
         "Please enter a valid contact email or leave it blank."},
        {"contact with @ inside", {{"subject", "Hi"}, {"message", "x"}, {"contact_email", "a@b"}}, ""},
    };
    // With a failing relay an accepted report stays in the outbox, where it can be counted. Had
    // the relay accepted it, the file would have moved on and the count would not have grown.
    relay_.serve("/relay", {500, ""});
    for (const auto& item : cases) {
        // Accepted reports pile up from case to case, so each case compares with the state just
        // before it instead of with an empty folder.
        const auto before = files_in(outbox());
        const Outcome outcome = post("/feedback/submit", item.fields);
        EXPECT_EQ(outcome.status, 302) << item.name;
        EXPECT_EQ(outcome.location, "/feedback") << item.name;
        ASSERT_EQ(outcome.flashes.size(), 1u) << item.name;
        if (item.message.empty()) {
            // Accepted but not delivered is reported as a warning, not as an error.
            EXPECT_EQ(outcome.flashes[0][0], "warning") << item.name;
            EXPECT_EQ(files_in(outbox()).size(), before.size() + 1) << item.name;
        } else {
            EXPECT_EQ(outcome.flashes[0], Json::array({"error", item.message})) << item.name;
            // The names are compared, not just their number, so a refused form can neither add nor
            // replace a file.
            EXPECT_EQ(files_in(outbox()), before) << item.name;
        }
    }
    EXPECT_TRUE(files_in(sent()).empty());
}

TEST_F(FeedbackTest, FeedbackIsStoredWithTheBugFieldsEmptyAndStaysPendingWithoutARelay) {
    set_relay("");
    // An unknown kind is treated as feedback. The subject is trimmed first and then cut, so the
    // 170 letters between the blanks become exactly 160.
    const Outcome outcome = post("/feedback/submit", {{"kind", " Something Else "},
                                                      {"subject", "  " + std::string(170, 's') + "  "},
                                                      {"message", "  Lovely tool.  "},
                                                      {"contact_email", " me@example.org "},
                                                      {"severity", "high"},
                                                      {"steps", "1. open"},
                                                      {"expected", "it works"},
                                                      {"error_id", "abc123def456"}});
    const std::string id = quoted_id(outcome);
    ASSERT_TRUE(id.starts_with("HG-FB-")) << outcome.flashes.dump();
    EXPECT_EQ(outcome.flashes[0],
              Json::array({"warning", "Report " + id +
                                          " was saved locally as Pending. Feedback delivery is "
                                          "not configured yet."}));
    // The relay is still running and would have accepted the report; the empty address alone keeps
    // the program from contacting it.
    EXPECT_TRUE(relay_.requests().empty());
    const Json report = stored(outbox(), id);
    std::vector<std::string> keys;
    for (const auto& [key, value] : report.items()) keys.push_back(key);
    // The comparison includes the order of the keys, so moving a field in the stored record fails
    // here as well as adding or removing one.
    EXPECT_EQ(keys, (std::vector<std::string>{"report_id", "kind", "subject", "message", "contact_email",
                                              "created_at", "severity", "steps", "expected", "error_id",
                                              "diagnostics"}));
    EXPECT_EQ(report["report_id"], id);
    EXPECT_EQ(report["kind"], "feedback");
    EXPECT_EQ(report["subject"], std::string(160, 's'));
    EXPECT_EQ(report["message"], "Lovely tool.");
    EXPECT_EQ(report["contact_email"], "me@example.org");
    EXPECT_TRUE(std::regex_match(report["created_at"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2})")));
    // The form did send these four. They belong to bug reports and are stored as empty strings for
    // feedback, so the record has the same keys for both kinds.
    for (const char* key : {"severity", "steps", "expected", "error_id"}) EXPECT_EQ(report[key], "") << key;
    // The form did not ask for diagnostics; the key is then present with null rather than left
    // out.
    EXPECT_TRUE(report["diagnostics"].is_null());
    // The file is written with an indent of two spaces and the identifier first, so it stays
    // readable in an editor.
    EXPECT_TRUE(read_file(outbox() / (id + ".json")).starts_with("{\n  \"report_id\": "));
}

TEST_F(FeedbackTest, BugReportIsDeliveredInTheRelaysFormAndMovedToSent) {
    // Both the address and the key contain the word "secret", so one search of the request body
    // further down covers the two of them.
    write_file(server_.data_path("jellyfin.json"),
               Json{{"server_url", "http://jellyfin.secret.lan:8096"}, {"api_key", "secret-api-key"}}.dump());
    write_file(server_.data_path("errors.log"), "[2026-01-01 10:00:00] ERROR 0123456789AB\nGET /epg\n");
    // The values are sloppy on purpose: kind and severity are compared without regard to case,
    // blanks are trimmed, and the error identifier is raised to upper case to look like those in
    // the log.
    const Outcome outcome = post("/feedback/submit", {{"kind", "BUG"},
                                                      {"subject", " Guide is empty "},
                                                      {"message", "Nothing shows für heute."},
                                                      {"severity", " Critical "},
                                                      {"steps", "Open the guide"},
                                                      {"expected", "Programmes"},
                                                      {"error_id", " 0123456789ab "},
                                                      {"include_diagnostics", "1"}});
    const std::string id = quoted_id(outcome);
    ASSERT_TRUE(id.starts_with("HG-BUG-")) << outcome.flashes.dump();
    EXPECT_EQ(outcome.flashes[0], Json::array({"success", "Report " + id + " sent. Thank you."}));
    // A delivered report is moved, not copied: it must be gone from the outbox and be the one file
    // in the sent folder.
    EXPECT_EQ(files_in(outbox()), std::vector<std::string>{});
    EXPECT_EQ(files_in(sent()), std::vector<std::string>{id + ".json"});

    const Json report = stored(sent(), id);
    EXPECT_EQ(report["severity"], "critical");
    EXPECT_EQ(report["error_id"], "0123456789AB");
    const Json& diagnostics = report["diagnostics"];
    std::vector<std::string> keys;
    for (const auto& [key, value] : diagnostics.items()) keys.push_back(key);
    // The exact list of keys limits what diagnostics may reveal. A field added to them fails here,
    // which is the moment to ask whether it may leave the user's machine.
    EXPECT_EQ(keys, (std::vector<std::string>{"halvorn_guide_version", "platform", "runtime_version",
                                              "packaged_build", "jellyfin_configured", "recent_error_ids"}));
    EXPECT_EQ(diagnostics["halvorn_guide_version"], server_.core().app_version);
    EXPECT_EQ(diagnostics["platform"], "linux");
    EXPECT_FALSE(diagnostics["packaged_build"].get<bool>());
    // Only the fact that Jellyfin is set up is reported, as a yes or no, and not the settings
    // written above.
    EXPECT_TRUE(diagnostics["jellyfin_configured"].get<bool>());
    EXPECT_EQ(diagnostics["recent_error_ids"], Json::array({"0123456789AB"}));

    const auto requests = relay_.requests();
    // One submission makes one request; the assertion also protects the indexing below.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].header("Accept"), "application/json");
    EXPECT_EQ(requests[0].header("User-Agent"), "Halvorn-Guide/" + server_.core().app_version);
    // Non-ASCII travels as itself, and neither the Jellyfin address nor its key ever leaves.
    EXPECT_NE(requests[0].body.find("für heute"), std::string::npos);
    EXPECT_EQ(requests[0].body.find("secret"), std::string::npos);
    const Json message = Json::parse(requests[0].body);
    // The list is used again for the relay's message, whose fields differ from those of the stored
    // record.
    keys.clear();
    for (const auto& [key, value] : message.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"app_slug", "app_name", "app_version", "report_type", "title",
                                              "description", "platform", "os_version", "device_model",
                                              "build_number", "user_contact"}));
    EXPECT_EQ(message["app_slug"], "halvorn-guide");
    EXPECT_EQ(message["app_name"], "Halvorn Guide");
    EXPECT_EQ(message["report_type"], "bug");
    EXPECT_EQ(message["title"], "Guide is empty");
    EXPECT_EQ(message["platform"], "linux");
    EXPECT_FALSE(message["os_version"].get<std::string>().empty());
    // Fields without a value travel as null instead of being left out, the contact included when
    // the user gave none.
    EXPECT_TRUE(message["device_model"].is_null());
    EXPECT_TRUE(message["build_number"].is_null());
    EXPECT_TRUE(message["user_contact"].is_null());
    // The relay's message has no fields of its own for severity, error identifier, steps, expected
    // behaviour or diagnostics, so they are folded into the description in this fixed order. The
    // last argument of dump keeps non-ASCII characters unescaped, as the program has to do too.
    EXPECT_EQ(message["description"],
              "Nothing shows für heute.\n\nHalvorn Guide Report ID: " + id +
                  "\nSeverity: critical\nError ID: 0123456789AB\n\n"
                  "Steps to reproduce:\nOpen the guide\n\nExpected behavior:\nProgrammes\n\n"
                  "Diagnostics:\n" +
                  diagnostics.dump(2, ' ', false));
}

TEST_F(FeedbackTest, DescriptionLeavesOutEmptyParts) {
    // A bug with severity normal always carries the metadata; no diagnostics means no such part.
    const Outcome bug = post("/feedback/submit", {{"kind", "bug"}, {"subject", "S"}, {"message", "M"}});
    // The form gave no severity, so "normal" is filled in. The absent error identifier, steps and
    // expected behaviour leave no empty headings behind.
    const std::string id = quoted_id(bug);
    EXPECT_EQ(last_relay_message()["description"],
              "M\n\nHalvorn Guide Report ID: " + id + "\nSeverity: normal");
    const Outcome feedback =
        post("/feedback/submit",
             {{"subject", "S"}, {"message", "M"}, {"contact_email", "a@b"}, {"severity", "low"}});
    // The severity "low" was sent but does not appear, because feedback carries just the report
    // identifier below its message.
    EXPECT_EQ(last_relay_message()["description"], "M\n\nHalvorn Guide Report ID: " + quoted_id(feedback));
    EXPECT_EQ(last_relay_message()["report_type"], "general_feedback");
    EXPECT_EQ(last_relay_message()["user_contact"], "a@b");
}

TEST_F(FeedbackTest, DeliveryFailuresKeepTheReportPendingWithTheReason) {
    // This server would answer 201, so a request sent over plain HTTP would show up both in its
    // list and as a successful delivery.
    FakeHttpServer plain;
    plain.serve("/relay", {201, "{}"});
    struct Case {
        const char* name;
        std::string relay;
        FakeReply reply;
        std::string reason;
    };
    // The relay's own error text is added to the reason, trimmed, when the body is JSON and the
    // text is not empty; otherwise the bare status has to do, as with 422. A redirect counts as a
    // failure and is not followed, so the report does not go to an address nobody configured. The
    // last three cases fail on the address before a request is made.
    const Case cases[] = {
        {"JSON error text",
         relay_.url("/relay"),
         {400, R"({"error": " Title is required "})"},
         "Feedback service returned HTTP 400: Title is required"},
        {"error body not JSON",
         relay_.url("/relay"),
         {400, "<html>bad</html>"},
         "Feedback service returned HTTP 400."},
        {"empty error text",
         relay_.url("/relay"),
         {422, R"({"error": ""})"},
         "Feedback service returned HTTP 422."},
        {"server error",
         relay_.url("/relay"),
         {503, R"({"message": "down"})"},
         "Feedback service returned HTTP 503."},
        {"redirect",
         relay_.url("/relay"),
         {307, "", {{"Location", "https://elsewhere.example/"}}},
         "Feedback service returned HTTP 307."},
        {"plain http is never contacted",
         plain.url("/relay"),
         {201, "{}"},
         "Feedback service URL must use a complete HTTPS URL."},
        {"no host", "https:///relay", {201, "{}"}, "Feedback service URL must use a complete HTTPS URL."},
        {"empty in the file", "", {201, "{}"}, "Feedback delivery is not configured yet."},
    };
    for (const auto& item : cases) {
        // Address and reply are both set anew for each case, so none depends on what the one
        // before left behind.
        set_relay(item.relay);
        relay_.serve("/relay", item.reply);
        const Outcome outcome = post("/feedback/submit", {{"subject", "S"}, {"message", "M"}});
        const std::string id = quoted_id(outcome);
        ASSERT_FALSE(id.empty()) << item.name << outcome.flashes.dump();
        EXPECT_EQ(outcome.flashes[0],
                  Json::array({"warning", "Report " + id + " was saved locally as Pending. " + item.reason}))
            << item.name;
        // Whatever the reason, the report must survive in the outbox, as that file is what a later
        // retry sends.
        EXPECT_TRUE(fs::exists(outbox() / (id + ".json"))) << item.name;
    }
    EXPECT_TRUE(plain.requests().empty());
    EXPECT_TRUE(files_in(sent()).empty());

    // A relay that hangs past the time-out, and one where nothing listens (called directly with a
    // short time-out).
    relay_.serve("/slow", {200, "{}", {}, std::chrono::milliseconds(3000)});
    set_relay(relay_.url("/slow"));
    // Reuses a report left pending by the loop above; stem() removes ".json" and leaves the
    // identifier.
    const Json report = stored(outbox(), fs::path(files_in(outbox()).front()).stem().string());
    auto [delivered, reason] =
        app::deliver_feedback_report(server_.core(), report, std::chrono::milliseconds(500));
    EXPECT_FALSE(delivered);
    EXPECT_TRUE(reason.starts_with("Unable to reach the feedback service: ")) << reason;
    // The text must go on after the colon, so the user learns what went wrong and not just that
    // something did.
    EXPECT_GT(reason.size(), std::string("Unable to reach the feedback service: ").size());
    int closed_port = 0;
    {
        // Leaving the block closes this server, so its port is one where nothing listens any more.
        FakeHttpsServer gone(authority());
        closed_port = gone.port();
    }
    set_relay("https://127.0.0.1:" + std::to_string(closed_port) + "/relay");
    std::tie(delivered, reason) = app::deliver_feedback_report(server_.core(), report);
    EXPECT_FALSE(delivered);
    EXPECT_TRUE(reason.starts_with("Unable to reach the feedback service: ")) << reason;
}

TEST_F(FeedbackTest, RetryDeliversPendingReportsOnly) {
    // The first delivery has to fail, otherwise the outbox would hold nothing to retry.
    relay_.serve("/relay", {502, ""});
    const std::string id = quoted_id(post("/feedback/submit", {{"subject", "S"}, {"message", "M"}}));
    ASSERT_FALSE(id.empty());

    // Takes the identifier as plain text and puts it into the path, so the malformed ones below
    // reach the same route as the good one.
    auto retry = [&](const std::string& report_id) { return post("/feedback/retry/" + report_id, {}); };
    Outcome outcome = retry(id);
    EXPECT_EQ(outcome.location, "/feedback");
    EXPECT_EQ(outcome.flashes, Json::array({Json::array({"warning", "Report " + id +
                                                                        " is still pending. Feedback service "
                                                                        "returned HTTP 502."})}));
    relay_.serve("/relay", {200, "{}"});
    outcome = retry(id);
    EXPECT_EQ(outcome.flashes, Json::array({Json::array({"success", "Report " + id + " sent."})}));
    EXPECT_EQ(files_in(sent()), std::vector<std::string>{id + ".json"});
    // The submission and the two retries make three requests. The count is checked again after the
    // refused retries.
    EXPECT_EQ(relay_.requests().size(), 3u);
    // The relay got the same report again: the stored record is the source.
    EXPECT_EQ(last_relay_message()["description"], "M\n\nHalvorn Guide Report ID: " + id);

    struct Case {
        std::string report_id;
        std::string message;
    };
    // Both names are valid identifiers, so these files get past the check of the form. One is not
    // JSON and the other is JSON but not an object; neither may be sent.
    write_file(outbox() / "HG-FB-20260101-ABCDEF.json", "{not json");
    write_file(outbox() / "HG-FB-20260102-ABCDEF.json", "[1, 2]");
    // The messages tell three obstacles apart: an identifier of the wrong form, one with no file
    // in the outbox, and a file that cannot be used. The first case has the right form and a
    // stored report, but in the sent folder, so a delivered report cannot be sent twice.
    const Case cases[] = {
        {id, "Pending report was not found."},  // only in sent/ now
        {util::to_lower_ascii(id), "Invalid report ID."},
        {"HG-FB-20260101-ABCDEG", "Invalid report ID."},
        {"HG-FB-20260101-ABCDEF", "Pending report could not be read."},
        {"HG-FB-20260102-ABCDEF", "Pending report could not be read."},
        {"HG-BUG-20260101-000000", "Pending report was not found."},
    };
    for (const auto& item : cases) {
        outcome = retry(item.report_id);
        EXPECT_EQ(outcome.location, "/feedback") << item.report_id;
        EXPECT_EQ(outcome.flashes, Json::array({Json::array({"error", item.message})})) << item.report_id;
    }
    // Still three: not one of the refused retries reached the relay.
    EXPECT_EQ(relay_.requests().size(), 3u);

    // A browser without a session is redirected for the form post as well as for the page.
    TestBrowser stranger(server_);
    EXPECT_EQ(stranger.post_form("/feedback/retry/" + id, {}).status, 302);
    EXPECT_EQ(stranger.get("/feedback").status, 302);
}

TEST_F(FeedbackTest, ListingIsNewestFirstWithDefaultsAndSkipsBrokenFiles) {
    // The files are written straight into the folders with fixed dates, out of order and spread
    // over both, so the order of the rows can come neither from the file order nor from the
    // folder.
    write_file(outbox() / "HG-FB-20260103-000001.json",
               R"({"report_id": "HG-FB-20260103-000001", "kind": "feedback", "subject": "Third",
                   "created_at": "2026-01-03T09:00:00"})");
    // A record with nothing but a date. The identifier then comes from the file name, while kind
    // falls back to "feedback" although the name says BUG, and the subject is empty.
    write_file(outbox() / "HG-BUG-20260101-000002.json", R"({"created_at": "2026-01-01T09:00:00"})");
    write_file(sent() / "HG-BUG-20260102-000003.json",
               R"({"report_id": "HG-BUG-20260102-000003", "kind": "bug", "subject": "Second",
                   "created_at": "2026-01-02T09:00:00"})");
    // One file is not JSON and the next is JSON but a mere string. Both are skipped without
    // spoiling the rest of the list.
    write_file(sent() / "HG-FB-20260104-000004.json", "broken");
    write_file(sent() / "HG-FB-20260105-000005.json", "\"text\"");
    // Readable, but not named after a report identifier. With its date in 2030 it would head the
    // list if it were taken.
    write_file(sent() / "notes.json", R"({"created_at": "2030-01-01T00:00:00"})");

    // The limit is far above the number of files, so what is missing from the result was skipped
    // and not cut off.
    const auto rows = app::list_feedback_reports(server_.core(), 1000);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].report_id, "HG-FB-20260103-000001");
    // The status follows from the folder the file lies in: the records hold no such field.
    EXPECT_EQ(rows[0].status, "Pending");
    EXPECT_EQ(rows[1].report_id, "HG-BUG-20260102-000003");
    EXPECT_EQ(rows[1].kind, "bug");
    EXPECT_EQ(rows[1].status, "Sent");
    EXPECT_EQ(rows[2].report_id, "HG-BUG-20260101-000002");
    EXPECT_EQ(rows[2].kind, "feedback");
    EXPECT_EQ(rows[2].subject, "");
    // The limit applies to both folders together, not to each of them: one folder holds two usable
    // reports and the other one.
    EXPECT_EQ(app::list_feedback_reports(server_.core(), 2).size(), 2u);

    // The page lists them with a retry for the pending ones only.
    const auto page = browser_.get("/feedback");
    ASSERT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<title>Halvorn Guide — Feedback</title>"), std::string::npos);
    EXPECT_LT(page.body.find("HG-FB-20260103-000001"), page.body.find("HG-BUG-20260102-000003"));
    EXPECT_NE(page.body.find("action=\"/feedback/retry/HG-FB-20260103-000001\""), std::string::npos);
    EXPECT_NE(page.body.find("action=\"/feedback/retry/HG-BUG-20260101-000002\""), std::string::npos);
    // The sent report is on the page, as the order check above needs it, but without a form to
    // send it again.
    EXPECT_EQ(page.body.find("action=\"/feedback/retry/HG-BUG-20260102-000003\""), std::string::npos);
    EXPECT_NE(page.body.find("help@example.org"), std::string::npos);
}

TEST_F(FeedbackTest, PageShowsTheDiagnosticsThatWouldBeAttached) {
    // An address without a key does not count as configured, which is why the page has to show
    // false further down.
    write_file(server_.data_path("jellyfin.json"),
               Json{{"server_url", "http://tv.lan:8096"}, {"api_key", ""}}.dump());
    write_file(server_.data_path("errors.log"), "[2026-01-01 10:00:00] ERROR FEEDC0FFEE12\n");
    const auto page = browser_.get("/feedback");
    ASSERT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("action=\"/feedback/submit\""), std::string::npos);
    EXPECT_NE(page.body.find("FEEDC0FFEE12"), std::string::npos);
    // The diagnostics are JSON inside an HTML page, so their quotation marks appear as entities; a
    // search for plain quotes would not find them.
    EXPECT_NE(page.body.find("&quot;jellyfin_configured&quot;: false"), std::string::npos);
    // The page must not reveal the address either, since it shows what would be attached.
    EXPECT_EQ(page.body.find("tv.lan"), std::string::npos);
    // The notice is missing while a relay is set and has to appear once the address is emptied,
    // without a restart.
    EXPECT_EQ(page.body.find("id=\"feedback-delivery-off\""), std::string::npos);
    EXPECT_NE(page.body.find("class=\"active\">Feedback</a>"), std::string::npos);
    set_relay("");
    EXPECT_NE(browser_.get("/feedback").body.find("id=\"feedback-delivery-off\""), std::string::npos);
}

// The file is applied key by key: one that is present replaces its variable even when its value is
// null or empty, and one that is absent leaves the variable in force. A file that is not a JSON
// object is ignored as a whole.
TEST(FeedbackConfig, FileKeysReplaceTheEnvironment) {
    struct Case {
        const char* name;
        // No value means that feedback.json is not written, which is different from a file with
        // empty keys.
        std::optional<std::string> file;
        std::string relay;
        std::string email;
    };
    const Case cases[] = {
        {"no file", std::nullopt, "https://env.example/relay", "env@example.org"},
        {"both keys, trimmed",
         R"({"relay_url": " https://file.example/r ", "support_email": " f@example.org "})",
         "https://file.example/r", "f@example.org"},
        {"null and empty switch off", R"({"relay_url": null, "support_email": ""})", "", ""},
        {"one key", R"({"support_email": "only@example.org"})", "https://env.example/relay",
         "only@example.org"},
        {"not an object", R"(["https://x"])", "https://env.example/relay", "env@example.org"},
        {"not JSON", "{", "https://env.example/relay", "env@example.org"},
    };
    for (const auto& item : cases) {
        TestServerOptions options;
        options.environment["HALVORN_FEEDBACK_RELAY_URL"] = " https://env.example/relay ";
        options.environment["HALVORN_SUPPORT_EMAIL"] = "env@example.org";
        // The file is written by the seeding hook, so it goes into the data directory the server
        // is given. The reference to item is good for as long as the hook is needed, because the
        // server lives within the same round of the loop.
        options.seed_data_dir = [&item](const fs::path& dir) {
            if (item.file) write_file(dir / "feedback.json", *item.file);
        };
        TestServer server(options);
        const auto config = app::load_feedback_config(server.core());
        EXPECT_EQ(config.relay_url, item.relay) << item.name;
        EXPECT_EQ(config.support_email, item.email) << item.name;
    }
    // Nothing set anywhere: no relay and no support address.
    TestServer bare;
    // Without settings both values are empty strings, the same result as switching them off in the
    // file.
    EXPECT_EQ(app::load_feedback_config(bare.core()).relay_url, "");
    EXPECT_EQ(app::load_feedback_config(bare.core()).support_email, "");
}

}  // namespace
}  // namespace halvorn::testing
