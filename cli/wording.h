// Small pieces of the tool's messages, shared by every source that words a failure line.
#ifndef VELMARO_CLI_WORDING_H
#define VELMARO_CLI_WORDING_H

#include <string>
#include <string_view>

namespace velmaro::cli {

// |text| between single quotes, as every message names a file: 'report.vc'.
inline std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

// |count| and |unit|, plural but for one: "1 byte", "2 bytes".
inline std::string countOf(unsigned long long count, std::string_view unit) {
    return std::to_string(count) + " " + std::string(unit) + (count == 1 ? "" : "s");
}

}  // namespace velmaro::cli

#endif  // VELMARO_CLI_WORDING_H
