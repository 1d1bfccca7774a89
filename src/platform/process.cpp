// What both systems share: how an argument list becomes one Windows command line. A pure text
// function, so its rules are checked on every host.

#include "platform/process.hpp"

#include <cctype>

namespace halvorn::platform {

namespace {

std::string lower_ascii(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lowered;
}

std::string_view file_name_of(std::string_view program) {
    const auto separator = program.find_last_of("/\\");
    return separator == std::string_view::npos ? program : program.substr(separator + 1);
}

// Quoted so that the C run-time's command-line splitting gives the argument back unchanged:
// backslashes count only before a double quote, where each is doubled and the quote escaped.
void append_quoted(std::string& line, std::string_view argument) {
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos) {
        line += argument;
        return;
    }
    line += '"';
    std::size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        line.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, '\\');
    line += '"';
}

}  // namespace

bool is_windows_batch_file(std::string_view program) {
    const std::string name = lower_ascii(file_name_of(program));
    return name.ends_with(".cmd") || name.ends_with(".bat");
}

bool is_windows_command_shell(std::string_view program) {
    const std::string name = lower_ascii(file_name_of(program));
    return name == "cmd" || name == "cmd.exe";
}

std::string windows_command_line(const std::vector<std::string>& argv) {
    std::string line;
    if (argv.empty()) return line;
    if (is_windows_batch_file(argv.front())) {
        // A batch file runs only inside cmd.exe; with /s cmd drops the outer pair of quotes and reads
        // the rest, quoted paths included, as it stands.
        line = "cmd.exe /d /s /c \"";
        for (std::size_t i = 0; i < argv.size(); ++i) {
            if (i > 0) line += ' ';
            append_quoted(line, argv[i]);
        }
        line += '"';
        return line;
    }
    const bool command_shell = is_windows_command_shell(argv.front());
    bool verbatim = false;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        if (i > 0) line += ' ';
        if (verbatim) {
            // cmd.exe splits what follows /c by rules of its own; C run-time quoting would only
            // put backslashes into its command.
            line += argv[i];
            continue;
        }
        append_quoted(line, argv[i]);
        if (command_shell && i > 0) {
            const std::string option = lower_ascii(argv[i]);
            verbatim = option == "/c" || option == "/k";
        }
    }
    return line;
}

}  // namespace halvorn::platform
