/*
 * Checks how the data directory is chosen, filled from an earlier Windows location and prepared
 * for use. resolve_data_dir gets its environment, platform and directories from a DataDirInputs
 * value, so Windows rules can be tested on another system. The migration tests pass its result on
 * to migrate_previous_windows_data_location, together with a function that maps Windows paths into
 * a temporary tree. The last tests run prepare_data_dir on real directories, twice on the same one
 * and once where a file blocks the way.
 */
#include "app/core/data_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include "test_common.hpp"

namespace halvorn::app {
namespace {
namespace fs = std::filesystem;
using platform::Environment;
using platform::PlatformKind;
using Variables = std::map<std::string, std::string>;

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
        // A directory that does not exist keeps the legacy lookup beside the program from deciding
        // a case.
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

    // auth.json does not count here, although the migration tests below accept it as a marker in
    // the old Windows location. The two lookups have different marker rules.
    testing::write_file(app_dir / "data" / "auth.json", "{}");
    EXPECT_EQ(resolve_data_dir(inputs), "/xdg/halvorn-guide") << "auth.json alone is no legacy marker";

    testing::write_file(app_dir / "data" / "setup.json", "{}");
    EXPECT_EQ(resolve_data_dir(inputs), (app_dir / "data").string());

    // The marker file is still in place, so this shows that the override is ranked above the
    // legacy directory.
    inputs.environment.set("HALVORN_DATA_DIR", "/chosen");
    EXPECT_EQ(resolve_data_dir(inputs), "/chosen");
}

// Windows paths of a packaged build, mapped into a temporary tree:
// C:\ProgramData -> <tmp>/ProgramData, C:\Users\a\AppData\Local -> <tmp>/Local, D:\ -> <tmp>/D.
class MigrationTest : public ::testing::Test {
  protected:
    // The starting inputs meet the conditions for a migration, so a test that expects none has to
    // change just the one thing it is about.
    MigrationTest() {
        inputs_.environment = Environment(
            Variables{{"PROGRAMDATA", "C:\\ProgramData"}, {"LOCALAPPDATA", "C:\\Users\\a\\AppData\\Local"}});
        inputs_.platform = PlatformKind::kWindows;
        inputs_.packaged_build = true;
        inputs_.app_dir = tmp_ / "app";
        inputs_.working_directory = tmp_ / "work";
    }

    // Swaps the first matching prefix for its folder and turns the remaining backslashes round:
    // "C:\ProgramData\Halvorn Guide" becomes "ProgramData/Halvorn Guide" under the temporary
    // directory. The prefixes end without a separator, so the rest brings its own.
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
        // Records the failure but still returns a path inside the temporary tree, so a wrong path
        // cannot touch real files.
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
    testing::write_file(old_location() / "auth.json", "{\"user\": \"old\"}");
    testing::write_file(old_location() / "current.m3u", "#EXTM3U\n");
    testing::write_file(old_location() / "startup.log", "old log\n");
    testing::write_file(old_location() / "backups" / "2025" / "current-20250101-000000.m3u", "old backup\n");
    testing::write_file(old_location() / "logos" / "old.png", "old logo");
    // An age of 400 days cannot be confused with the time at which the migration writes its copy.
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
    fs::last_write_time(old_location() / "current.m3u", old_time);
    fs::permissions(old_location() / "auth.json", fs::perms::owner_read | fs::perms::owner_write);
    // The target exists, holding no marker file.
    testing::write_file(target() / "startup.log", "new log\n");
    // This puts a logos folder in the target before the migration, so old.png must stay behind
    // even though no file of that name is there.
    testing::write_file(target() / "logos" / "new.png", "new logo");

    const std::string resolved = resolve_data_dir(inputs_);
    ASSERT_EQ(resolved, "C:\\ProgramData\\Halvorn Guide");
    migrate(resolved);

