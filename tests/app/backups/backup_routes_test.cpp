// The backups page and its routes over HTTP: snapshots, restores and deletes, and that nothing but
// regular files directly inside `backups` is ever touched.

#include "app/backups/backup_routes.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "app/backups/snapshots.hpp"
#include "app/pages/pages.hpp"
#include "raw_socket.hpp"
#include "test_server.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace halvorn::testing {
namespace {

namespace fs = std::filesystem;

// A well-formed date and time, 2026-01-10 08:00:00, shared by the tests that plant their own
// snapshots. The page test relies on that exact value when it looks for the readable form of the
// stamp.
constexpr const char* kStamp = "20260110-080000";

// GoogleTest builds a new fixture for each test, so every test starts with its own server, account
// and signed-in browser. The helpers fall into two groups: some plant or read files directly on
// disk, others send requests and return the resulting flash message. A test can therefore compare
// what the server says with what it did to the files.
class BackupRoutesTest : public ::testing::Test {
  protected:
    static TestServerOptions options() {
        TestServerOptions options;
        return options;
    }

    // The account has to exist before the sign-in, and the copy of auth.json is read last so that
    // it already contains that account. Reading it earlier would make the comparison in TearDown
    // fail for every test.
    void SetUp() override {
        server_.create_account("admin", "password123");
        browser_.sign_in("admin", "password123");
        // The account file is the kind of thing a traversal would aim at.
        auth_before_ = util::read_file(server_.data_path("auth.json"));
    }
    // This runs after every test, including one that stopped at a failed ASSERT, so each of them
    // also checks that the account file is byte for byte unchanged.
    void TearDown() override { EXPECT_EQ(util::read_file(server_.data_path("auth.json")), auth_before_); }

    fs::path backup(const std::string& name) const { return server_.data_path("backups") / name; }
    void put_live(const std::string& name, const std::string& bytes) {
        util::atomic_write_file(server_.data_path(name), bytes);
    }
    // A backup copy whose modification time is `age` seconds in the past.
    void put_backup(const std::string& name, const std::string& bytes, int age = 60) {
        util::atomic_write_file(backup(name), bytes);
        // The time is set after the write, because writing the file would stamp it with the
        // current time again. A larger age means an older file: 200 sorts behind 100 in a
        // newest-first listing.
        fs::last_write_time(backup(name), fs::file_time_type::clock::now() - std::chrono::seconds(age));
    }
    std::string live(const std::string& name) const { return util::read_file(server_.data_path(name)); }
    // Entries are not filtered by type, so links and subdirectories would show up too. The
    // iterator throws if the directory is missing, so call this only once `backups` exists.
    // Iteration order is unspecified, hence the sort that lets tests compare against a fixed
    // alphabetical list.
    std::vector<std::string> backup_names() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(server_.data_path("backups"))) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    std::vector<app::SystemSnapshot> snapshots() const {
        return app::list_system_snapshots(server_.data_path("backups"));
    }

    // Posts and returns the one flash message as [category, text], checking the redirect.
    util::Json post(const std::string& path) {
        // The action answers with a redirect and leaves its message in the session, so a second
        // request is needed to fetch it. Tests post many times through one browser and expect
        // exactly one message each time, which works only if fetching also clears it.
        auto response = browser_.post_form(path, {});
        // Checks here are EXPECT rather than ASSERT because a fatal GoogleTest assertion can only
        // be used in a function returning void.
        EXPECT_EQ(response.status, 302) << path;
        EXPECT_EQ(response.header("Location").value_or(""), "/backups") << path;
        return single_flash(browser_.get("/test-flashes").body);
    }
    static util::Json single_flash(const std::string& body) {
        util::Json messages = util::Json::parse(body);
        EXPECT_EQ(messages.size(), 1u) << body;
        // With no message this yields an empty value instead of indexing past the end, so the
        // caller's comparison fails too and reports what was expected.
        return messages.empty() ? util::Json() : messages[0];
    }

