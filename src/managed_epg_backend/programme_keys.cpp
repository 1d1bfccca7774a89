/*
 * Tells programmes seen for the first time from repeats. insert() packs the four texts into one
 * key, hash_bytes() turns that into 128 bits, and insert_hash() picks a table by the top 6 bits
 * and looks for 96 of the others in its slots. The texts are not kept, so two programmes count as
 * equal when those bits are equal. Calls share the key buffer and the tables without a lock, so
 * they must not overlap.
 */
#include "managed_epg_backend/programme_keys.hpp"

#include <cstring>
#include <random>
#include <string>

namespace halvorn::managed_epg_backend {

namespace {

// Has to be a power of two, because probing wraps with the slot count minus one as a bit mask;
// doubling in grow() keeps it one.
constexpr std::size_t kInitialSlots = 1 << 10;  // per table

std::uint64_t rotl(std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

// Every step can be undone, so different inputs stay different, while the shifts bring high bits
// down to the low ones that choose a slot.
std::uint64_t fmix(std::uint64_t k) {
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    k *= 0xc4ceb9fe1a85ec53ULL;
    k ^= k >> 33;
    return k;
}

std::uint64_t load64(const unsigned char* p) {
    std::uint64_t value = 0;
    std::memcpy(&value, p, sizeof value);  // little-endian hosts; the hash only has to be stable per run
    return value;
}

// Four fields, each preceded by its length, so no two different keys encode alike.
void encode_field(std::string& key, std::string_view field) {
    // Without the lengths, "ab" then "c" and "a" then "bc" would both become "abc".
    const auto length = static_cast<std::uint32_t>(field.size());
    key.append(reinterpret_cast<const char*>(&length), sizeof length);
    key.append(field);
}

}  // namespace

KeyHash hash_bytes(std::string_view bytes, std::uint64_t seed) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t length = bytes.size();
    const std::size_t blocks = length / 16;
    std::uint64_t h1 = seed;
    std::uint64_t h2 = seed;
    constexpr std::uint64_t c1 = 0x87c37b91114253d5ULL;
    constexpr std::uint64_t c2 = 0x4cf5ad432745937fULL;
    for (std::size_t i = 0; i < blocks; ++i) {
        std::uint64_t k1 = load64(data + i * 16);
        std::uint64_t k2 = load64(data + i * 16 + 8);
        k1 *= c1;
        k1 = rotl(k1, 31);
        k1 *= c2;
        h1 ^= k1;
        h1 = rotl(h1, 27);
        h1 += h2;
        h1 = h1 * 5 + 0x52dce729;
        k2 *= c2;
        k2 = rotl(k2, 33);
        k2 *= c1;
        h2 ^= k2;
        h2 = rotl(h2, 31);
        h2 += h1;
        h2 = h2 * 5 + 0x38495ab5;
    }
    const unsigned char* tail = data + blocks * 16;
    std::uint64_t k1 = 0;
    std::uint64_t k2 = 0;
    const std::size_t rest = length & 15;
    // Of 29 bytes, one block leaves a tail of 13: its bytes 8 to 12 go into k2 at shifts 0 to 32,
    // its bytes 0 to 7 into k1 below.
    for (std::size_t i = rest; i > 8; --i) k2 ^= std::uint64_t{tail[i - 1]} << ((i - 9) * 8);
    if (rest > 8) {
        k2 *= c2;
        k2 = rotl(k2, 33);
        k2 *= c1;
        h2 ^= k2;
    }
    for (std::size_t i = std::min<std::size_t>(rest, 8); i > 0; --i)
        k1 ^= std::uint64_t{tail[i - 1]} << ((i - 1) * 8);
    if (rest > 0) {
        k1 *= c1;
        k1 = rotl(k1, 31);
        k1 *= c2;
        h1 ^= k1;
    }
    h1 ^= length;
    h2 ^= length;
    h1 += h2;
    h2 += h1;
    h1 = fmix(h1);
    h2 = fmix(h2);
    h1 += h2;
    h2 += h1;
    return {h1, h2};
}

SeenProgrammes::SeenProgrammes(std::uint64_t seed) : seed_(seed) {
    if (seed_ == 0) {
        std::random_device random;
        seed_ = (std::uint64_t{random()} << 32) ^ random();
    }
    for (Table& table : tables_) table.slots.resize(kInitialSlots);
}

bool SeenProgrammes::insert(std::string_view channel, std::string_view start, std::string_view stop,
                            std::string_view title) {
    key_.clear();
    encode_field(key_, channel);
    encode_field(key_, start);
    encode_field(key_, stop);
    encode_field(key_, title);
    return insert_hash(hash_bytes(key_, seed_));
}

std::uint64_t SeenProgrammes::slot_low(const Slot& slot) {
    return std::uint64_t{slot.words[0]} | (std::uint64_t{slot.words[1]} << 32);
}

bool SeenProgrammes::insert_hash(KeyHash hash) {
    // The shift leaves 0 to 63, one value per table. A table of 1024 slots holds 768 entries: the
    // next call finds 769 * 4 = 3076 above 3072 and doubles it first, even if its key proves to be
    // a duplicate.
    Table& table = tables_[hash.high >> 58];
    // Linear probing stays short below three quarters full.
    if ((table.size + 1) * 4 > table.slots.size() * 3) grow(table);
    Slot slot{{static_cast<std::uint32_t>(hash.low), static_cast<std::uint32_t>(hash.low >> 32),
               static_cast<std::uint32_t>(hash.high)}};
    // An all-zero slot would read as empty, so this hash is stored as 1, 0, 0 and equals a hash
    // with those words in the same table.
    if (slot == Slot{}) slot.words[0] = 1;
    const std::size_t mask = table.slots.size() - 1;
    // Ends because at least a quarter of the slots stay empty. Entries are never removed, so an
    // empty slot proves that the hash is absent.
    for (std::size_t index = slot_low(slot) & mask;; index = (index + 1) & mask) {
        if (table.slots[index] == slot) return false;
        if (table.slots[index] == Slot{}) {
            table.slots[index] = slot;
            ++table.size;
            ++size_;
            return true;
        }
    }
}

void SeenProgrammes::grow(Table& table) {
    // Allocated before the swap, so a failed allocation leaves the table as it was.
    std::vector<Slot> old(table.slots.size() * 2);
    old.swap(table.slots);
    const std::size_t mask = table.slots.size() - 1;
    for (const Slot& slot : old) {
        if (slot == Slot{}) continue;
        // The mask is wider now, so each start is worked out again; the entries are already
        // distinct and need no comparison.
        std::size_t index = slot_low(slot) & mask;
        while (!(table.slots[index] == Slot{})) index = (index + 1) & mask;
        table.slots[index] = slot;
    }
}

}  // namespace halvorn::managed_epg_backend
