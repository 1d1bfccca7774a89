#pragma once
// The merge as a stream, so it can run while the sources arrive: each source's bytes are parsed once
// on a second thread as they come, its new channels go straight to the output's temporary file and
// its new programmes to an unnamed spool file; finish() appends the spool after the channels (XMLTV
// wants every channel before the first programme) and renames the checked file into place.
//
// The written bytes are checked as they are written, on threads of their own: the header and the
// channels as one document closed by `</tv>`, the programmes as the content of a `<tv>` element.
// Both parts are sequences of whole elements, so the file they form is well-formed exactly when both
// checks pass. Elements copied as the source's bytes are left out of these checks: the source's own
// parse proved each of them a well-formed element that depends on nothing around it.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "managed_epg_backend/backend.hpp"

namespace halvorn::managed_epg_backend {

// Hands the file at `path` to `take` piece by piece (1 MiB), until its end or until `take` returns
// false. Throws std::system_error ("Cannot read <path>") when it cannot be read.
void read_in_pieces(const std::filesystem::path& path, const std::function<bool(std::string_view)>& take);

class StreamingMerge {
  public:
    // Creates the output's folder and its temporary file `<output>.tmp`.
    explicit StreamingMerge(const std::filesystem::path& output_path);
    // Removes the temporary file unless finish() installed it.
    ~StreamingMerge();
    StreamingMerge(const StreamingMerge&) = delete;
    StreamingMerge& operator=(const StreamingMerge&) = delete;

    // One source after the other: begin, its bytes in order, end. `file_name` names it in failures;
    // `work_file` is where its bytes are kept once the fetch is complete: the merge may read the
    // sources again (see end_source()).
    void begin_source(std::string file_name, std::filesystem::path work_file);
    void feed(std::string_view bytes);
    // `bytes`: the file that holds the source's bytes now (its work file, or the file that becomes
    // it). A source the fast reader refuses makes the merge start over from the files, every source
    // then read by the conforming parser. Throws BackendError when the source is not XMLTV
    // ("Invalid XMLTV XML from ...", "... is XML but not XMLTV ...").
    void end_source(const std::filesystem::path& bytes);

    // Throws BackendError when nothing is left to write; else writes, checks and installs the
    // output and returns the counts.
    MergeCounts finish();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace halvorn::managed_epg_backend