    // Posts with the target exactly as written (an HTTP client would remove ".." segments), then reads
    // the flash message from the session cookie of the reply.
    util::Json raw_post(const std::string& target) {
        // The session cookie is borrowed from the signed-in browser, and the CSRF token sent below
        // belongs to that same session. The browser never sees the new cookie in the raw reply, so
        // its own session gains no messages and repeated calls each start from the same state.
        const std::string cookie =
            "halvorn_session=" + browser_.client().cookie("halvorn_session").value_or("");
        // Each request gets its own connection, and both requests below ask for `Connection:
        // close`, so one exchange carries exactly one reply.
        auto exchange = [&](const std::string& request) {
            RawConnection connection("127.0.0.1", server_.port());
            EXPECT_TRUE(connection.send_all(request));
            return connection.receive(std::chrono::milliseconds(5000));
        };
        // The target goes into the request line untouched. There is no form body, which is why the
        // length is 0 and the token travels in a header.
        std::string reply = exchange("POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookie +
                                     "\r\nX-CSRF-Token: " + browser_.csrf_token() +
                                     "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 302")) << reply.substr(0, 200);
        std::smatch match;
        // The capture stops at the first semicolon or line end, leaving just `name=value` without
        // the cookie's attributes, ready to be sent back as a Cookie header. The match holds
        // iterators into `reply`, so that string must stay alive and unchanged until the capture
        // is read.
        if (!std::regex_search(reply, match, std::regex("Set-Cookie: (halvorn_session=[^;\r\n]*)"))) {
            ADD_FAILURE() << "no session cookie in the reply";
            return {};
        }
        std::string flashes =
            exchange("GET /test-flashes HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + match[1].str() +
                     "\r\nConnection: close\r\n\r\n");
        // The body starts right after the blank line that ends the headers; the 4 skips its
        // `\r\n\r\n`. If that separator is found at offset 120, the JSON begins at 124.
        return single_flash(flashes.substr(flashes.find("\r\n\r\n") + 4));
    }

    // Both helpers build the same [category, text] pair that `post` and `raw_post` return, so one
    // EXPECT_EQ checks the outcome and the exact wording together.
    static util::Json success(const std::string& text) { return {"success", text}; }
    static util::Json error(const std::string& text) { return {"error", text}; }

    // Members are constructed in this order and destroyed in reverse, so the server exists before
    // the browser that is built from it and outlives it. Keep the server first.
    TestServer server_{options()};
    TestBrowser browser_{server_};
    std::string auth_before_;
};

TEST_F(BackupRoutesTest, CreateSnapshotCopiesEveryRestorableFileUnderOneStamp) {
    EXPECT_EQ(post("/backups/create"), error("Nothing is available to back up yet."));
    EXPECT_TRUE(backup_names().empty());

    put_live("current.m3u", "#EXTM3U\n");
    EXPECT_EQ(post("/backups/create"), success("Created system snapshot with 1 file."));
    EXPECT_EQ(backup_names().size(), 1u);
    EXPECT_TRUE(snapshots().empty());  // one file is no snapshot

    // Each live file holds its own label as content, so the check at the end of this test, that
    // the `epg-map` copy reads "EPG mappings", shows that the bytes came from the matching file.
    for (const auto& file : app::kRestorableFiles)
        put_live(std::string(file.file_name), std::string(file.label));
    put_live("app-config.json", "{}");  // not part of a snapshot
    // Removing the directory discards the one-file copy made above, which would otherwise appear
    // in the exact name list below. It also makes the next request recreate the directory.
    fs::remove_all(server_.data_path("backups"));
    EXPECT_EQ(post("/backups/create"), success("Created system snapshot with 6 files."));

    auto taken = snapshots();
    ASSERT_EQ(taken.size(), 1u);
    ASSERT_EQ(taken[0].files.size(), 6u);
    EXPECT_EQ(taken[0].restorable_count, 6);
    // The server chooses the stamp when it runs, so the test reads it back and rebuilds the six
    // names from it. One stamp fitting all of them is what ties the files into a single snapshot.
    const std::string& stamp = taken[0].stamp;
    EXPECT_EQ(backup_names(),
              (std::vector<std::string>{"current-" + stamp + ".m3u", "current-xmltv-" + stamp + ".xml",
                                        "epg-automation-" + stamp + ".json", "epg-map-" + stamp + ".txt",
                                        "halvorn-channels-" + stamp + ".xml",
                                        "halvorn-real-guide-" + stamp + ".xml"}));
    EXPECT_EQ(util::read_file(backup("epg-map-" + stamp + ".txt")), "EPG mappings");
}

