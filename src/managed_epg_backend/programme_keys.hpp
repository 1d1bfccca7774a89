#pragma once
// The programmes already written, as 128-bit hashes of their keys in one open-addressing table: 16
// bytes a programme, whatever the length of its texts. The hash is seeded afresh for every run, so no
// feed can be crafted to make two programmes collide.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace halvorn::managed_epg_backend {

struct KeyHash {
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    bool operator==(const KeyHash&) const = default;
};

// MurmurHash3 (x64, 128 bits) of `bytes` with a seed.
KeyHash hash_bytes(std::string_view bytes, std::uint64_t seed);

class SeenProgrammes {
  public:
    // `seed` 0 draws one at random.
    explicit SeenProgrammes(std::uint64_t seed = 0);

    // Adds the key of (channel, start, stop, title); false when it was there already.
    bool insert(std::string_view channel, std::string_view start, std::string_view stop,
                std::string_view title);
    std::size_t size() const { return size_; }

  private:
    bool insert_hash(KeyHash hash);
    void grow();

    std::uint64_t seed_;
    std::vector<KeyHash> slots_;  // all zero: empty
    std::size_t size_ = 0;
    std::string key_;  // reused buffer of the encoded key
};

}  // namespace halvorn::managed_epg_backend
