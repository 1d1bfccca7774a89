// The fast strict reader against the conforming parser over arbitrary bytes. Whatever the input,
// the fast reader never vouches for a document the conforming parser refuses; every check gives the
// conforming parser's verdict and problem exactly, whether the document comes whole, from a file or
// in pieces; and the top-level reading makes the same callbacks, byte ranges included, each once.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/xml_check.hpp"
#include "util/xml_fast.hpp"
#include "util/xml_stream.hpp"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

class NoEvents final : public halvorn::util::FastXmlEvents {
  public:
    void start(const halvorn::util::FastXmlStartTag&) override {}
    void end(std::size_t, std::uint64_t, std::uint64_t) override {}
};

// A file in memory holding `bytes`.
int memory_file(std::string_view bytes) {
    const int descriptor = ::memfd_create("fuzz-xml-fast", MFD_CLOEXEC);
    check(descriptor >= 0);
    for (std::string_view rest = bytes; !rest.empty();) {
        const ssize_t written = ::write(descriptor, rest.data(), rest.size());
        check(written > 0);
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
    return descriptor;
}

std::vector<std::string> top_level(
    std::optional<halvorn::util::XmlProblem> (*read)(int, const halvorn::util::XmlCheckOptions&,
                                                     const halvorn::util::XmlTopLevelCallbacks&),
    int descriptor) {
    std::vector<std::string> calls;
    halvorn::util::XmlTopLevelCallbacks callbacks;
    callbacks.segment_bytes = 16;
    callbacks.on_root = [&calls](std::string_view tag, halvorn::util::XmlEncoding encoding) {
        calls.push_back("root " + std::to_string(static_cast<int>(encoding)) + " " + std::string(tag));
    };
    callbacks.on_element = [&calls](const halvorn::util::XmlTopElement& element) {
        std::string call = "element " + std::string(element.name) + " " + std::to_string(element.offset) +
                           " " + std::to_string(element.start_tag_bytes) +
                           (element.start_tag_has_reference ? "&" : "") + " " + std::string(element.bytes);
        for (const auto& attribute : element.attributes)
            call += " " + std::string(attribute.name) + "=" + std::string(attribute.value);
        calls.push_back(std::move(call));
    };
    callbacks.on_segment = [&calls](std::uint64_t offset, std::string_view bytes) {
        calls.push_back("segment " + std::to_string(offset) + " " + std::string(bytes));
    };
    const auto problem = read(descriptor, {.max_depth = 6, .on_element = {}}, callbacks);
    calls.push_back(problem ? "problem " + problem->to_string() : "well-formed");
    return calls;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view document(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> conforming_elements;
    std::vector<std::string> elements;
    const halvorn::util::XmlCheckOptions conforming_options{
        .max_depth = 6, .on_element = [&](std::string_view name, std::size_t depth) {
            conforming_elements.push_back(std::string(name) + "/" + std::to_string(depth));
        }};
    const halvorn::util::XmlCheckOptions options{
        .max_depth = 6, .on_element = [&](std::string_view name, std::size_t depth) {
            elements.push_back(std::string(name) + "/" + std::to_string(depth));
        }};

    std::optional<halvorn::util::XmlProblem> expected;
    {
        halvorn::util::XmlStreamCheck conforming(conforming_options);
        conforming.feed(document);
        expected = conforming.finish();
    }

    NoEvents events;
    halvorn::util::FastXmlReader whole(&events, 6);
    whole.read(document, true);
    check(!whole.accepted() || !expected);

    // In pieces of 5 bytes, each with what the last left unread: the same verdict.
    halvorn::util::FastXmlReader pieces(&events, 6);
    std::string held;
    for (std::size_t at = 0; at < document.size() && !pieces.refused(); at += 5) {
        held.append(document.substr(at, 5));
        held.erase(0, pieces.read(held, false));
    }
    pieces.read(held, true);
    check(pieces.accepted() == whole.accepted());

    check(halvorn::util::check_xml(document, options) == expected);
    check(elements == conforming_elements);

    const int descriptor = memory_file(document);
    elements.clear();
    check(halvorn::util::check_xml_descriptor(descriptor, options) == expected);
    check(elements == conforming_elements);
    elements.clear();
    {
        halvorn::util::XmlStreamCheck stream(options, descriptor);
        for (std::size_t at = 0; at < document.size(); at += 3) {
            if (!stream.feed(document.substr(at, 3))) break;
        }
        check(stream.finish() == expected);
    }
    check(elements == conforming_elements);

    // The same verdict; for a well-formed document the same callbacks. Before a problem each
    // reading may have made some of them (the conforming one only for whole pieces it parsed):
    // then the conforming reading's calls begin the fast one's, which repeats none.
    const auto fast_calls = top_level(halvorn::util::read_xml_top_level, descriptor);
    const auto conforming_calls = top_level(halvorn::util::read_xml_top_level_conforming, descriptor);
    check(fast_calls.back() == conforming_calls.back());
    check(conforming_calls.size() <= fast_calls.size());
    check(std::equal(conforming_calls.begin(), conforming_calls.end() - 1, fast_calls.begin()));
    if (!expected) check(fast_calls == conforming_calls);
    ::close(descriptor);
    return 0;
}
