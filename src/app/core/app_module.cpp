/*
 * Carries out the core object's file work: loading, saving and backing up the playlist, and
 * appending to the two logs. Paths come from data_path, so set_data_dir has to run before these
 * methods. The kSaveChannels operation starts out bound to save_channels_core, which a module may
 * later wrap.
 */
#include "app/core/app_module.hpp"

#include "app/core/app_config.hpp"
#include "app/core/backups.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

#include <iostream>

namespace halvorn::app {

// Members are initialised in declaration order, so options_ must stay declared before templates_:
// templates_dir() reads it.
AppModule::AppModule(CoreOptions options)
    : options_(std::move(options)), templates_(std::make_unique<web::TemplateRenderer>(templates_dir())) {
    operation(kSaveChannels).set([this](const std::vector<PlaylistChannel>& rows, BackupPolicy backup) {
        save_channels_core(rows, backup);
    });
}

util::Json AppModule::load_app_config() const { return load_app_config_file(data_path(kAppConfig)); }

std::optional<std::filesystem::path> AppModule::backup_file(const std::filesystem::path& path) const {
    return create_backup_copy(path, std::nullopt);
}

std::optional<std::filesystem::path> AppModule::create_backup_copy(const std::filesystem::path& path,
                                                                   std::optional<std::string> stamp) const {
    return app::create_backup_copy(data_path(kBackupDir), path, std::move(stamp));
}

std::vector<PlaylistChannel> AppModule::load_current() const {
    auto text = util::read_file_if_exists(data_path(kCurrentPlaylist));
    if (!text) return {};
    // Repaired for reading only: the file keeps its bytes until the next save.
    return parse_stored_playlist(*text);
}

void AppModule::save_channels_core(const std::vector<PlaylistChannel>& rows, BackupPolicy backup) const {
    // Held over both steps, so no other save can replace the file between its backup and the
    // write.
    auto lock = lock_playlist();
    auto path = data_path(kCurrentPlaylist);
    // Without an old playlist this gives nullopt and the save goes on; a failed copy throws before
    // the old file is touched.
    if (backup == BackupPolicy::kBackUpFirst) backup_file(path);
    util::atomic_write_file(path, build_m3u(rows));
}

void AppModule::write_startup_log(std::string_view message) const {
    std::string entry = "[" + util::local_log_stamp() + "] " + std::string(message) + "\n";
    util::append_to_file(data_path(kStartupLog), entry);
    std::cout << message << std::endl;
}

void AppModule::write_error_log(std::string_view error_id, std::string_view record_body) const {
    std::string record =
        "[" + util::local_log_stamp() + "] ERROR " + std::string(error_id) + "\n" + std::string(record_body);
    util::append_to_file(data_path(kErrorLog), record);
}

}  // namespace halvorn::app