    EXPECT_EQ(testing::read_file(target() / "auth.json"), "{\"user\": \"old\"}");
    EXPECT_EQ(fs::status(target() / "auth.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(testing::read_file(target() / "current.m3u"), "#EXTM3U\n");
    EXPECT_EQ(fs::last_write_time(target() / "current.m3u"), old_time);
    EXPECT_EQ(testing::read_file(target() / "backups" / "2025" / "current-20250101-000000.m3u"),
              "old backup\n");
    // Entries already present are skipped whole, directories included.
    EXPECT_EQ(testing::read_file(target() / "startup.log"), "new log\n");
    EXPECT_TRUE(fs::exists(target() / "logos" / "new.png"));
    EXPECT_FALSE(fs::exists(target() / "logos" / "old.png"));
    // The old location is left as it was.
    EXPECT_EQ(testing::read_file(old_location() / "auth.json"), "{\"user\": \"old\"}");
    EXPECT_EQ(testing::read_file(old_location() / "startup.log"), "old log\n");
}

TEST_F(MigrationTest, ComparesTheLocationsAfterResolvingThem) {
    testing::write_file(old_location() / "setup.json", "{}");
    // The same folder in another spelling, with a "." part and a closing backslash. A plain text
    // comparison with the default location would miss it and copy nothing.
    migrate("C:\\ProgramData\\.\\Halvorn Guide\\");
    EXPECT_EQ(testing::read_file(target() / "setup.json"), "{}");
}

TEST_F(MigrationTest, TargetHoldingAMarkerGetsNothing) {
    testing::write_file(old_location() / "auth.json", "{}");
    testing::write_file(old_location() / "current.m3u", "#EXTM3U\n");
    // The marker file is empty: its presence is enough, whatever it holds.
    testing::write_file(target() / "epg-map.txt", "");
    migrate(resolve_data_dir(inputs_));
    EXPECT_FALSE(fs::exists(target() / "auth.json"));
    EXPECT_FALSE(fs::exists(target() / "current.m3u"));
}

TEST_F(MigrationTest, NothingHappensUnlessEveryConditionHolds) {
    struct Case {
        const char* label;
        // The lambdas in the table capture nothing, which is what lets them convert to this plain
        // function pointer.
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
        // Both trees are emptied first, so a case cannot pass or fail because of files from the
        // one before.
        fs::remove_all(old_location());
        fs::remove_all(target());
        testing::write_file(old_location() / (c.old_has_marker ? "auth.json" : "notes.txt"), "{}");
        // The change is made to a copy, which leaves the fixture's inputs valid for the next case.
        DataDirInputs inputs = inputs_;
        c.change(inputs);
        const std::string resolved = resolve_data_dir(inputs);
        migrate_previous_windows_data_location(inputs, resolved,
                                               [this](const std::string& path) { return to_local(path); });
        EXPECT_FALSE(fs::exists(target()));
        // With the override chosen, the resolved path is D:\guide, which maps to this folder;
        // checking the usual target alone would miss files copied there.
        EXPECT_FALSE(fs::exists(tmp_ / "D"));
    }
}

TEST(PrepareDataDirTest, CreatesTheStandingDirectoriesAndKeepsExistingOnes) {
    testing::TempDir tmp;
    const fs::path data_dir = tmp / "deep" / "data";
    prepare_data_dir(data_dir);
    EXPECT_TRUE(fs::is_directory(data_dir / "backups"));
    EXPECT_TRUE(fs::is_directory(data_dir / "logos"));

    testing::write_file(data_dir / "logos" / "a.png", "logo");
    // Preparing runs again over a filled directory and must neither fail nor clear it.
    prepare_data_dir(data_dir);
    EXPECT_EQ(testing::read_file(data_dir / "logos" / "a.png"), "logo");
}

TEST(PrepareDataDirTest, FailsWhenASubdirectoryCannotBeMade) {
    testing::TempDir tmp;
    // A plain file takes the name of the backups folder, so that folder cannot be created and the
    // error has to reach the caller.
    testing::write_file(tmp / "data" / "backups", "a file in the way");
    EXPECT_THROW(prepare_data_dir(tmp / "data"), fs::filesystem_error);
}

}  // namespace
}  // namespace halvorn::app
