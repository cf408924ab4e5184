#include "progress_bar.h"

#include <chrono>
#include <cmath>
#include <cstdio>

#include "replacement_file.h"

namespace velmaro::cli {

namespace {

constexpr int kBarWidth = 20;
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

}  // namespace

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
      startSeconds_(clock_()) {}

void ProgressBar::update(uint64_t doneBytes) {
    doneBytes_ = doneBytes;
    if (finished_ || !progressWanted(mode_, doneBytes, totalBytes_, isTerminal_)) return;
    const double now = clock_();
    if (drawn_ && now - drawnSeconds_ < kRedrawSeconds) return;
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
    drawn_ = true;
    noteProgressLineOpen(true);  // a signal's clean-up then ends the line
    drawnBytes_ = doneBytes_;
    drawnSeconds_ = now;
    std::string line = renderProgressLine(label_, doneBytes_, totalBytes_, now - startSeconds_, kBarWidth);
    // A line can be shorter than the one before (the time left shrinks): spaces cover what is left of the old one.
    const std::size_t length = line.size();
    if (length < drawnLength_) line.append(drawnLength_ - length, ' ');
    drawnLength_ = length;
    writeAll(fd_, "\r" + line);
}

}  // namespace velmaro::cli
