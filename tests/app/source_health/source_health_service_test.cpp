// Probes through real loopback sockets (a host that honours ranges, one that ignores them, redirects
// to another port, errors after a redirect, a refused port, a silent peer, a reply that is not HTTP),
// the counts, and the health file.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

#include "fake_http_server.hpp"
#include "fake_stream_host.hpp"
#include "source_health/source_health_service.hpp"
#include "test_common.hpp"

namespace halvorn::testing {
namespace {

using source_health::ProbeError;
using source_health::ProbeResult;
using source_health::SourceHealthService;
using util::Json;

// A loopback port that nothing listens on (bound once, then released).
int closed_port() {
    // The address is zeroed, so the port is 0 and the system picks a free one at bind. getsockname
    // then reads which it was, in network byte order. After the close, a connection to that port
    // is refused as long as nobody else takes it.
    int descriptor = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(descriptor);
    return ntohs(address.sin_port);
}

// Fixture with one service and three loopback hosts. The hosts listen on different ports, so a
// redirect from one to another changes the address that a probe reports as final.
class ProbeTest : public ::testing::Test {
  protected:
    // Two seconds is the lowest time-out the service accepts. It keeps the silent case short while
    // leaving a local host time to answer.
    ProbeTest() : service(dir.path(), 2) {
        streams.serve_stream("/live.ts", 1 << 20, true);
        // 64 MiB, sent whole because this host ignores the range. The size makes it visible
        // whether the probe stops reading early.
        streams.serve_stream("/ignores-range.ts", 64 << 20, false);
        streams.serve_raw("/not-http", "SSH-2.0-OpenSSH_9.2\r\nProtocol mismatch.\r\n");
        origin.serve("/moved", FakeReply{302, "", {{"Location", streams.url("/live.ts")}}});
        origin.serve("/gone", FakeReply{404, "Not Found", {}});
        origin.serve("/hop", FakeReply{302, "", {{"Location", other.url("/forbidden")}}});
        // The reply comes after 15 seconds, far beyond the 2 second time-out, so the probe ends
        // without a status.
        origin.serve("/silent", FakeReply{200, "late", {}, std::chrono::milliseconds(15000)});
        other.serve("/forbidden", FakeReply{403, "Forbidden", {}});
    }

