#include "app/core/data_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "test_common.hpp"

namespace halvorn::app {
namespace {
namespace fs = std::filesystem;
using platform::Environment;
using platform::PlatformKind;
using Variables = std::map<std::string, std::string>;

void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST(ResolveDataDirTest, OverrideIsTrimmedExpandedAndCountsFromTheWorkingDirectory) {
    struct Case {
        PlatformKind platform;
        std::string value;
        std::string expected;
    } cases[] = {
        {PlatformKind::kOther, "  ~/guide-data  ", "/home/a/guide-data"},
        {PlatformKind::kOther, "/srv/guide", "/srv/guide"},
        {PlatformKind::kOther, "guide", "/srv/work/guide"},
        {PlatformKind::kWindows, " D:\\guide ", "D:\\guide"},
        {PlatformKind::kWindows, "guide", "/srv/work\\guide"},
        // Blank counts as not set.
        {PlatformKind::kOther, " \t ", "/home/a/.local/share/halvorn-guide"},
    };
    for (const Case& c : cases) {
        DataDirInputs inputs;
        inputs.environment = Environment(Variables{{"HOME", "/home/a"}, {"HALVORN_DATA_DIR", c.value}});
        inputs.platform = c.platform;
        inputs.working_directory = "/srv/work";
        inputs.app_dir = "/nonexistent-halvorn-app";
        EXPECT_EQ(resolve_data_dir(inputs), c.expected) << c.value;
    }
}

TEST(ResolveDataDirTest, LegacyDirectoryNeedsAMarkerAndLosesToTheOverride) {
    testing::TempDir app_dir;
    DataDirInputs inputs;
    inputs.environment = Environment(Variables{{"HOME", "/home/a"}, {"XDG_DATA_HOME", "/xdg"}});
    inputs.app_dir = app_dir.path();
    inputs.working_directory = "/srv/work";

    write_text(app_dir / "data" / "auth.json", "{}");
    EXPECT_EQ(resolve_data_dir(inputs), "/xdg/halvorn-guide") << "auth.json alone is no legacy marker";

    write_text(app_dir / "data" / "setup.json", "{}");
    EXPECT_EQ(resolve_data_dir(inputs), (app_dir / "data").string());

    inputs.environment.set("HALVORN_DATA_DIR", "/chosen");
    EXPECT_EQ(resolve_data_dir(inputs), "/chosen");
}

// Windows paths of a packaged build, mapped into a temporary tree:
// C:\ProgramData -> <tmp>/ProgramData, C:\Users\a\AppData\Local -> <tmp>/Local, D:\ -> <tmp>/D.
class MigrationTest : public ::testing::Test {
  protected:
    MigrationTest() {
        inputs_.environment = Environment(
            Variables{{"PROGRAMDATA", "C:\\ProgramData"}, {"LOCALAPPDATA", "C:\\Users\\a\\AppData\\Local"}});
        inputs_.platform = PlatformKind::kWindows;
        inputs_.packaged_build = true;
        inputs_.app_dir = tmp_ / "app";
        inputs_.working_directory = tmp_ / "work";
    }

    fs::path to_local(const std::string& windows_path) const {
        static const std::pair<std::string, std::string> kRoots[] = {
            {"C:\\Users\\a\\AppData\\Local", "Local"}, {"C:\\ProgramData", "ProgramData"}, {"D:", "D"}};
        for (const auto& [prefix, folder] : kRoots) {
            if (windows_path.starts_with(prefix)) {
                std::string rest = windows_path.substr(prefix.size());
                for (char& c : rest) {
                    if (c == '\\') c = '/';
                }
                return tmp_ / (folder + rest);
            }
        }
        ADD_FAILURE() << "unexpected path " << windows_path;
        return tmp_ / "unexpected";
    }

    void migrate(const std::string& resolved) {
        migrate_previous_windows_data_location(inputs_, resolved,
                                               [this](const std::string& path) { return to_local(path); });
    }

    fs::path target() const { return tmp_ / "ProgramData" / "Halvorn Guide"; }
    fs::path old_location() const { return tmp_ / "Local" / "Halvorn Guide" / "data"; }

