#include "progress_bar.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "replacement_file.h"

namespace velmaro::cli {

namespace {

constexpr int kBarWidth = 20;
constexpr int kMinimumBarWidth = 5;
constexpr int kDefaultColumns = 80;  // not a terminal (--progress into a log), or one that does not say

volatile sig_atomic_t windowResized = 1;  // read the width at the first draw, then after each SIGWINCH

extern "C" void noteWindowResized(int) { windowResized = 1; }
constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
constexpr int kLastUnit = static_cast<int>(sizeof kUnits / sizeof kUnits[0]) - 1;

ProgressMode currentMode = ProgressMode::kAuto;

int percentOf(uint64_t doneBytes, uint64_t totalBytes) {
    if (totalBytes == 0 || doneBytes >= totalBytes) return 100;
    // In double: no product can overflow, and 100% is shown only once everything is done.
    const int percent = static_cast<int>(static_cast<double>(doneBytes) / static_cast<double>(totalBytes) * 100.0);
    return percent > 99 ? 99 : percent;
}

// The binary unit in which |bytes| shows as 1 or more (bytes below 1 KiB).
int unitFor(double bytes) {
    int unit = 0;
    while (unit < kLastUnit && bytes >= 1024.0) {
        bytes /= 1024.0;
        ++unit;
    }
    return unit;
}

// |bytes| in |unit|, without the unit's name: "27.0", or "512" for plain bytes.
std::string inUnit(double bytes, int unit) {
    char text[32];
    if (unit == 0) {
        std::snprintf(text, sizeof text, "%.0f", bytes);
    } else {
        std::snprintf(text, sizeof text, "%.1f", bytes / std::pow(1024.0, unit));
    }
    return text;
}

std::string sizeText(double bytes) {
    const int unit = unitFor(bytes);
    return inUnit(bytes, unit) + " " + kUnits[unit];
}

void writeAll(int fd, const std::string& text) {
    std::size_t offset = 0;
    while (offset < text.size()) {
        const ssize_t written = ::write(fd, text.data() + offset, text.size() - offset);
        if (written <= 0) return;  // a broken terminal costs the bar, never the operation
        offset += static_cast<std::size_t>(written);
    }
}

double steadySeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The columns of the terminal on |fd|, or kDefaultColumns.
int terminalColumns(int fd) {
    struct winsize size {};
    if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return kDefaultColumns;
}

// Whether the tool may draw on |fd|: not a terminal at all, or one whose foreground process group is the tool's
// (a background job stays quiet, as pv does).
bool inForeground(int fd) {
    const pid_t foreground = ::tcgetpgrp(fd);
    return foreground < 0 || foreground == ::getpgrp();
}

}  // namespace

std::string fitProgressLine(std::string_view label, uint64_t doneBytes, uint64_t totalBytes, double elapsedSeconds,
                            int columns) {
    // The last column stays free: a line that fills it makes some terminals wrap at once.
    const std::size_t room = columns > 1 ? static_cast<std::size_t>(columns - 1) : 0;
    std::string line = renderProgressLine(label, doneBytes, totalBytes, elapsedSeconds, 0);
    if (totalBytes != kUnknownTotal) {
        const std::string full = renderProgressLine(label, doneBytes, totalBytes, elapsedSeconds, kBarWidth);
        const std::size_t withoutBar = full.size() - kBarWidth;
        if (full.size() <= room) return full;
        if (withoutBar + kMinimumBarWidth <= room) {
            return renderProgressLine(label, doneBytes, totalBytes, elapsedSeconds,
                                      static_cast<int>(room - withoutBar));
        }
        // No room for a bar: " 42% [] " gives way to " 42% ", then the time left goes, then the rate.
        const std::size_t open = line.find(" [");
        const std::size_t close = line.find("] ");
        if (open != std::string::npos && close != std::string::npos) line.erase(open, close + 1 - open);
    }
    for (const std::string_view field : {std::string_view("  ETA "), std::string_view("  ")}) {
        if (line.size() <= room) break;
        const std::size_t at = line.rfind(field);
        if (at != std::string::npos && at > label.size()) line.erase(at);
    }
    if (line.size() > room) line.resize(room);
    return line;
}

void setProgressMode(ProgressMode mode) { currentMode = mode; }
ProgressMode progressMode() { return currentMode; }

bool progressWanted(ProgressMode mode, uint64_t doneBytes, uint64_t totalBytes, bool isTerminal) {
    switch (mode) {
        case ProgressMode::kAlways:
            return true;
        case ProgressMode::kNever:
            return false;
        case ProgressMode::kAuto:
            break;
    }
    const uint64_t size = totalBytes == kUnknownTotal ? doneBytes : totalBytes;
    return isTerminal && size >= kProgressMinimumBytes;
}

std::string formatDuration(double seconds) {
    const auto whole = static_cast<uint64_t>(std::ceil(seconds > 0 ? seconds : 0));
    char text[32];
    if (whole >= 3600) {
        std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", static_cast<unsigned long long>(whole / 3600),
                      static_cast<unsigned long long>(whole / 60 % 60), static_cast<unsigned long long>(whole % 60));
    } else {
        std::snprintf(text, sizeof text, "%llu:%02llu", static_cast<unsigned long long>(whole / 60),
                      static_cast<unsigned long long>(whole % 60));
    }
    return text;
}

