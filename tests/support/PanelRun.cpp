#include "tests/support/PanelRun.h"

#include <gtest/gtest.h>

namespace testenv {

std::string requestLines(int count) {
    std::string lines;
    for (int i = 0; i < count; ++i) lines += kRequestLine;
    return lines;
}

std::string startPanel(Process& panel, const std::vector<std::string>& args,
                       const std::function<void()>& beforeExec) {
    std::vector<std::string> argv = {programPath("vantorel-panel")};
    argv.insert(argv.end(), args.begin(), args.end());
    return panel.start(argv, beforeExec);
}

ProcessResult runPanel(const std::vector<std::string>& args,
                       const std::function<void()>& beforeExec) {
    Process panel;
    EXPECT_EQ(startPanel(panel, args, beforeExec), "");
    return panel.wait(kPanelBoundMs);
}

void expectCleanExit(const ProcessResult& run) {
    EXPECT_FALSE(run.timedOut);
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.exitCode, 0);
}

}  // namespace testenv
