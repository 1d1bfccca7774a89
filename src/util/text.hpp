#pragma once
// Text helpers: ASCII case and trimming, UTF-8 checks and decoding, HTML and URL escaping.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace halvorn::util {

// Trims Unicode white space (ASCII white space, NBSP, U+2000..U+200A, U+2028/2029, U+3000, ...)
// from both ends of UTF-8 text; invalid bytes are never trimmed.
std::string trim(std::string_view text);
std::string trim_right(std::string_view text);
// The same as trim, as a view into `text`.
std::string_view trim_view(std::string_view text);
std::string to_lower_ascii(std::string_view text);
bool iequals_ascii(std::string_view a, std::string_view b);
bool istarts_with_ascii(std::string_view text, std::string_view prefix);
// Position of the last case-insensitive (ASCII) occurrence of `needle`, or npos; an empty needle
// is found at the end.
std::size_t ifind_last_ascii(std::string_view haystack, std::string_view needle);

bool is_valid_utf8(std::string_view text);
// Decodes UTF-8 to code points; every byte that is not part of a well-formed sequence (overlong forms,
// surrogates and truncated sequences included) becomes one U+FFFD.
std::vector<char32_t> decode_utf8(std::string_view text);
// Surrogates and values above U+10FFFF are written as U+FFFD.
std::string encode_utf8(char32_t code_point);
// Appends the UTF-8 form of `code_point` to `out` (U+FFFD for one that is not a Unicode scalar value).
void append_utf8(std::string& out, char32_t code_point);
std::string encode_utf8(const std::vector<char32_t>& code_points);
// Replaces every invalid byte with U+FFFD, as decode_utf8 does.
std::string sanitize_utf8(std::string_view text);
// Number of code points (invalid bytes count one each).
std::size_t utf8_length(std::string_view text);
// Letter, digit or `_` in any script (the `\w` of the matcher and the M3U attribute names): Unicode
// categories L* and N*, not marks.
bool is_word_code_point(char32_t code_point);
// Unicode white space: category Zs, U+0009..U+000D, U+001C..U+001F, U+0085, U+2028 and U+2029.
bool is_unicode_space(char32_t code_point);
// Drops one leading UTF-8 byte-order mark.
std::string_view strip_utf8_bom(std::string_view text);

// &, <, >, " and ' escaped (&amp; &lt; &gt; &quot; &#x27;).
std::string html_escape(std::string_view text);
// Percent-encodes everything but unreserved characters (RFC 3986), e.g. for a `next` query value.
std::string url_encode_component(std::string_view text);

}  // namespace halvorn::util
