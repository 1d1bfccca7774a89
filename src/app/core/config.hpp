/*
 * Fixes the names under which data is kept and the upload limits in bytes. The names are relative,
 * and AppModule::data_path joins them to the data directory. Changing one leaves the file of an
 * existing installation unread under its old name.
 */
#pragma once
// Names and limits of the core: data-directory files, size limits.

#include <cstddef>

namespace halvorn::app {

inline constexpr const char* kBackupDir = "backups";
inline constexpr const char* kLogoDir = "logos";
// The marker lists in data_dir.hpp repeat this and several other names as literals, so a rename
// has to be made there too.
inline constexpr const char* kCurrentPlaylist = "current.m3u";
inline constexpr const char* kCurrentXmltv = "current.xml";
inline constexpr const char* kChannelsXml = "halvorn-channels.xml";
inline constexpr const char* kRealGuideXml = "halvorn-real-guide.xml";
inline constexpr const char* kEpgMap = "epg-map.txt";
inline constexpr const char* kEpgAutomationConfig = "epg-automation.json";
inline constexpr const char* kEpgAutomationStatus = "epg-automation-status.json";
inline constexpr const char* kEpgJobHistory = "epg-job-history.json";
inline constexpr const char* kSetupState = "setup.json";
inline constexpr const char* kAppConfig = "app-config.json";
inline constexpr const char* kJellyfinConfig = "jellyfin.json";
inline constexpr const char* kAuthConfig = "auth.json";
inline constexpr const char* kStartupLog = "startup.log";
inline constexpr const char* kErrorLog = "errors.log";
inline constexpr const char* kFeedbackDir = "feedback";
inline constexpr const char* kFeedbackOutbox = "feedback/outbox";
inline constexpr const char* kFeedbackSent = "feedback/sent";
inline constexpr const char* kFeedbackConfig = "feedback.json";
inline constexpr const char* kGeneratedGuide = "generated-guide.xml";
inline constexpr const char* kSecretKeyFile = ".secret-key";

inline constexpr std::size_t kMaxPlaylistUploadBytes = 16777216;
inline constexpr std::size_t kMaxLogoUploadBytes = 8388608;
inline constexpr std::size_t kMaxXmlUploadBytes = 134217728;
// Caps the whole request body, so it must not fall below the largest upload limit above: 134217728
// is 128 * 1024 * 1024, or 128 MiB.
inline constexpr std::size_t kRequestBodyLimitBytes = 134217728;

}  // namespace halvorn::app
