#include "progress_bar.h"

#include <cstdio>

#include "replacement_file.h"

namespace velmaro::cli {

namespace {

constexpr int kBarWidth = 30;
constexpr double kMebibyte = 1024.0 * 1024.0;

int percentOf(uint64_t doneBytes, uint64_t totalBytes) {
    if (totalBytes == 0 || doneBytes >= totalBytes) return 100;
    // In double: no product can overflow, and 100% is shown only once everything is done.
    const int percent = static_cast<int>(static_cast<double>(doneBytes) / static_cast<double>(totalBytes) * 100.0);
    return percent > 99 ? 99 : percent;
}

void writeAll(int fd, const std::string& text) {
    std::size_t offset = 0;
    while (offset < text.size()) {
        const ssize_t written = ::write(fd, text.data() + offset, text.size() - offset);
        if (written <= 0) return;  // a broken terminal costs the bar, never the operation
        offset += static_cast<std::size_t>(written);
    }
}

}  // namespace

bool progressWanted(uint64_t totalBytes, bool isTerminal) { return isTerminal && totalBytes >= kProgressMinimumBytes; }

std::string renderProgressLine(std::string_view label, uint64_t doneBytes, uint64_t totalBytes, int barWidth) {
    if (doneBytes > totalBytes) doneBytes = totalBytes;
    const int percent = percentOf(doneBytes, totalBytes);
    const int filled = percent * barWidth / 100;
    std::string line(label);
    char figures[64];
    std::snprintf(figures, sizeof figures, " %3d%% [", percent);
    line += figures;
    line.append(static_cast<std::size_t>(filled), '#');
    line.append(static_cast<std::size_t>(barWidth - filled), '.');
    std::snprintf(figures, sizeof figures, "] %.1f / %.1f MiB", static_cast<double>(doneBytes) / kMebibyte,
                  static_cast<double>(totalBytes) / kMebibyte);
    line += figures;
    return line;
}

ProgressBar::ProgressBar(std::string_view label, uint64_t totalBytes, int fd)
    : label_(label), totalBytes_(totalBytes), fd_(fd), shown_(progressWanted(totalBytes, ::isatty(fd) == 1)) {}

void ProgressBar::update(uint64_t doneBytes) {
    doneBytes_ = doneBytes;
    if (!shown_ || finished_ || percentOf(doneBytes, totalBytes_) == drawnPercent_) return;
    draw(doneBytes);
}

void ProgressBar::finish() {
    if (!shown_ || finished_) return;
    finished_ = true;
    draw(doneBytes_);
    writeAll(fd_, "\n");
    noteProgressLineOpen(false);
}

void ProgressBar::draw(uint64_t doneBytes) {
    drawnPercent_ = percentOf(doneBytes, totalBytes_);
    noteProgressLineOpen(true);  // a signal's clean-up then ends the line
    writeAll(fd_, "\r" + renderProgressLine(label_, doneBytes, totalBytes_, kBarWidth));
}

}  // namespace velmaro::cli