TEST_F(BackupRoutesTest, RestoreOneBackupBacksUpTheLiveFileFirst) {
    put_live("current.m3u", "#EXTM3U\nnew\n");
    // The copy ends in `.m3u8` although the live file is `current.m3u`. The restore still has to
    // map it to the playlist, and the differing extension later tells this copy apart from the one
    // the server makes.
    put_backup("current-20260101-000000.m3u8", "#EXTM3U\nold\n");
    EXPECT_EQ(
        post("/backups/restore/current-20260101-000000.m3u8"),
        success("Restored Playlist from \"current-20260101-000000.m3u8\". The previously active file was "
                "backed up first."));
    EXPECT_EQ(live("current.m3u"), "#EXTM3U\nold\n");

    // The file it replaced is now a backup of its own.
    auto names = backup_names();
    // Restoring copies and does not consume: the original backup is still there beside the new
    // one, which makes two.
    ASSERT_EQ(names.size(), 2u);
    // The new backup's name contains the time of the request and cannot be predicted, so it is
    // found by extension. `current-20260101-000000.m3u8` does not end with `.m3u`, so only the new
    // file matches.
    auto replaced =
        std::find_if(names.begin(), names.end(), [](const auto& n) { return n.ends_with(".m3u"); });
    ASSERT_NE(replaced, names.end());
    EXPECT_EQ(util::read_file(backup(*replaced)), "#EXTM3U\nnew\n");

    // A live file that does not exist yet is simply created.
    put_backup("epg-map-20260101-000000.txt", "a=b\n");
    // The wording is the same as above even though there was no live mapping file to back up.
    EXPECT_EQ(
        post("/backups/restore/epg-map-20260101-000000.txt"),
        success("Restored EPG mappings from \"epg-map-20260101-000000.txt\". The previously active file was "
                "backed up first."));
    EXPECT_EQ(live("epg-map.txt"), "a=b\n");
}

TEST_F(BackupRoutesTest, RestoreAndDeleteErrors) {
    // These two are refused for different reasons: the first has a valid stamp but no restorable
    // file behind its name, while the second starts like a playlist copy but carries no stamp.
    put_backup("auth-20260101-000000.json", "{}");
    put_backup("current-notes.txt", "notes");
    const std::string unknown =
        "Halvorn Guide cannot safely determine what this legacy backup should restore.";
    EXPECT_EQ(post("/backups/restore/auth-20260101-000000.json"), error(unknown));
    EXPECT_EQ(post("/backups/restore/current-notes.txt"), error(unknown));
    EXPECT_EQ(post("/backups/restore/missing-20260101-000000.m3u"), error("Backup file was not found."));
    EXPECT_EQ(post("/backups/delete/missing-20260101-000000.m3u"), error("Backup file was not found."));
    EXPECT_EQ(backup_names(), (std::vector<std::string>{"auth-20260101-000000.json", "current-notes.txt"}));

    put_backup("current-20260101-000000.m3u", "old");
    EXPECT_EQ(post("/backups/delete/current-20260101-000000.m3u"),
              success("Deleted backup \"current-20260101-000000.m3u\"."));
    // The same file that could not be restored can be deleted, since deleting does not need to
    // know which live file a copy belongs to.
    EXPECT_EQ(post("/backups/delete/auth-20260101-000000.json"),
              success("Deleted backup \"auth-20260101-000000.json\"."));
    EXPECT_EQ(backup_names(), (std::vector<std::string>{"current-notes.txt"}));
}