    testing::TempDir tmp_;
    DataDirInputs inputs_;
};

TEST_F(MigrationTest, CopiesEveryEntryOnceAndKeepsWhatTheTargetHolds) {
    write_text(old_location() / "auth.json", "{\"user\": \"old\"}");
    write_text(old_location() / "current.m3u", "#EXTM3U\n");
    write_text(old_location() / "startup.log", "old log\n");
    write_text(old_location() / "backups" / "2025" / "current-20250101-000000.m3u", "old backup\n");
    write_text(old_location() / "logos" / "old.png", "old logo");
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
    fs::last_write_time(old_location() / "current.m3u", old_time);
    fs::permissions(old_location() / "auth.json", fs::perms::owner_read | fs::perms::owner_write);
    // The target exists, holding no marker file.
    write_text(target() / "startup.log", "new log\n");
    write_text(target() / "logos" / "new.png", "new logo");

    const std::string resolved = resolve_data_dir(inputs_);
    ASSERT_EQ(resolved, "C:\\ProgramData\\Halvorn Guide");
    migrate(resolved);

    EXPECT_EQ(read_text(target() / "auth.json"), "{\"user\": \"old\"}");
    EXPECT_EQ(fs::status(target() / "auth.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(read_text(target() / "current.m3u"), "#EXTM3U\n");
    EXPECT_EQ(fs::last_write_time(target() / "current.m3u"), old_time);
    EXPECT_EQ(read_text(target() / "backups" / "2025" / "current-20250101-000000.m3u"), "old backup\n");
    // Entries already present are skipped whole, directories included.
    EXPECT_EQ(read_text(target() / "startup.log"), "new log\n");
    EXPECT_TRUE(fs::exists(target() / "logos" / "new.png"));
    EXPECT_FALSE(fs::exists(target() / "logos" / "old.png"));
    // The old location is left as it was.
    EXPECT_EQ(read_text(old_location() / "auth.json"), "{\"user\": \"old\"}");
    EXPECT_EQ(read_text(old_location() / "startup.log"), "old log\n");
}

TEST_F(MigrationTest, ComparesTheLocationsAfterResolvingThem) {
    write_text(old_location() / "setup.json", "{}");
    migrate("C:\\ProgramData\\.\\Halvorn Guide\\");
    EXPECT_EQ(read_text(target() / "setup.json"), "{}");
}

TEST_F(MigrationTest, TargetHoldingAMarkerGetsNothing) {
    write_text(old_location() / "auth.json", "{}");
    write_text(old_location() / "current.m3u", "#EXTM3U\n");
    write_text(target() / "epg-map.txt", "");
    migrate(resolve_data_dir(inputs_));
    EXPECT_FALSE(fs::exists(target() / "auth.json"));
    EXPECT_FALSE(fs::exists(target() / "current.m3u"));
}

TEST_F(MigrationTest, NothingHappensUnlessEveryConditionHolds) {
    struct Case {
        const char* label;
        void (*change)(DataDirInputs&);
        bool old_has_marker;
    } cases[] = {
        {"not packaged", [](DataDirInputs& inputs) { inputs.packaged_build = false; }, true},
        {"not Windows", [](DataDirInputs& inputs) { inputs.platform = PlatformKind::kOther; }, true},
        {"no LOCALAPPDATA", [](DataDirInputs& inputs) { inputs.environment.set("LOCALAPPDATA", ""); }, true},
        {"override chosen",
         [](DataDirInputs& inputs) { inputs.environment.set("HALVORN_DATA_DIR", "D:\\guide"); }, true},
        {"old location without marker", [](DataDirInputs&) {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(old_location());
        fs::remove_all(target());
        write_text(old_location() / (c.old_has_marker ? "auth.json" : "notes.txt"), "{}");
        DataDirInputs inputs = inputs_;
        c.change(inputs);
        const std::string resolved = resolve_data_dir(inputs);
        migrate_previous_windows_data_location(inputs, resolved,
                                               [this](const std::string& path) { return to_local(path); });
        EXPECT_FALSE(fs::exists(target()));
        EXPECT_FALSE(fs::exists(tmp_ / "D"));
    }
}

TEST(PrepareDataDirTest, CreatesTheStandingDirectoriesAndKeepsExistingOnes) {
    testing::TempDir tmp;
    const fs::path data_dir = tmp / "deep" / "data";
    prepare_data_dir(data_dir);
    EXPECT_TRUE(fs::is_directory(data_dir / "backups"));
    EXPECT_TRUE(fs::is_directory(data_dir / "logos"));

    write_text(data_dir / "logos" / "a.png", "logo");
    prepare_data_dir(data_dir);
    EXPECT_EQ(read_text(data_dir / "logos" / "a.png"), "logo");
}

TEST(PrepareDataDirTest, FailsWhenASubdirectoryCannotBeMade) {
    testing::TempDir tmp;
    write_text(tmp / "data" / "backups", "a file in the way");
    EXPECT_THROW(prepare_data_dir(tmp / "data"), fs::filesystem_error);
}

}  // namespace
}  // namespace halvorn::app
