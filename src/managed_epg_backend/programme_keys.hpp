#pragma once
// The programmes already written, as 96 bits of seeded 128-bit hashes of their keys in open-addressing
// tables: 12 bytes a slot, whatever the length of its texts, and 4 to 8 slots for 3 programmes.
// The keys are spread over many tables by their hash, so that growing one never holds two copies of
// them all. The hash is seeded afresh for every run, so no feed can be crafted to make two programmes
// collide.

#include <array>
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
    // 96 bits of the hash (the table holds 6 more); all zero marks an empty slot.
    struct Slot {
        std::uint32_t words[3] = {0, 0, 0};
        bool operator==(const Slot&) const = default;
    };
    struct Table {
        std::vector<Slot> slots;
        std::size_t size = 0;
    };
    static constexpr std::size_t kTables = 64;

    bool insert_hash(KeyHash hash);
    static void grow(Table& table);
    static std::uint64_t slot_low(const Slot& slot);  // where the slot's probing starts

    std::uint64_t seed_;
    std::array<Table, kTables> tables_;  // by the top 6 bits of the hash
    std::size_t size_ = 0;
    std::string key_;  // reused buffer of the encoded key
};

}  // namespace halvorn::managed_epg_backend