    TempDir dir;
    SourceHealthService service;
    FakeStreamHost streams;
    FakeHttpServer origin;
    FakeHttpServer other;
};

TEST_F(ProbeTest, ClassifiesEachAnswerIntoItsState) {
    const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port()) + "/live.ts";
    struct Case {
        std::string url;
        std::string state;
        std::string final_url;
        // Empty when no HTTP answer arrived at all, as with the refused port and the silent host.
        // The final address is empty in these cases too.
        std::optional<int> status;
        std::string message;  // empty: any non-empty reason text
    };
    // The state depends on the last answer as well as on the redirect: /moved ends in 206 and is
    // "redirected", while /hop ends in 403 and is "unreachable" although it was redirected too.
    const std::vector<Case> cases = {
        {streams.url("/live.ts"), "healthy", streams.url("/live.ts"), 206, "Source responded successfully."},
        {streams.url("/ignores-range.ts"), "healthy", streams.url("/ignores-range.ts"), 200,
         "Source responded successfully."},
        {origin.url("/moved"), "redirected", streams.url("/live.ts"), 206, "Source redirected to a new URL."},
        {origin.url("/gone"), "unreachable", origin.url("/gone"), 404, "HTTP 404"},
        {origin.url("/hop"), "unreachable", other.url("/forbidden"), 403, "HTTP 403"},
        {refused, "unreachable", "", std::nullopt, ""},
        {origin.url("/silent"), "unreachable", "", std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        // The blanks and the line break check that the address is trimmed. The result must carry
        // the bare address.
        const ProbeResult result = service.probe("  " + c.url + "\n");
        EXPECT_EQ(result.state, c.state);
        EXPECT_EQ(result.url, c.url);
        EXPECT_EQ(result.final_url, c.final_url);
        EXPECT_EQ(result.status_code, c.status);
        if (c.message.empty()) {
            EXPECT_FALSE(result.message.empty());
        } else {
            EXPECT_EQ(result.message, c.message);
        }
        EXPECT_GT(result.checked_at, 1700000000);
    }
}

TEST_F(ProbeTest, SendsOneRangedRequestWithItsHeadersAndStopsReadingEarly) {
    ASSERT_EQ(service.probe(streams.url("/live.ts")).state, "healthy");
    ASSERT_EQ(service.probe(streams.url("/ignores-range.ts")).state, "healthy");
    const auto requests = streams.requests();
    // Two probes give two requests, so a probe sends no separate request ahead of the ranged GET.
    ASSERT_EQ(requests.size(), 2u);
    for (const RecordedRequest& request : requests) {
        EXPECT_EQ(request.method, "GET");
        // The range is inclusive, so 0-2047 asks for the first 2048 bytes.
        EXPECT_EQ(request.header("Range"), "bytes=0-2047");
        EXPECT_EQ(request.header("User-Agent"), "Halvorn-Guide/1.0-source-health");
        EXPECT_EQ(request.header("Accept"),
                  "application/vnd.apple.mpegurl,application/x-mpegURL,application/xml,text/xml,*/*");
    }
    // The 64 MiB body of the host that ignores the range was not read to its end.
    EXPECT_TRUE(streams.wait_for_cut_short(1, 10));
}

TEST_F(ProbeTest, UpperCaseSchemeIsProbed) {
    std::string url = streams.url("/live.ts");
    // Replaces the four letters of "http". Schemes are case-insensitive, so the address must be
    // probed and not be called unsupported.
    url.replace(0, 4, "HTTP");
    const ProbeResult result = service.probe(url);
    EXPECT_EQ(result.state, "healthy");
    EXPECT_EQ(result.status_code, 206);
    EXPECT_EQ(streams.requests().size(), 1u);
}

TEST_F(ProbeTest, AddressesThatAreNotHttpAreUnsupportedWithoutARequest) {
    // Covers other schemes, empty and blank text, and local paths. The Windows path has a colon
    // after its first letter and must not pass for a web address.
    for (const std::string url : {"rtmp://127.0.0.1/live", "udp://@239.0.0.1:1234", "", "   ",
                                  "/var/lib/guides/local.xml", "C:\\guides\\local.xml", "ftp://host/x.xml"}) {
        SCOPED_TRACE(url);
        const ProbeResult result = service.probe(url);
        EXPECT_EQ(result.state, "unsupported");
        EXPECT_EQ(result.final_url, "");
        EXPECT_EQ(result.status_code, std::nullopt);
        EXPECT_EQ(result.message, "Health checks currently support HTTP/HTTPS sources.");
    }
}

TEST_F(ProbeTest, ReplyThatIsNotHttpAndUnusableAddressPropagate) {
    // Such a failure is thrown and not reported as "unreachable". That is why a whole run ends
    // with status 500 and stores nothing when one source answers like this.
    EXPECT_THROW(service.probe(streams.url("/not-http")), ProbeError);
    // The scheme is accepted but there is no host to connect to, so this is an error and not an
    // "unsupported" result.
    EXPECT_THROW(service.probe("http://"), ProbeError);
}

TEST_F(ProbeTest, ResultKeysComeInTheirStoredOrder) {
    const Json stored = service.probe(origin.url("/gone")).to_json();
    std::vector<std::string> keys;
    for (const auto& item : stored.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"state", "url", "final_url", "status_code", "message",
                                              "checked_at"}));
    // Without an HTTP answer the key stays in the object with a null value, so readers find the
    // same keys in both cases.
    EXPECT_TRUE(service.probe("rtmp://x").to_json()["status_code"].is_null());
}

