// The progress line of the long file commands on standard error, as pv draws one: percentage, bytes done of the
// total, the rate and the time left; for a stream of unknown length, the bytes so far and the rate. Drawn on a
// terminal for 64 MiB or more, always with --progress, never with --quiet, so that logs and pipes never see it
// unless asked; on a terminal only while the tool is in its foreground process group, fitted to its width (read
// again after SIGWINCH).
#ifndef VELMARO_CLI_PROGRESS_BAR_H
#define VELMARO_CLI_PROGRESS_BAR_H

#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "../core/file_container.h"

namespace velmaro::cli {

inline constexpr uint64_t kProgressMinimumBytes = uint64_t{64} << 20;
// The total of a stream, whose length is known only at its end (the core reports it so).
inline constexpr uint64_t kUnknownTotal = kProgressTotalUnknown;

enum class ProgressMode {
    kAuto,    // on a terminal, for work of kProgressMinimumBytes or more
    kAlways,  // --progress: whatever standard error is, whatever the size
    kNever,   // --quiet
};

// The mode of every bar made afterwards; kAuto until set (the command line sets it from --progress or --quiet).
void setProgressMode(ProgressMode mode);
ProgressMode progressMode();

// Whether a bar is drawn in |mode| once |doneBytes| of |totalBytes| (kUnknownTotal for a stream) are done, when the
// output |isTerminal|: a stream counts as large once kProgressMinimumBytes have gone through.
bool progressWanted(ProgressMode mode, uint64_t doneBytes, uint64_t totalBytes, bool isTerminal);

// "0:07", "12:34", "1:02:03": whole seconds, rounded up, as pv shows a time.
std::string formatDuration(double seconds);

// One line, without the carriage return, after |elapsedSeconds| of work:
//   "encrypt-file  42% [########............] 27.0/64.0 MiB  9.0 MiB/s  ETA 0:05"
//   "encrypt-file 27.0 MiB  9.0 MiB/s" (a stream)
// |doneBytes| beyond |totalBytes| shows as complete. The rate is "-" until time has passed, and so is the time left.
std::string renderProgressLine(std::string_view label, uint64_t doneBytes, uint64_t totalBytes,
                               double elapsedSeconds, int barWidth);

// The line of renderProgressLine fitted to a terminal of |columns| (its last column left free): the bar narrows to
// fit, down to a few marks; below that the bar goes, then the time left, then the rate, and at last the line is
// cut.
std::string fitProgressLine(std::string_view label, uint64_t doneBytes, uint64_t totalBytes, double elapsedSeconds,
                            int columns);

// Seconds since some fixed moment, never decreasing.
using ProgressClock = std::function<double()>;

class ProgressBar {
public:
    // |totalBytes| is kUnknownTotal for a stream. The mode is read here, once; |clock| defaults to the steady clock.
    ProgressBar(std::string_view label, uint64_t totalBytes, int fd = STDERR_FILENO, ProgressClock clock = {});
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;
    // Ends the line, so that whatever follows (a failure message) starts on a line of its own.
    ~ProgressBar() { finish(); }

    // Redraws at most every kRedrawSeconds; cheap to call once per chunk.
    void update(uint64_t doneBytes);
    // Draws the final state, unless it is what the screen shows already, and ends the line with one line end;
    // later calls do nothing. Nothing when no line was drawn.
    void finish();
    bool shown() const { return drawn_; }

    static constexpr double kRedrawSeconds = 0.2;

private:
    void draw(double now);

    std::string label_;
    uint64_t totalBytes_;
    uint64_t doneBytes_ = 0;
    int fd_;
    ProgressClock clock_;
    ProgressMode mode_;
    bool isTerminal_;
    double startSeconds_;
    bool drawn_ = false;
    bool finished_ = false;
    uint64_t drawnBytes_ = 0;
    double drawnSeconds_ = 0;
    std::size_t drawnLength_ = 0;
    int columns_ = 80;
    bool attempted_ = false;
};

}  // namespace velmaro::cli

#endif  // VELMARO_CLI_PROGRESS_BAR_H
