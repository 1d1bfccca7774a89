#pragma once
// Form bodies: application/x-www-form-urlencoded and multipart/form-data. Pure functions over bytes,
// so they can be fuzzed and tested without a server.
//
// Field names and values are always valid UTF-8: bytes that are not (a raw %FF) are replaced with
// U+FFFD on input, so no stored file or page ever has to cope with them. File contents stay bytes.

#include <cstddef>
#include <iosfwd>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvorn::web {

// A form beyond these is refused whole (FormTooLarge, answered with 413). The parsed form itself is
// a small multiple of its body whatever the count (a field costs two or three bytes beside its text);
// the count bound protects what handlers build per field.
inline constexpr std::size_t kMaxFormFields = 2'000'000;
// Text parts of one multipart form together; file parts are not counted (they may stay on disk).
inline constexpr std::size_t kMaxMultipartTextBytes = 16 * 1024 * 1024;

class FormTooLarge : public std::length_error {
  public:
    using std::length_error::length_error;
};

// The bytes of an uploaded file: held in memory, or a view into a spooled request body that the
// view keeps alive.
class UploadBytes {
  public:
    UploadBytes() = default;
    UploadBytes(std::string bytes) : owned_(std::move(bytes)) {}
    UploadBytes(const char* bytes) : owned_(bytes) {}
    UploadBytes(std::shared_ptr<const void> owner, std::string_view view)
        : owner_(std::move(owner)), view_(view) {}

    std::string_view view() const { return owner_ ? view_ : std::string_view(owned_); }
    operator std::string_view() const { return view(); }
    std::size_t size() const { return view().size(); }
    bool empty() const { return view().empty(); }
    const char* data() const { return view().data(); }
    // Whether the bytes live in a spool file rather than in memory.
    bool spooled() const { return owner_ != nullptr; }

    friend bool operator==(const UploadBytes& a, const UploadBytes& b) { return a.view() == b.view(); }
    friend bool operator==(const UploadBytes& a, std::string_view b) { return a.view() == b; }
    friend bool operator==(const UploadBytes& a, const std::string& b) { return a.view() == b; }
    friend bool operator==(const UploadBytes& a, const char* b) { return a.view() == b; }
    friend std::ostream& operator<<(std::ostream& out, const UploadBytes& bytes);

  private:
    std::string owned_;
    std::shared_ptr<const void> owner_;
    std::string_view view_;
};

struct UploadedFile {
    std::string field_name;
    std::string filename;  // as sent by the browser (may be empty)
    std::string content_type;
    UploadBytes bytes;
};

// The fields of a form in order, as views into the form's text; valid while the form is not changed.
class FieldList {
  public:
    using value_type = std::pair<std::string_view, std::string_view>;

    class iterator {
      public:
        using value_type = FieldList::value_type;
        using reference = value_type;
        using pointer = void;
        using difference_type = std::ptrdiff_t;
        using iterator_category = std::forward_iterator_tag;

        iterator() = default;
        value_type operator*() const;
        iterator& operator++();
        iterator operator++(int) {
            iterator before = *this;
            ++*this;
            return before;
        }
        friend bool operator==(const iterator& a, const iterator& b) { return a.at_ == b.at_; }

      private:
        friend class FieldList;
        explicit iterator(const char* at) : at_(at) {}
        const char* at_ = nullptr;
    };

    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    iterator begin() const { return iterator(text_.data()); }
    iterator end() const { return iterator(text_.data() + text_.size()); }
    // Walks from the start: for lookups by name, iterate instead.
    value_type operator[](std::size_t index) const;
    friend bool operator==(const FieldList& a, const FieldList& b);

  private:
    friend class FormData;
    FieldList(std::string_view text, std::size_t count) : text_(text), count_(count) {}
    std::string_view text_;
    std::size_t count_;
};

class FormData {
  public:
    // Text that is not valid UTF-8 is stored with U+FFFD.
    void add_field(std::string_view name, std::string_view value);
    void add_file(UploadedFile file);

    // First value of a field.
    std::optional<std::string> get(std::string_view name) const;
    std::string value(std::string_view name, std::string_view fallback = "") const;
    std::vector<std::string> get_all(std::string_view name) const;
    bool contains(std::string_view name) const { return get(name).has_value(); }
    // First file of a field, or null.
    const UploadedFile* file(std::string_view name) const;
    FieldList fields() const { return {text_, count_}; }
    const std::vector<UploadedFile>& files() const { return files_; }

  private:
    friend FormData parse_urlencoded(std::string_view body);
    // Rewrites every field whose text is not valid UTF-8.
    void repair_text();

    // Every field as a record: name length, name, value length, value (lengths as base-128 varints),
    // so a field of a few bytes costs a few bytes, and copies and moves need no fixing up.
    std::string text_;
    std::size_t count_ = 0;
    std::vector<UploadedFile> files_;
};

// Percent-decoding with "+" as space; invalid escapes are kept as written. The bytes are as decoded.
std::string form_decode(std::string_view text);
// "a=1&b=2" pairs, decoded (invalid UTF-8 repaired), in order; empty names and values allowed,
// pieces without "=" give "".
std::vector<std::pair<std::string, std::string>> parse_query_pairs(std::string_view text);
// Throws FormTooLarge beyond kMaxFormFields.
FormData parse_urlencoded(std::string_view body);

// The boundary parameter of a multipart/form-data content type, or nullopt.
std::optional<std::string> multipart_boundary(std::string_view content_type);
// Parses a multipart body; parts with a filename parameter become files, others fields. Returns
// nullopt when the body is not well-formed multipart (no closing delimiter, bad part headers); throws
// FormTooLarge beyond kMaxFormFields parts or kMaxMultipartTextBytes of text. With an `owner` that
// keeps `body` alive (a mapped spool file), file contents are views into `body` instead of copies.
std::optional<FormData> parse_multipart(std::string_view body, std::string_view boundary,
                                        std::shared_ptr<const void> owner = nullptr);

// Parses the form body for a content type (urlencoded or multipart); other types give an empty form.
FormData parse_form_body(std::string_view content_type, std::string_view body,
                         std::shared_ptr<const void> owner = nullptr);

}  // namespace halvorn::web