std::string renderProgressLine(std::string_view label, uint64_t doneBytes, uint64_t totalBytes,
                               double elapsedSeconds, int barWidth) {
    const bool stream = totalBytes == kUnknownTotal;
    if (!stream && doneBytes > totalBytes) doneBytes = totalBytes;
    const double done = static_cast<double>(doneBytes);
    const bool timed = elapsedSeconds > 0;
    const double rate = timed ? done / elapsedSeconds : 0;
    const std::string rateText = timed ? sizeText(rate) + "/s" : "- B/s";
    std::string line(label);
    if (stream) return line + " " + sizeText(done) + "  " + rateText;

    const int percent = percentOf(doneBytes, totalBytes);
    const int filled = percent * barWidth / 100;
    char figures[32];
    std::snprintf(figures, sizeof figures, " %3d%% [", percent);
    line += figures;
    line.append(static_cast<std::size_t>(filled), '#');
    line.append(static_cast<std::size_t>(barWidth - filled), '.');
    const double total = static_cast<double>(totalBytes);
    const int unit = unitFor(total);
    line += "] " + inUnit(done, unit) + "/" + inUnit(total, unit) + " " + kUnits[unit] + "  " + rateText;
    if (doneBytes >= totalBytes) return line + "  ETA 0:00";
    if (rate <= 0) return line + "  ETA -:--";
    return line + "  ETA " + formatDuration((total - done) / rate);
}

ProgressBar::ProgressBar(std::string_view label, uint64_t totalBytes, int fd, ProgressClock clock)
    : label_(label),
      totalBytes_(totalBytes),
      fd_(fd),
      clock_(clock ? std::move(clock) : ProgressClock(steadySeconds)),
      mode_(progressMode()),
      isTerminal_(::isatty(fd) == 1),
      startSeconds_(clock_()) {
    if (isTerminal_) {
        struct sigaction action {};
        action.sa_handler = noteWindowResized;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGWINCH, &action, nullptr);
    }
}

void ProgressBar::update(uint64_t doneBytes) {
    doneBytes_ = doneBytes;
    if (finished_ || !progressWanted(mode_, doneBytes, totalBytes_, isTerminal_)) return;
    const double now = clock_();
    if (attempted_ && now - drawnSeconds_ < kRedrawSeconds) return;
    draw(now);
}

void ProgressBar::finish() {
    if (finished_) return;
    finished_ = true;
    if (!drawn_) return;
    if (doneBytes_ != drawnBytes_) draw(clock_());
    writeAll(fd_, "\n");
    noteProgressLineOpen(false);
}

void ProgressBar::draw(double now) {
    attempted_ = true;
    if (isTerminal_ && !inForeground(fd_)) {
        drawnSeconds_ = now;  // asked again at the next redraw: the job may come to the foreground
        return;
    }
    if (windowResized) {
        windowResized = 0;
        columns_ = isTerminal_ ? terminalColumns(fd_) : kDefaultColumns;
    }
    drawn_ = true;
    noteProgressLineOpen(true);  // a signal's clean-up then ends the line
    drawnBytes_ = doneBytes_;
    drawnSeconds_ = now;
    std::string line = fitProgressLine(label_, doneBytes_, totalBytes_, now - startSeconds_, columns_);
    // A line can be shorter than the one before (the time left shrinks): spaces cover what is left of the old one,
    // never past the width (after a resize the old one may have been wider).
    const std::size_t length = line.size();
    const std::size_t room = columns_ > 1 ? static_cast<std::size_t>(columns_ - 1) : 0;
    if (length < drawnLength_) line.append(std::min(drawnLength_, room) - std::min(length, room), ' ');
    drawnLength_ = length;
    writeAll(fd_, "\r" + line);
}

}  // namespace velmaro::cli
