#pragma once
// Deployment settings (`app-config.json`).

#include <filesystem>

#include "util/json_file.hpp"

namespace halvorn::app {

util::Json default_app_config();

// Reads the file over the defaults and normalises: bind_host (empty/null -> "127.0.0.1", trimmed),
// bind_port (whole number from text or number, fractions truncated, clamped to 1..65535, anything
// else 8790), public_base_url (trimmed, trailing "/" removed), grabber_log_path (trimmed). Text
// keys of the wrong JSON type read as their defaults. Extra keys are kept.
util::Json normalize_app_config(util::Json config);
util::Json load_app_config_file(const std::filesystem::path& path);

}  // namespace halvorn::app
