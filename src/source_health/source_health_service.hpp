#pragma once

#include <filesystem>

#include <nlohmann/json.hpp>

namespace halvorn::source_health {

// Probes channel streams and keeps the results in source-health.json of the data directory.
class SourceHealthService {
  public:
    explicit SourceHealthService(std::filesystem::path data_dir);

    // The stored health object; an empty object before the first run or when the file is unreadable.
    nlohmann::json load() const;

  private:
    std::filesystem::path data_dir_;
};

}  // namespace halvorn::source_health
