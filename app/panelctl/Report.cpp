#include "app/panelctl/Report.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace panelctl {

namespace {

// Said once: whatever fails after the first failed write fails for the same reason.
bool outputFailed = false;

bool reportWriteError() {
    if (!outputFailed) reportError(std::string("cannot write the output: ") + std::strerror(errno));
    outputFailed = true;
    return false;
}

}  // namespace

std::string versionText() { return std::string(kProgram) + " " VANTOREL_VERSION "\n"; }

void reportError(const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", kProgram, what.c_str());
    std::fflush(stderr);
}

void reportNote(const std::string& what) { reportError(what); }

bool writeOut(const std::string& text) {
    if (outputFailed) return false;
    // Flushed at once: a reader behind a pipe sees each line as it comes, and a full disk is
    // noticed at the line it swallowed.
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) return reportWriteError();
    if (std::fflush(stdout) != 0) return reportWriteError();
    return true;
}

int finishOutput(int status) {
    if (outputFailed || std::fflush(stdout) != 0) {
        reportWriteError();
        return kStatusNoAnswer;
    }
    return status;
}

}  // namespace panelctl