TEST(SourceHealthServiceTest, TimeOutIsClampedAndZeroMeansTheDefault) {
    TempDir dir;
    // Zero and no value give the default of 8. Other values are held between 2 and 30: 1 and -5
    // become 2, 31 becomes 30. Zero is therefore not raised to 2 like its neighbours.
    const std::vector<std::pair<std::optional<int>, int>> cases = {
        {std::nullopt, 8}, {0, 8}, {1, 2}, {-5, 2}, {2, 2}, {12, 12}, {30, 30}, {31, 30}};
    for (const auto& [given, expected] : cases) {
        EXPECT_EQ(SourceHealthService(dir.path(), given).timeout_seconds(), expected) << given.value_or(-99);
    }
}

TEST(SourceHealthServiceTest, SummaryCountsEveryStateAndKeepsOthersInOrder) {
    const Json empty = SourceHealthService::summary({});
    EXPECT_EQ(empty.dump(), R"({"healthy":0,"redirected":0,"unreachable":0,"unsupported":0,"count":0})");

    // An empty state and a missing one both count as "unsupported", which makes 2. Unknown states
    // follow the four fixed ones in order of first appearance, "weird" before "odd". The total is
    // 2 + 2 + 2 + 1 = 7.
    const std::vector<Json> rows = {{{"state", "healthy"}}, {{"state", "weird"}},   {{"state", ""}},
                                    {{"url", "x"}},         {{"state", "healthy"}}, {{"state", "odd"}},
                                    {{"state", "weird"}}};
    EXPECT_EQ(SourceHealthService::summary(rows).dump(),
              R"({"healthy":2,"redirected":0,"unreachable":0,"unsupported":2,"weird":2,"odd":1,"count":7})");
}

TEST(SourceHealthServiceTest, LoadTreatsEveryDamagedFileAsEmpty) {
    TempDir dir;
    SourceHealthService service(dir.path());
    // No file exists yet, which gives the same empty object as the damaged texts below.
    EXPECT_EQ(service.load(), nlohmann::json::object());
    // Covers an empty file, broken JSON, and valid JSON whose top level is not an object. None of
    // them may make loading throw.
    for (const char* text : {"", "{not json", "[1, 2]", "\"text\"", "null"}) {
        write_file(dir.path() / "source-health.json", text);
        EXPECT_EQ(service.load(), nlohmann::json::object()) << text;
        EXPECT_EQ(service.load_ordered(), Json::object()) << text;
    }
}

TEST(SourceHealthServiceTest, SaveWritesTheObjectWithUpdatedAtAndLoadReadsItBack) {
    TempDir dir;
    // The directory does not exist yet, so saving has to create it.
    SourceHealthService service(dir.path() / "not-yet");
    const Json health = {{"checked_at", 1700000000}, {"channels", Json::array()}, {"guides", Json::array()}};
    const Json written = service.save(health);
    EXPECT_EQ(written["checked_at"], 1700000000);
    ASSERT_TRUE(written.contains("updated_at"));
    EXPECT_GE(written["updated_at"].get<long long>(), 1700000000);
    // The given keys keep their order and updated_at is appended at the end, which the ordered
    // JSON type makes possible.
    EXPECT_EQ(written.items().begin().key(), "checked_at");
    EXPECT_EQ(std::prev(written.end()).key(), "updated_at");

    const std::string text = read_file(dir.path() / "not-yet" / "source-health.json");
    EXPECT_NE(text.find("\n  \"checked_at\": 1700000000"), std::string::npos) << text;
    // No temporary file may remain beside the result once the save has returned.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "not-yet" / "source-health.json.tmp"));
    EXPECT_EQ(service.load_ordered(), written);
    EXPECT_EQ(service.load()["updated_at"].get<long long>(), written["updated_at"].get<long long>());
}

}  // namespace
}  // namespace halvorn::testing
