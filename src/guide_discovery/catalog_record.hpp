#pragma once
// What discovery reads of one guide catalogue record, and a reader of the cache file that hands out
// these records one by one without building a JSON document of the whole catalogue (13 MB of text
// become hundreds of MB as a document, and parsing it dominated the first lookup after a refresh).

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_file.hpp"

namespace halvorn::guide_discovery {

// Field values as text: strings as they are, numbers in their JSON form, any other kind empty.
struct CatalogSource {
    std::string url;
    std::string format;
    std::string host;
    bool operator==(const CatalogSource&) const = default;
};

struct CatalogRecord {
    std::string channel;
    std::string feed;
    std::string site;
    std::string site_id;
    std::string site_name;
    std::string lang;
    std::string url;
    std::string host;
    bool has_sources = false;            // `sources` is a list
    std::vector<CatalogSource> sources;  // its elements that are objects, in order
    bool operator==(const CatalogRecord&) const = default;
};

// A field of a catalogue element as text: strings as they are, numbers in their JSON form, anything
// else empty.
std::string catalog_field(const util::Json& element, const char* key);

// The record of one catalogue element; none when the element is not an object.
std::optional<CatalogRecord> catalog_record(const util::Json& element);

// Reads the text of a cache file (`{"updated_at": ..., "items": [...]}`, valid UTF-8): sets
// `updated_at` (0 unless a number) and calls `visit` for every element of `items` in order, with
// nullptr for an element that is not an object (the record may be moved from). Returns false when
// the text is not exactly such a document or uses a form this reader leaves to the document parser
// (a repeated `items`, an `items` that is not a list); records visited before then are to be
// discarded. Whatever it accepts, the JSON document parser accepts with the same values.
bool scan_catalog_cache(std::string_view text, long long& updated_at,
                        const std::function<void(CatalogRecord*)>& visit);

}  // namespace halvorn::guide_discovery