TEST_F(BackupRoutesTest, OnlyFilesDirectlyInsideBackupsAreTouched) {
    const std::string not_found = "Backup file was not found.";
    put_live("current.m3u", "live playlist");
    // This live file sits exactly where `backups/../x` would lead if the path were followed, so a
    // wrong delete or restore would show up in it.
    put_live("x", "outside backups");
    TempDir elsewhere;
    util::atomic_write_file(elsewhere.path() / "evil.m3u", "evil");
    // The links and the directory below carry names that would be valid for real backups. A
    // refusal must therefore come from what the entry is, not from how it is named.
    fs::create_symlink(elsewhere.path() / "evil.m3u", backup("current-20260101-000000.m3u"));
    fs::create_symlink(server_.data_path("auth.json"), backup("auth-20260101-000000.json"));
    fs::create_directory(backup("current-20260102-000000.m3u"));
    fs::create_directories(backup("sub"));
    util::atomic_write_file(backup("sub") / "current-20260103-000000.m3u", "nested");

    // `%2F` decodes to a slash and `%5C` to a backslash, so the list covers plain and encoded
    // separators of both kinds. All of it has to run while `backups` holds no file named `x`; once
    // one exists, a target ending in `x` finds it, as the end of this test shows.
    const std::string targets[] = {
        "/backups/restore/..%2Fauth.json",
        "/backups/delete/..%2Fauth.json",
        "/backups/restore/../x",
        "/backups/delete/../x",
        "/backups/delete/%2Fetc%2Fpasswd",
        "/backups/delete//etc/passwd",
        "/backups/delete/..%5Cx",
        "/backups/delete/x%5C..",
        "/backups/restore/sub/..",
        "/backups/restore/current-20260101-000000.m3u",  // a link that leads out
        "/backups/delete/current-20260101-000000.m3u",
        "/backups/delete/auth-20260101-000000.json",
        "/backups/restore/current-20260102-000000.m3u",  // a directory
        "/backups/delete/current-20260102-000000.m3u",
        "/backups/delete/sub",
        "/backups/restore/current-20260103-000000.m3u",  // only inside a subdirectory
    };
    for (const auto& target : targets) EXPECT_EQ(raw_post(target), error(not_found)) << target;

    EXPECT_EQ(live("current.m3u"), "live playlist");
    EXPECT_EQ(live("x"), "outside backups");
    EXPECT_EQ(util::read_file(elsewhere.path() / "evil.m3u"), "evil");
    // `is_symlink` looks at the entry itself without following it, so this proves that the link
    // survived and not merely that its target exists.
    EXPECT_TRUE(fs::is_symlink(backup("current-20260101-000000.m3u")));
    EXPECT_TRUE(fs::is_symlink(backup("auth-20260101-000000.json")));
    EXPECT_TRUE(fs::is_directory(backup("current-20260102-000000.m3u")));
    EXPECT_EQ(util::read_file(backup("sub") / "current-20260103-000000.m3u"), "nested");
    // Links are not listed either, so no snapshot can reach through them.
    for (const auto& entry : app::list_backups(server_.data_path("backups"))) {
        EXPECT_FALSE(fs::is_symlink(backup(entry.filename))) << entry.filename;
    }

    // Whatever the path, its last component names a file in `backups`, so a real backup is found.
    put_backup("x", "a backup named x");
    // The same target was refused in the loop above. It succeeds now only because `backups/x`
    // exists, and the live `x` still stays untouched.
    EXPECT_EQ(raw_post("/backups/delete/../x"), success("Deleted backup \"x\"."));
    EXPECT_FALSE(fs::exists(backup("x")));
    EXPECT_EQ(live("x"), "outside backups");
    put_backup("current-20260104-000000.m3u", "restored");
    EXPECT_EQ(
        raw_post("/backups/restore/any/where%5Ccurrent-20260104-000000.m3u"),
        success(
            "Restored Playlist from \"current-20260104-000000.m3u\". The previously active file was backed "
            "up first."));
    EXPECT_EQ(live("current.m3u"), "restored");
}

