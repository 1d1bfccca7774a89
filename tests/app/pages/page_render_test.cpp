// The shared template rendered from only the context keys it reads gives the same pages as a
// render from the whole context, and pages without the guide rows never convert them.

#include <gtest/gtest.h>

#include <kainjow/mustache.hpp>

#include "app/guide/automation_state.hpp"
#include "app/pages/pages.hpp"
#include "test_server.hpp"
#include "util/fs.hpp"

namespace halvorn::testing {
namespace {

namespace mustache = kainjow::mustache;

// The whole view as mustache data, as every render converted it before.
mustache::data whole(const util::Json& value) {
    // Converts recursively, one case for each kind of JSON value, so nested lists and objects come
    // through complete. What matters is which values a template section treats as true:
    // mustache::data(false) and an empty list skip a section, while a string counts as true
    // whatever it holds.
    switch (value.type()) {
        case util::Json::value_t::object: {
            mustache::data object{mustache::data::type::object};
            for (const auto& [key, item] : value.items()) object.set(key, whole(item));
            return object;
        }
        case util::Json::value_t::array: {
            mustache::data list{mustache::data::type::list};
            for (const auto& item : value) list.push_back(whole(item));
            return list;
        }
        case util::Json::value_t::string: {
            const auto& text = value.get_ref<const std::string&>();
            // An empty string becomes false because kainjow would enter a section for an empty
            // string value. As a plain variable both print nothing.
            return text.empty() ? mustache::data(false) : mustache::data(text);
        }
        case util::Json::value_t::boolean:
            return mustache::data(value.get<bool>());
        // Null is treated like false: a section on it is skipped and a variable prints nothing.
        case util::Json::value_t::null:
            return mustache::data(false);
        default:
            // Numbers land here and become their JSON text, so 3 turns into "3". Zero becomes the
            // string "0", which a section counts as true.
            return mustache::data(value.dump());
    }
}

// Reference renderer for the comparisons: it converts the complete view without asking which keys
// the template reads, then compiles index.html from the given directory afresh on each call.
std::string render_whole(const std::filesystem::path& directory, const util::Json& view) {
    mustache::data data = whole(view);
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        const auto path = entry.path();
        // Partials are registered under the file name with its extension, so a template has to
        // refer to them that way. The lambda copies path because it runs during render, after this
        // loop and its local variable are gone. A file is therefore read when its partial is
        // reached, not here.
        data.set(path.filename().string(), mustache::partial([path] { return util::read_file(path); }));
    }
    mustache::mustache compiled{util::read_file(directory / "index.html")};
    return compiled.render(data);
}

// Three channels and no programmes. The ids matter: CineMax.us is named directly by the playlist,
// KABC.us is reached through the map written in SetUp, and the playlist has a "Comedy TV" whose
// entry carries no id at all.
const char* kGuide = R"(<?xml version="1.0" encoding="UTF-8"?>
<tv>
  <channel id="CineMax.us"><display-name>Cinemax</display-name><icon src="http://i/c.png"/></channel>
  <channel id="ComedyCentral.us"><display-name>Comedy Central</display-name></channel>
  <channel id="KABC.us"><display-name>KABC</display-name></channel>
</tv>
)";

// Four entries chosen for their differences: one with a guide id, one without an id whose name
// holds characters that need HTML escaping, one that repeats number 2 and has no group, and one
// with no number whose id local.7 is not in the guide.
const char* kPlaylist = R"(#EXTM3U
#EXTINF:-1 tvg-id="CineMax.us" tvg-chno="1" group-title="Movies",Cinemax
http://a
#EXTINF:-1 tvg-chno="2" group-title="Comedy",Comedy TV & <More>
http://b
#EXTINF:-1 tvg-chno="2",Second Two
http://c
#EXTINF:-1 tvg-id="local.7",Local Seven
http://d
)";

class PageRenderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        util::atomic_write_file(server_.data_path("current.m3u"), kPlaylist);
        util::atomic_write_file(server_.data_path("current.xml"), kGuide);
        // One mapping per line, playlist id and guide id separated by a tab. It ties local.7 to
        // KABC.us, so the fourth entry has a guide channel although its own id matches none.
        util::atomic_write_file(server_.data_path("epg-map.txt"), "local.7\tKABC.us\n");
        // Gives the job history a row to render. The start and end times are fixed, so the row
        // does not depend on when the test runs.
        app::append_job_history(server_.core(), "Manual Refresh", true, "Guide built: 3 channels",
                                {{"channels", 3}}, std::string("2025-01-31T14:00:00"),
                                std::string("2025-01-31T14:01:05"));
    }

    // Builds the full context for a page and adds the keys that mark the active page, plus a flash
    // message. For "logs" the added keys are active_page = "logs" and active_logs = true. The flag
    // has its own key because a mustache section can test whether a key is true but cannot compare
    // strings.
    util::Json page_view(std::string_view active_page) {
        web::Request request;
        request.set_target("/");
        request.headers.set("Host", "127.0.0.1:8791");
        util::Json view = app::build_page_context(server_.core(), request, active_page);
        view["active_page"] = std::string(active_page);
        view["active_" + std::string(active_page)] = true;
        // The nested braces give an array holding one object with two keys. The message contains
        // <1> so that a render has to escape it.
        view["flashes"] = util::Json::array({{{"category", "success"}, {"message", "Saved <1> row."}}});
        return view;
    }

    TestServer server_;
};

TEST_F(PageRenderTest, EveryPageIsTheSameAsFromTheWholeContext) {
    const auto& templates = server_.core().templates();
    for (const char* page :
         {"dashboard", "channels", "epg", "automation", "logs", "backups", "setup", "settings", "jellyfin"}) {
        SCOPED_TRACE(page);
        const util::Json view = page_view(page);
        // Both renders take the same view object, so a difference in the output can come from the
        // rendering alone and not from two context builds.
        const std::string rendered = templates.render("index.html", view);
        EXPECT_EQ(rendered, render_whole(templates.directory(), view));
        // Equality would also hold if both renders dropped the message, so this checks that it is
        // present and was escaped.
        EXPECT_NE(rendered.find("Saved &lt;1&gt; row."), std::string::npos);
    }
}

TEST_F(PageRenderTest, PagesWithoutTheRowsDoNotConvertThem) {
    const auto& templates = server_.core().templates();
    // For each page, absent lists keys the template must not use at all, and tested_only lists
    // keys it may test in a section without reading their contents. On "channels", for example,
    // the key channels must be reported as kTest while epg_status must not be reported.
    const struct {
        const char* page;
        std::vector<const char*> absent;
        std::vector<const char*> tested_only;
    } cases[] = {
        {"logs", {"channels", "epg_status", "epg_channels", "channel_table_json", "backups"}, {}},
        {"settings", {"channels", "epg_status", "epg_channels", "channel_table_json"}, {}},
        {"channels", {"epg_status", "epg_channels", "epg_table_json", "channel_table_json"}, {"channels"}},
        {"epg", {"channels", "epg_status", "epg_channels"}, {"epg_table_json", "epg_choices_json"}},
        {"automation", {"epg_status", "epg_channels"}, {"channels"}},
    };
    for (const auto& [page, absent, tested_only] : cases) {
        SCOPED_TRACE(page);
        const util::Json view = page_view(page);
        const web::TemplateKeys keys = templates.used_keys("index.html", view);
        // The checks below look at individual keys, which says something only when the result is
        // not flagged as needing everything. A failed ASSERT leaves the whole test, so the
        // remaining pages are then not checked.
        ASSERT_FALSE(keys.all);
        for (const char* key : absent) EXPECT_FALSE(keys.keys.contains(key)) << key;
        for (const char* key : tested_only) {
            // Has to come before the at() call below, which needs the key to exist.
            ASSERT_TRUE(keys.keys.contains(key)) << key;
            EXPECT_EQ(keys.keys.at(key), web::KeyUse::kTest) << key;
        }
        // The page's own section is read, so its partial is reached.
        EXPECT_TRUE(keys.keys.contains("active_" + std::string(page)));
    }
}

// A page's render leaves out the large keys nothing on it reads, and gives the page the whole
// context gives; a key read by a template or by a contributor that says so is still there, unchanged.
TEST_F(PageRenderTest, ARenderedPageIsTheSameWithoutTheKeysNothingOnItReads) {
    const auto& templates = server_.core().templates();
    for (const char* page :
         {"dashboard", "channels", "epg", "automation", "logs", "backups", "setup", "settings", "jellyfin"}) {
        SCOPED_TRACE(page);
        web::Request request;
        request.set_target("/");
        request.headers.set("Host", "127.0.0.1:8791");
        util::Json whole_view = page_view(page);
        // page_view puts in a sample message that the request rendered here does not carry, so the
        // list is emptied to make both sides start from the same state.
        whole_view["flashes"] = util::Json::array();
        EXPECT_EQ(app::render_halvorn_page(server_.core(), request, page).body,
                  templates.render("index.html", whole_view));
    }
}

