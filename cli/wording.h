// Small pieces of the tool's messages, shared by every source that words a failure line.
#ifndef VELMARO_CLI_WORDING_H
#define VELMARO_CLI_WORDING_H

#include <string>
#include <string_view>

namespace velmaro::cli {

// |text| as coreutils' shell-escape quoting names a file in a message: between single quotes ('report.vc'), a
// single quote as '\'', and bytes that are not printable (controls, DEL, bytes that are not UTF-8) outside the
// quotes as $'\n' or $'\033', so that a name can neither split a line nor reach the terminal as an escape:
// 'no'$'\n''dir/x'.
std::string quoted(std::string_view text);

// |count| and |unit|, plural but for one: "1 byte", "2 bytes".
inline std::string countOf(unsigned long long count, std::string_view unit) {
    return std::to_string(count) + " " + std::string(unit) + (count == 1 ? "" : "s");
}

}  // namespace velmaro::cli

#endif  // VELMARO_CLI_WORDING_H
