/*
 * Makes a gzip copy of the generated guide and hands it out only while it matches that guide. The
 * copy carries the guide's modification time and, in its gzip trailer, the guide's size; readers
 * compare both instead of keeping a separate record. A build can write the copy ahead of time, and
 * a request that finds none that matches writes it on the spot. Writers share one mutex, which
 * also guards the memory of the last failed request-time write.
 */
#include "app/guide/guide_gzip.hpp"

#include <array>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "app/core/app_module.hpp"
#include "app/core/config.hpp"
#include "app/core/error_pages.hpp"
#include "util/build_temporary.hpp"
#include "util/file_io.hpp"
#include "util/gzip.hpp"

namespace halvorn::app {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kReadPieceBytes = 256 * 1024;
// Gzip header and trailer: no valid compressed file is shorter.
constexpr std::uint64_t kSmallestGzip = 18;

[[noreturn]] void throw_errno(int error, const std::string& action, const fs::path& path) {
    throw std::system_error(error, std::generic_category(), action + " " + util::path_to_utf8(path));
}

// What identifies one installed guide file.
struct GuideStamp {
    std::uint64_t device = 0;
    // Together with the device, this can tell a replacement file from the old one even when size
    // and time agree.
    std::uint64_t file_id = 0;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;

    bool operator==(const GuideStamp&) const = default;
};

GuideStamp stamp_of(const util::FileStatus& status) {
    return {status.device, status.file_id, status.size, status.modified_ns()};
}

// Gives nullopt for a missing or non-regular file, which compares unequal to any real stamp.
std::optional<GuideStamp> stamp_at(const fs::path& path) {
    const std::optional<util::FileStatus> status = util::file_status(path);
    if (!status || !status->regular) return std::nullopt;
    return stamp_of(*status);
}

// A write may take only part of the bytes: if 4 of 10 are accepted, the loop goes round again with
// the other 6.
void write_all(int descriptor, std::string_view bytes, const fs::path& path) {
    while (!bytes.empty()) {
        const long long written = util::write_some(descriptor, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            throw_errno(errno, "Cannot write", path);
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

// One writer at a time, so that a slow compression of an older guide never lands after a newer one.
std::mutex& writer_mutex() {
    static std::mutex mutex;
    return mutex;
}

// The guide whose compression failed last, so that a polled public address does not retry it per
// request.
struct FailedWrite {
    fs::path guide;
    GuideStamp stamp;
};
std::optional<FailedWrite>& last_failed_write() {
    static std::optional<FailedWrite> failed;
    return failed;
}

void log_failure(const AppModule& core, const fs::path& compressed, const std::exception& error) {
    try {
        core.write_error_log(new_error_id(), "Halvorn Guide v" + core.app_version + "\nCannot write " +
                                                 util::path_to_utf8(compressed) + ": " + error.what() + "\n" +
                                                 std::string(72, '-') + "\n");
    } catch (...) {
        // Logging must not fail the build that already installed its guide.
    }
}

}  // namespace

// Returns false, installing nothing, when the guide changed during compression; throws on read or
// write errors.
bool write_guide_gzip(const fs::path& guide, const fs::path& compressed) {
    std::lock_guard lock(writer_mutex());
    util::FileDescriptor source(util::open_for_reading(guide));
    if (!source.valid()) throw_errno(errno, "Cannot read", guide);
    const std::optional<util::FileStatus> status = util::file_status(source.get());
    if (!status) throw_errno(errno, "Cannot inspect", guide);
    // Taken from the open descriptor, so it describes the very file being compressed, even if the
    // path is replaced later.
    const GuideStamp read_stamp = stamp_of(*status);

    util::BuildTemporary temporary(compressed);
    util::GzipEncoder encoder;
    const util::ByteSink sink = [&](std::string_view piece) {
        write_all(temporary.descriptor(), piece, temporary.path());
    };
    std::string buffer(kReadPieceBytes, '\0');
    for (;;) {
        const long long got = util::read_some(source.get(), buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            throw_errno(errno, "Cannot read", guide);
        }
        if (got == 0) break;
        encoder.write(std::string_view(buffer.data(), static_cast<std::size_t>(got)), sink);
    }
    // Must come before the stamping below, because output written afterwards would move the
    // modification time again.
    encoder.finish(sink);
    // The guide's own modification time marks which guide this copy was made from.
    if (!util::set_file_times(temporary.descriptor(), *status))
        throw_errno(errno, "Cannot stamp", temporary.path());
    // Looks the path up again: a guide that was replaced, rewritten or removed meanwhile no longer
    // equals the stamp.
    if (stamp_at(guide) != read_stamp) return false;
    temporary.install();
    return true;
}

// A false result is ignored here, since a later request makes the copy if it is still needed.
void write_hosted_guide_gzip(const AppModule& core) noexcept {
    const fs::path compressed = core.data_path(kGeneratedGuideGz);
    try {
        write_guide_gzip(core.data_path(kGeneratedGuide), compressed);
    } catch (const std::exception& error) {
        log_failure(core, compressed, error);
    }
}

std::shared_ptr<web::OpenFile> open_current_guide_gzip(const fs::path& guide, const fs::path& compressed) {
    const std::optional<GuideStamp> current = stamp_at(guide);
    if (!current) return nullptr;
    // The checks below use this descriptor, so the file verified is the file returned.
    auto file = std::make_shared<web::OpenFile>(util::open_for_reading(compressed));
    if (file->descriptor() < 0) return nullptr;
    const std::optional<util::FileStatus> status = util::file_status(file->descriptor());
    // The minimum size also keeps the subtraction of 4 below from wrapping around.
    if (!status || !status->regular || status->size < kSmallestGzip) return nullptr;
    if (status->modified_ns() != current->modified_ns) return nullptr;
    // The trailer ends with the uncompressed size modulo 2^32 (one member, as written above).
    std::array<unsigned char, 4> trailer{};
    if (util::read_at(file->descriptor(), trailer.data(), trailer.size(), status->size - 4) != 4)
        return nullptr;
    // Least significant byte first: 00 00 10 00 gives 0x10 << 16, or 1048576 bytes.
    const std::uint32_t size = std::uint32_t{trailer[0]} | std::uint32_t{trailer[1]} << 8 |
                               std::uint32_t{trailer[2]} << 16 | std::uint32_t{trailer[3]} << 24;
    // The cast applies the same modulo, so a guide of 2^32 + 10 bytes compares as 10.
    if (size != static_cast<std::uint32_t>(current->size)) return nullptr;
    return file;
}

std::shared_ptr<web::OpenFile> current_hosted_guide_gzip(const AppModule& core) {
    const fs::path guide = core.data_path(kGeneratedGuide);
    const fs::path compressed = core.data_path(kGeneratedGuideGz);
    if (auto file = open_current_guide_gzip(guide, compressed)) return file;
    {
        // This lock ends with the block because write_guide_gzip takes the same non-recursive
        // mutex.
        std::lock_guard lock(writer_mutex());
        const std::optional<GuideStamp> current = stamp_at(guide);
        if (!current) return nullptr;
        auto& failed = last_failed_write();
        // A guide with a different stamp gets a fresh attempt.
        if (failed && failed->guide == guide && failed->stamp == *current) return nullptr;
    }
    try {
        // The guide changed during the write, so a copy is served only if one already matches the
        // new guide.
        if (!write_guide_gzip(guide, compressed)) return open_current_guide_gzip(guide, compressed);
    } catch (const std::exception& error) {
        log_failure(core, compressed, error);
        std::lock_guard lock(writer_mutex());
        if (const auto stamp = stamp_at(guide)) last_failed_write() = FailedWrite{guide, *stamp};
        return nullptr;
    }
    return open_current_guide_gzip(guide, compressed);
}

}  // namespace halvorn::app
