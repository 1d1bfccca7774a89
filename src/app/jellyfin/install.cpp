#include "app/jellyfin/install.hpp"

#include "app/core/app_module.hpp"

namespace halvorn::app::jellyfin {
namespace {

util::Json default_jellyfin_status() {
    return {{"configured", false},
            {"authenticated", false},
            {"reachable", false},
            {"server_name", ""},
            {"version", ""},
            {"operating_system", ""},
            {"live_tv_checked", false},
            {"live_tv_enabled", false},
            {"channel_count", nullptr},
            {"program_count", nullptr},
            {"guide_days", nullptr},
            {"live_tv_error", ""},
            {"message", ""}};
}

// Runs after the playlist and guide contributors, whose counts it repeats.
void add_jellyfin_context(const PageRequest&, util::Json& context) {
    auto count_of = [&](const char* key) {
        auto found = context.find(key);
        return found != context.end() && found->is_number_integer() ? found->get<long long>() : 0LL;
    };
    long long total = context.contains("channels") && context["channels"].is_array()
                          ? static_cast<long long>(context["channels"].size())
                          : 0;
    context["jellyfin_status"] = default_jellyfin_status();
    context["jellyfin_sync"] = {{"available", false},
                                {"total", total},
                                {"in_jellyfin", 0},
                                {"missing_jellyfin", 0},
                                {"with_guide", count_of("matched_count")},
                                {"without_guide", count_of("unmatched_count") + count_of("suggested_count")},
                                {"healthy", 0},
                                {"jellyfin_only", 0},
                                {"rows", util::Json::array()},
                                {"extras", util::Json::array()},
                                {"error", ""}};
}

}  // namespace

void install(AppModule& core) { core.page_context.add("jellyfin", add_jellyfin_context); }

}  // namespace halvorn::app::jellyfin