// Renders a page for its side effect and returns what the "reader" contributor wrote to seen.json.
// The server must have been created with that contributor registered, otherwise there is no file
// to parse. The reader rewrites the file at each render, so the result belongs to the page just
// rendered.
util::Json page_keys_seen_by_reader(TestServer& server, std::string_view active_page) {
    web::Request request;
    request.set_target("/");
    request.headers.set("Host", "127.0.0.1:8791");
    app::render_halvorn_page(server.core(), request, active_page);
    return util::Json::parse(util::read_file(server.data_path("seen.json")));
}

TEST(PageContextKeys, AReaderSeesTheLargeKeysOnThePagesItNamesAndTheWholeContextHasThemEverywhere) {
    // A reader of the guide's keys as an extension would add it: it records what it finds.
    TestServerOptions options;
    options.prepare = [](app::AppModule& core) {
        core.page_context.add("reader", [](const app::PageRequest& page, util::Json& context) {
            // Contributors also run when a context is built without rendering. Returning early
            // keeps such a build from replacing what the last render recorded.
            if (!page.rendering) return;
            util::Json seen = util::Json::object();
            for (const char* key : {"epg_channels", "epg_status"}) {
                // contains() is asked first because operator[] on a mutable JSON object would
                // insert a null for a missing key. The string "absent" also keeps a missing key
                // apart from one that is present but null.
                seen[key] = context.contains(key) ? context[key] : util::Json("absent");
            }
            util::atomic_write_file(page.core.data_path("seen.json"), seen.dump());
        });
        // Declares which pages need a key on the reader's behalf: epg_channels for "logs" alone,
        // and epg_status with no page named, which the cases below expect on every page they try.
        core.page_context.reads("epg_channels", "logs");
        core.page_context.reads("epg_status");
    };
    TestServer server(options);
    util::atomic_write_file(server.data_path("current.m3u"), kPlaylist);
    util::atomic_write_file(server.data_path("current.xml"), kGuide);
    web::Request request;
    request.set_target("/");
    const util::Json whole = app::build_page_context(server.core(), request, "settings");
    // Three guide channels and one status row for each of the four playlist entries. Checking the
    // sizes first makes sure the later comparisons are not between empty lists.
    ASSERT_EQ(whole["epg_channels"].size(), 3u);
    ASSERT_EQ(whole["epg_status"].size(), 4u);

    const struct {
        const char* page;
        bool epg_channels;
    } cases[] = {{"logs", true}, {"settings", false}, {"channels", false}, {"jellyfin", false}};
    for (const auto& [page, with_channels] : cases) {
        SCOPED_TRACE(page);
        const util::Json seen = page_keys_seen_by_reader(server, page);
        EXPECT_EQ(seen["epg_channels"], with_channels ? whole["epg_channels"] : util::Json("absent"));
        EXPECT_EQ(seen["epg_status"], whole["epg_status"]);
        // The whole context of the page has both, whoever reads them.
        const util::Json context = app::build_page_context(server.core(), request, page);
        EXPECT_EQ(context["epg_channels"], whole["epg_channels"]);
        EXPECT_EQ(context["epg_status"], whole["epg_status"]);
    }
}

TEST(PageContextKeys, WithoutReadersOnlyThePagesWhoseTemplateReadsAKeyGetIt) {
    TestServer server;
    util::atomic_write_file(server.data_path("current.m3u"), kPlaylist);
    util::atomic_write_file(server.data_path("current.xml"), kGuide);
    const app::PageContextRegistry& registry = server.core().page_context;
    web::Request request;
    // A build that is not a render needs both keys whatever the page. A render needs a key when
    // its page is in the list passed as the last argument, so "jellyfin" gets epg_status but not
    // epg_channels, whose list is empty.
    const struct {
        const char* page;
        bool rendering;
        bool epg_channels;
        bool epg_status;
    } cases[] = {
        {"dashboard", true, false, false}, {"channels", true, false, false}, {"epg", true, false, false},
        {"jellyfin", true, false, true},   {"dashboard", false, true, true}, {"jellyfin", false, true, true},
    };
    for (const auto& [page, rendering, epg_channels, epg_status] : cases) {
        // The same page appears in both modes, so the mode is part of the trace to tell the two
        // cases apart.
        SCOPED_TRACE(std::string(page) + (rendering ? " rendered" : " whole"));
        const app::PageRequest view{server.core(), request, page, rendering};
        EXPECT_EQ(app::page_needs_key(view, registry, "epg_channels", {}), epg_channels);
        EXPECT_EQ(app::page_needs_key(view, registry, "epg_status", {"jellyfin"}), epg_status);
    }
}

}  // namespace
}  // namespace halvorn::testing
