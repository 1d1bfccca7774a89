/*
 * Turns the counts from a caller-supplied XMLTV check into a readiness record, and that record
 * into JSON, with failures ending up as its message.
 */
#include "guide_discovery/guide_discovery_runtime.hpp"

#include "util/errors.hpp"
#include "util/file_io.hpp"

namespace halvorn::guide_discovery {

util::Json to_json(const GuideReadiness& readiness) {
    return util::Json{
        {"ready", readiness.ready},           {"channels", readiness.channels},
        {"programmes", readiness.programmes}, {"output_path", readiness.output_path},
        {"message", readiness.message},
    };
}

GuideReadiness generated_guide_readiness(const std::filesystem::path& path, const XmltvValidator& validate) {
    GuideReadiness readiness;
    // Set before the check runs, so that a record of a failed check also names the file.
    readiness.output_path = util::path_to_utf8(path);
    XmltvChildCounts counts;
    try {
        counts = validate(path);
    } catch (const std::exception& failure) {
        // The check's own message (a UserError) or, for anything else, its description: this record
        // is only ever shown as advice and must never fail.
        readiness.message = failure.what();
        return readiness;
    }
    readiness.channels = counts.channels;
    readiness.programmes = counts.programmes;
    // Both counts must be positive. With 12 channels and 0 programmes the guide is not ready, but
    // the record still reports the 12.
    readiness.ready = counts.channels > 0 && counts.programmes > 0;
    readiness.message = readiness.ready
                            ? "Guide ready with " + std::to_string(counts.channels) + " channels and " +
                                  std::to_string(counts.programmes) + " programmes."
                            : std::string(kGuideNotUsableMessage);
    return readiness;
}

}  // namespace halvorn::guide_discovery
