#pragma once
// Small fixtures shared by the test programs.

#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace halvorn::testing {

// The helpers below use the standard library alone, never util/, so the tests of util/fs and
// util/json_file check those functions against an independent reader and writer. They throw on any
// failure: a test that meets a missing file stops with the path in its failure message.

// The whole file, byte for byte.
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string() + ": " + std::strerror(errno));
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Replaces the file with these bytes, creating its parent directories.
inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// An executable shell script with this body.
inline std::filesystem::path write_script(const std::filesystem::path& path, std::string_view body) {
    write_file(path, "#!/bin/sh\n" + std::string(body));
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
}

// The content of gzip-compressed bytes.
inline std::string gunzip(std::string_view compressed) {
    z_stream stream{};
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) throw std::runtime_error("inflateInit2 failed");
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    stream.avail_in = static_cast<uInt>(compressed.size());
    std::string out;
    std::string buffer(1 << 16, '\0');
    int status = Z_OK;
    while (status == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
        stream.avail_out = static_cast<uInt>(buffer.size());
        status = inflate(&stream, Z_NO_FLUSH);
        out.append(buffer.data(), buffer.size() - stream.avail_out);
    }
    inflateEnd(&stream);
    if (status != Z_STREAM_END) throw std::runtime_error("corrupt gzip data");
    return out;
}

// A file of tests/data/ (real guides, see tests/data/README.md). Throws when it is missing, so the
// test fails naming the path rather than running on empty data.
inline std::filesystem::path data_file(std::string_view name) {
    auto path = std::filesystem::path(HALVORN_TEST_DATA_DIR) / name;
    if (!std::filesystem::is_regular_file(path)) {
        throw std::runtime_error("missing test data file " + path.string() + " (tests/data/README.md)");
    }
    return path;
}

// The content of a file of tests/data/, unpacked when it is stored gzip-compressed (name.gz).
inline std::string read_data_file(std::string_view name) {
    const std::string bytes = read_file(data_file(name));
    return name.ends_with(".gz") ? gunzip(bytes) : bytes;
}

// A fresh directory under the system temp directory, removed with everything in it at scope end.
class TempDir {
  public:
    TempDir() {
        std::random_device random;
        for (int attempt = 0; attempt < 100; ++attempt) {
            auto candidate = std::filesystem::temp_directory_path() /
                             ("halvorn-test-" + std::to_string(random()) + std::to_string(random()));
            if (std::filesystem::create_directory(candidate)) {
                path_ = candidate;
                return;
            }
        }
        throw std::runtime_error("could not create a temporary directory");
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& child) const { return path_ / child; }

  private:
    std::filesystem::path path_;
};

// The process environment, changed for this process and the children it starts. On Windows an
// empty value removes the variable (the C run-time cannot store one).
inline void set_environment_variable(const std::string& name, const std::string& value) {
#ifdef _WIN32
    ::_putenv_s(name.c_str(), value.c_str());
#else
    ::setenv(name.c_str(), value.c_str(), 1);
#endif
}
inline void unset_environment_variable(const std::string& name) {
#ifdef _WIN32
    ::_putenv_s(name.c_str(), "");
#else
    ::unsetenv(name.c_str());
#endif
}

// Sets or unsets one environment variable for the life of the guard, then restores it.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) previous_ = old;
        if (value) {
            set_environment_variable(name_, *value);
        } else {
            unset_environment_variable(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() {
        if (previous_) {
            set_environment_variable(name_, *previous_);
        } else {
            unset_environment_variable(name_);
        }
    }

  private:
    std::string name_;
    std::optional<std::string> previous_;
};

}  // namespace halvorn::testing