TEST_F(BackupRoutesTest, RestoreSnapshotTakesASafetySnapshotFirst) {
    put_live("current.m3u", "live playlist");
    put_live("epg-map.txt", "live map");
    put_live("current.xml", "live guide");
    // Two copies of the playlist in one snapshot: the listing is newest first, so the older one is
    // copied last and wins.
    put_backup(std::string("current-") + kStamp + ".m3u", "newer copy", 100);
    put_backup(std::string("current-") + kStamp + "-2.m3u", "older copy", 200);
    put_backup(std::string("epg-map-") + kStamp + ".txt", "old map", 150);
    put_backup(std::string("auth-") + kStamp + ".json", "{\"not\": \"restored\"}", 120);

    // The count covers copies, not distinct live files: two playlist copies plus one map make 3.
    // The `auth` copy shares the stamp but is left out because it is not restorable.
    EXPECT_EQ(post(std::string("/backups/restore-snapshot/") + kStamp),
              success(std::string("Restored system snapshot ") + kStamp +
                      " (3 files). A safety snapshot was created first."));
    EXPECT_EQ(live("current.m3u"), "older copy");
    EXPECT_EQ(live("epg-map.txt"), "old map");
    EXPECT_EQ(live("current.xml"), "live guide");  // not in the snapshot

    // The safety snapshot holds the files as they were before the restore, so it can be undone.
    auto all = snapshots();
    ASSERT_EQ(all.size(), 2u);
    // The safety snapshot's stamp comes from the time of the request, so it is picked as the one
    // that is not `kStamp`, without relying on the order of the listing.
    const auto& safety = all[0].stamp == kStamp ? all[1] : all[0];
    // Three files, because the safety snapshot takes in every live file that was present,
    // including the guide that the restored snapshot did not contain.
    ASSERT_EQ(safety.files.size(), 3u);
    EXPECT_EQ(util::read_file(backup("current-" + safety.stamp + ".m3u")), "live playlist");
    EXPECT_EQ(util::read_file(backup("epg-map-" + safety.stamp + ".txt")), "live map");
    EXPECT_EQ(util::read_file(backup("current-xmltv-" + safety.stamp + ".xml")), "live guide");

    EXPECT_EQ(post("/backups/restore-snapshot/" + safety.stamp),
              success("Restored system snapshot " + safety.stamp +
                      " (3 files). A safety snapshot was created first."));
    EXPECT_EQ(live("current.m3u"), "live playlist");
    EXPECT_EQ(live("epg-map.txt"), "live map");
}

TEST_F(BackupRoutesTest, SnapshotNotFoundAndDelete) {
    // Three different ways to be no snapshot: a stamp with a single file, a stamp with two files
    // but month 13, and a stamp that no file carries. Restore and delete must treat them alike.
    const std::string single = "20260111-090000";
    put_backup("current-" + single + ".m3u", "alone");
    put_backup("current-20261301-090000.m3u", "bad date");
    put_backup("epg-map-20261301-090000.txt", "bad date");
    for (const std::string& stamp :
         {single, std::string("20261301-090000"), std::string("20260101-000000")}) {
        EXPECT_EQ(post("/backups/restore-snapshot/" + stamp), error("System snapshot was not found."))
            << stamp;
        EXPECT_EQ(post("/backups/delete-snapshot/" + stamp), error("System snapshot was not found."))
            << stamp;
    }
    EXPECT_EQ(backup_names().size(), 3u);
    // The lone playlist copy would have created this file if the refused restore had gone ahead
    // partway.
    EXPECT_FALSE(fs::exists(server_.data_path("current.m3u")));

    put_backup(std::string("current-") + kStamp + ".m3u", "a");
    put_backup(std::string("epg-map-") + kStamp + "-2.txt", "b");
    put_backup(std::string("auth-") + kStamp + ".json", "c");
    // Deleting counts all 3 files under the stamp, including the suffixed map and the `auth` copy
    // that a restore would skip. The files with other stamps must remain.
    EXPECT_EQ(post(std::string("/backups/delete-snapshot/") + kStamp),
              success(std::string("Deleted system snapshot ") + kStamp + " (3 files)."));
    EXPECT_EQ(backup_names(),
              (std::vector<std::string>{"current-20260111-090000.m3u", "current-20261301-090000.m3u",
                                        "epg-map-20261301-090000.txt"}));
}

TEST_F(BackupRoutesTest, RoutesNeedSignInAndToken) {
    put_live("current.m3u", "live");
    put_backup("current-20260101-000000.m3u", "old");
    // Two separate barriers are checked for each route: a browser that never signed in is sent to
    // the login page, while the signed-in one that posts without its token gets a 400.
    TestBrowser stranger(server_);
    for (const char* path : {"/backups/create", "/backups/restore/current-20260101-000000.m3u",
                             "/backups/delete/current-20260101-000000.m3u"}) {
        stranger.forget_token();  // the refusal starts a fresh session
        auto response = stranger.post_form(path, {});
        EXPECT_EQ(response.status, 302) << path;
        EXPECT_NE(response.header("Location").value_or("").find("/login"), std::string::npos) << path;
        EXPECT_EQ(browser_.post_form(path, {}, false).status, 400) << path;
    }
    // Any of the three actions getting through would be visible here: create would add a name,
    // delete would remove one, and restore would turn the live content into "old".
    EXPECT_EQ(live("current.m3u"), "live");
    EXPECT_EQ(backup_names(), (std::vector<std::string>{"current-20260101-000000.m3u"}));
}

