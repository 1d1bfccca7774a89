#pragma once
// The core object handed to every extension: configuration values, the web application, the
// replaceable operations and the runtime-object slots, plus the ordinary core operations.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/core/config.hpp"
#include "app/core/operation_slot.hpp"
#include "app/core/page_context_registry.hpp"
#include "app/model/playlist.hpp"
#include "platform/environment.hpp"
#include "util/json_file.hpp"
#include "web/application.hpp"
#include "web/templates.hpp"

namespace halvorn::app {

struct CoreOptions {
    platform::Environment environment = platform::Environment::current();
    platform::PlatformKind platform = platform::current_platform();
    bool packaged_build = false;
    std::filesystem::path app_dir;       // the legacy `data` directory lives here
    std::filesystem::path resource_dir;  // holds templates/ and static/
    std::filesystem::path working_directory = std::filesystem::current_path();
    // Maps a platform path text to a local path (identity except in tests of other platforms).
    std::function<std::filesystem::path(const std::string&)> to_local_path;
};

// Whether a playlist save copies the old file to `backups` first.
enum class BackupPolicy { kBackUpFirst, kNoBackup };

// The replaceable playlist save (the channel library wraps it to mirror the rows).
using SaveChannels = void(const std::vector<PlaylistChannel>& rows, BackupPolicy backup);
inline constexpr OperationKey<SaveChannels> kSaveChannels{"save_channels"};

class AppModule {
  public:
    explicit AppModule(CoreOptions options);
    AppModule(const AppModule&) = delete;
    AppModule& operator=(const AppModule&) = delete;

    // Configuration values, fixed once start-up is over.
    std::string app_version = "0.0.0";
    const CoreOptions& options() const { return options_; }
    const platform::Environment& environment() const { return options_.environment; }
    bool packaged_build() const { return options_.packaged_build; }
    const std::filesystem::path& app_dir() const { return options_.app_dir; }
    const std::filesystem::path& resource_dir() const { return options_.resource_dir; }
    const std::filesystem::path& data_dir() const { return data_dir_; }
    void set_data_dir(std::filesystem::path data_dir) { data_dir_ = std::move(data_dir); }
    // A file of the data directory by its configured name (`kCurrentPlaylist`, ...).
    std::filesystem::path data_path(std::string_view name) const { return data_dir_ / std::string(name); }
    std::filesystem::path templates_dir() const { return options_.resource_dir / "templates"; }
    std::filesystem::path static_dir() const { return options_.resource_dir / "static"; }

    web::Application& web() { return web_; }
    const web::Application& web() const { return web_; }
    const web::TemplateRenderer& templates() const { return *templates_; }

    // The replaceable operations, each declared by its owning module with an OperationKey.
    template <class Signature>
    OperationSlot<Signature>& operation(const OperationKey<Signature>& key) const {
        return operations_.slot(key);
    }
    RuntimeSlots runtime;
    // Keys of the dashboard context, one contributor per owning module.
    PageContextRegistry page_context;
    // Lines a module adds to the start-up log once the address is known (the sign-in source, ...).
    void add_startup_report(std::function<void(const AppModule&)> report) {
        startup_reports_.push_back(std::move(report));
    }
    const std::vector<std::function<void(const AppModule&)>>& startup_reports() const {
        return startup_reports_;
    }
    // Background loops started once this process serves (not after a hand-over), by name: the guide
    // scheduler, ... Setting a name again replaces its starter.
    void set_background_worker(const std::string& name, std::function<void()> start) {
        for (auto& [existing, starter] : background_workers_) {
            if (existing == name) {
                starter = std::move(start);
                return;
            }
        }
        background_workers_.emplace_back(name, std::move(start));
    }
    const std::vector<std::pair<std::string, std::function<void()>>>& background_workers() const {
        return background_workers_;
    }

    // Ordinary core operations.
    util::Json load_app_config() const;
    util::Json load_json(const std::filesystem::path& path, const util::Json& defaults) const {
        return util::load_json(path, defaults);
    }
    void save_json(const std::filesystem::path& path, const util::Json& value) const {
        util::save_json(path, value);
    }
    // A copy in `backups` before a file is replaced; nullopt when the file does not exist.
    std::optional<std::filesystem::path> backup_file(const std::filesystem::path& path) const;
    std::optional<std::filesystem::path> create_backup_copy(const std::filesystem::path& path,
                                                            std::optional<std::string> stamp) const;
    // Rows of the playlist in file order; empty when there is none. Invalid UTF-8 reads as U+FFFD.
    std::vector<PlaylistChannel> load_current() const;
    // Held across every read-change-write of the playlist (recursive, so the core save can take it too).
    std::unique_lock<std::recursive_mutex> lock_playlist() const { return std::unique_lock(playlist_mutex_); }
    // Held across every read-change-write of a settings file that several modules write, so no
    // writer loses another's change: app-config.json (setup, deployment and sharing forms) and
    // epg-automation.json (automation save, setup save, guide mode). Loaders never take them.
    std::unique_lock<std::mutex> lock_app_config() const { return std::unique_lock(app_config_mutex_); }
    std::unique_lock<std::mutex> lock_automation_config() const {
        return std::unique_lock(automation_config_mutex_);
    }

    // Drawn once per process; a session signed in by another run counts as signed out.
    const std::string& runtime_session_id() const { return runtime_session_id_; }
    void set_runtime_session_id(std::string id) { runtime_session_id_ = std::move(id); }

    void write_startup_log(std::string_view message) const;
    void write_error_log(std::string_view error_id, std::string_view record_body) const;

  private:
    void save_channels_core(const std::vector<PlaylistChannel>& rows, BackupPolicy backup) const;

    CoreOptions options_;
    OperationTable operations_;
    std::vector<std::function<void(const AppModule&)>> startup_reports_;
    std::filesystem::path data_dir_;
    std::string runtime_session_id_;
    web::Application web_;
    std::unique_ptr<web::TemplateRenderer> templates_;
    mutable std::recursive_mutex playlist_mutex_;
    mutable std::mutex app_config_mutex_;
    mutable std::mutex automation_config_mutex_;
    // Last, so it ends first: a worker that owns its thread stops it while everything it reads lives.
    std::vector<std::pair<std::string, std::function<void()>>> background_workers_;
};

}  // namespace halvorn::app
