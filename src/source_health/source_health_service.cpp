#include "source_health/source_health_service.hpp"

#include <fstream>

namespace halvorn::source_health {

SourceHealthService::SourceHealthService(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

nlohmann::json SourceHealthService::load() const {
    std::ifstream in(data_dir_ / "source-health.json", std::ios::binary);
    if (!in) return nlohmann::json::object();
    auto parsed = nlohmann::json::parse(in, nullptr, false);
    return parsed.is_object() ? parsed : nlohmann::json::object();
}

}  // namespace halvorn::source_health