TEST_F(BackupRoutesTest, PageListsSnapshotsAndBackupsWithForms) {
    auto empty = browser_.get("/backups");
    ASSERT_EQ(empty.status, 200);
    EXPECT_NE(empty.body.find("No snapshots yet"), std::string::npos);
    EXPECT_NE(empty.body.find("No backups yet"), std::string::npos);
    EXPECT_NE(empty.body.find("<form method=\"post\" action=\"/backups/create\">"), std::string::npos);

    // The 1536 bytes are 1.5 times 1024, which gives the "1.5 KB" looked for below.
    put_backup(std::string("current-") + kStamp + ".m3u", std::string(1536, 'p'), 100);
    put_backup(std::string("epg-map-") + kStamp + ".txt", "m", 90);
    put_backup("auth-20260101-000000.json", "{}", 10);
    // The space and the `#` must be encoded in the form's address, as `%20` and `%23`; a bare `#`
    // would start a fragment and cut the name short.
    put_backup("odd name #1.m3u", "x", 5);
    auto page = browser_.get("/backups");
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.body.find("No snapshots yet"), std::string::npos);
    EXPECT_EQ(page.body.find("No backups yet"), std::string::npos);
    const std::string forms[] = {
        std::string("action=\"/backups/restore-snapshot/") + kStamp + "\"",
        std::string("action=\"/backups/delete-snapshot/") + kStamp + "\"",
        std::string("action=\"/backups/restore/current-") + kStamp + ".m3u\"",
        "action=\"/backups/delete/auth-20260101-000000.json\"",
        "action=\"/backups/delete/odd%20name%20%231.m3u\"",
    };
    for (const auto& form : forms)
        EXPECT_NE(page.body.find("<form method=\"post\" " + form), std::string::npos) << form;
    // A legacy copy cannot be restored from the page.
    EXPECT_EQ(page.body.find("action=\"/backups/restore/auth-20260101-000000.json\""), std::string::npos);
    EXPECT_NE(page.body.find("Legacy / unknown"), std::string::npos);
    EXPECT_NE(page.body.find("1.5 KB"), std::string::npos);
    // This time is derived from the digits of the stamp. The files' modification times are only
    // seconds before the test run, so they could not produce it.
    EXPECT_NE(page.body.find("2026-01-10 08:00:00"), std::string::npos);
    // Newest first: the odd name (5 s old) before the snapshot's oldest file (100 s old).
    auto table = page.body.find("Backup files");
    ASSERT_NE(table, std::string::npos);
    // Both searches begin at the table heading, so a mention of the stamp higher up the page, such
    // as in a snapshot form, cannot be mistaken for the table row.
    EXPECT_LT(page.body.find("odd name #1.m3u", table),
              page.body.find(std::string("current-") + kStamp, table));
}

TEST_F(BackupRoutesTest, PageContextKeepsTheNewestHundred) {
    for (int i = 0; i < 105; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "epg-map-20260101-%06d.txt", i);
        // Ages run from 1000 seconds for number 0 down to 896 for number 104, so a higher number
        // is a newer file. Keeping 100 of the 105 drops numbers 0 to 4, which puts 104 first and 5
        // last.
        put_backup(name, "m", 1000 - i);
    }
    web::Request request;
    // The context is built by a direct call with a blank request, so neither the sign-in nor the
    // HTML takes part in this check.
    util::Json context = app::build_page_context(server_.core(), request, "backups");
    ASSERT_EQ(context["backups"].size(), 100u);
    // The count is taken after the cut: it reports 100, not the 105 files on disk.
    EXPECT_EQ(context["backup_count"], 100);
    EXPECT_EQ(context["backups"][0]["filename"], "epg-map-20260101-000104.txt");
    EXPECT_EQ(context["backups"][0]["kind"], "EPG mappings");
    EXPECT_EQ(context["backups"][99]["filename"], "epg-map-20260101-000005.txt");
    // Every stamp differs, so there is no snapshot.
    EXPECT_EQ(context["snapshot_count"], 0);
    EXPECT_TRUE(context["system_snapshots"].empty());
}

}  // namespace
}  // namespace halvorn::testing
