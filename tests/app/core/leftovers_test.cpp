// What writers killed half-way leave behind: removed when the core loads if older than the process,
// never listed or restored as a backup in the meantime.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "app/backups/snapshots.hpp"
#include "app/core/data_dir.hpp"
#include "test_server.hpp"
#include "util/time.hpp"

namespace halvorn::testing {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& path, std::string_view bytes, bool old) {
    write_file(path, bytes);
    if (old) fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(2));
}

// A build in progress in another instance: its temporary is locked while it writes.
class LockedFile {
  public:
    explicit LockedFile(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (fd_ < 0 || ::flock(fd_, LOCK_EX | LOCK_NB) != 0) throw std::runtime_error("cannot lock");
    }
    LockedFile(const LockedFile&) = delete;
    LockedFile& operator=(const LockedFile&) = delete;
    ~LockedFile() { ::close(fd_); }

  private:
    int fd_;
};

TEST(StartupLeftovers, CompanionsAndBuildTemporariesOlderThanTheProcessGoWhenTheCoreLoads) {
    struct Case {
        const char* name;
        bool old;
        bool removed;
    };
    const Case cases[] = {
        {"current.m3u.tmp", true, true},
        {"epg-automation.json.tmp", true, true},
        {"generated-guide.xml.3f9a0c1b2d4e.tmp", true, true},
        {"halvorn-real-guide.xml.incoming", true, true},
        {"halvorn-real-guide.xml.incoming.tmp", true, true},
        {"current.xml.upload-test", true, true},
        {"backups/current-20260115-093000.m3u.0123456789ab.tmp", true, true},
        {"backups/current-20260115-093000.m3u.tmp", true, true},
        {"logos/abc.png.tmp", true, true},
        {".halvorn-spool-Ab12Cd", true, true},
        // Newer than the process: possibly another instance's write in progress.
        {"epg-map.txt.tmp", false, false},
        {"generated-guide.xml.aaaaaaaaaaaa.tmp", false, false},
        {"backups/epg-map-20260115-093000.txt.abcdefabcdef.tmp", false, false},
        // Not the program's files, wherever the data directory is.
        {"notes.tmp", true, false},
        {"my-playlist.m3u.tmp", true, false},
        // Data files and backups themselves.
        {"current.m3u", true, false},
        {"backups/current-20260115-093000.m3u", true, false},
    };
    // Old, but a running build holds it.
    const char* locked_name = "generated-guide.xml.bbbbbbbbbbbb.tmp";
    std::unique_ptr<LockedFile> lock;

    TestServerOptions options;
    options.seed_data_dir = [&](const fs::path& data_dir) {
        for (const auto& test_case : cases) put(data_dir / test_case.name, "partial", test_case.old);
        put(data_dir / locked_name, "partial", true);
        lock = std::make_unique<LockedFile>(data_dir / locked_name);
    };
    // File times come from a coarse clock: "newer than the process" needs a few ticks since its start.
    std::this_thread::sleep_until(util::process_start_time() + std::chrono::milliseconds(100));
    TestServer server(options);

    for (const auto& test_case : cases) {
        EXPECT_EQ(fs::exists(server.data_path(test_case.name)), !test_case.removed) << test_case.name;
    }
    EXPECT_TRUE(fs::exists(server.data_path(locked_name)));
}

// A copy cut short by a crash (or still being written) is neither listed nor restorable: restoring
// it would replace the live file with a partial one.
TEST(StartupLeftovers, CopiesInProgressAreNoBackups) {
    constexpr const char* kInProgress = "epg-automation-20260115-093000.json.a1b2c3d4e5f6.tmp";
    TestServer server;
    server.create_account("admin", "password123");
    TestBrowser browser(server);
    browser.sign_in("admin", "password123");
    write_file(server.data_path("epg-automation.json"), R"({"enabled": true})");
    write_file(server.data_path("backups") / kInProgress, R"({"ena)");
    write_file(server.data_path("backups") / "epg-automation-20260115-093000.json", R"({"enabled": false})");

    const auto listed = app::list_backups(server.data_path("backups"));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].filename, "epg-automation-20260115-093000.json");
    EXPECT_EQ(browser.get("/backups").body.find(kInProgress), std::string::npos);

    browser.get("/test-flashes");
    browser.post_form(std::string("/backups/restore/") + kInProgress, {});
    const auto flashes = util::Json::parse(browser.get("/test-flashes").body);
    ASSERT_EQ(flashes.size(), 1u);
    EXPECT_EQ(flashes[0][1], "Halvorn Guide cannot safely determine what this legacy backup should restore.");
    EXPECT_EQ(read_file(server.data_path("epg-automation.json")), R"({"enabled": true})");
}

TEST(StartupLeftovers, CompanionNames) {
    for (const char* name : {"a.tmp", "current.m3u.incoming", "x.managed-incoming", "x.upload-test",
                             "x.setup-test", "generated-guide.xml.3f9a0c1b2d4e.tmp"}) {
        EXPECT_TRUE(app::is_companion_name(name)) << name;
    }
    for (const char* name : {".tmp", "current.m3u", "tmp", "current-20260115-093000.m3u", "x.tmp.json"}) {
        EXPECT_FALSE(app::is_companion_name(name)) << name;
    }
}

}  // namespace
}  // namespace halvorn::testing
