// A progress bar on standard error for the long file commands: shown only for files of 64 MiB or more, and only
// when standard error is a terminal, so that logs and pipes never see it.
#ifndef VELMARO_CLI_PROGRESS_BAR_H
#define VELMARO_CLI_PROGRESS_BAR_H

#include <unistd.h>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmaro::cli {

inline constexpr uint64_t kProgressMinimumBytes = uint64_t{64} << 20;

// Whether a bar is shown for an operation over |totalBytes| when the output |isTerminal|.
bool progressWanted(uint64_t totalBytes, bool isTerminal);

// One line of the bar, without the carriage return: "label  42% [#####.....]  27.0 / 64.0 MiB".
// |doneBytes| beyond |totalBytes| shows as complete.
std::string renderProgressLine(std::string_view label, uint64_t doneBytes, uint64_t totalBytes, int barWidth);

class ProgressBar {
public:
    // Decides once, here, whether to draw: progressWanted(totalBytes, isatty(fd)).
    ProgressBar(std::string_view label, uint64_t totalBytes, int fd = STDERR_FILENO);
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;
    // Ends the line, so that whatever follows (a failure message) starts on a line of its own.
    ~ProgressBar() { finish(); }

    // Redraws when the shown percentage changes; cheap to call once per chunk.
    void update(uint64_t doneBytes);
    // Draws the final state and ends the line; later calls do nothing.
    void finish();
    bool shown() const { return shown_; }

private:
    void draw(uint64_t doneBytes);

    std::string label_;
    uint64_t totalBytes_;
    uint64_t doneBytes_ = 0;
    int fd_;
    bool shown_;
    bool finished_ = false;
    int drawnPercent_ = -1;
};

}  // namespace velmaro::cli

#endif  // VELMARO_CLI_PROGRESS_BAR_H
