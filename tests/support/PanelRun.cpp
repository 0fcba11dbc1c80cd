#include "tests/support/PanelRun.h"

#include <gtest/gtest.h>

namespace testenv {

std::string requestLines(int count) {
    std::string lines;
    for (int i = 0; i < count; ++i) lines += kRequestLine;
    return lines;
}

int requestLineCount(const std::string& log) {
    int count = 0;
    for (size_t at = 0; (at = log.find(kRequestLine, at)) != std::string::npos; ++count)
        at += kRequestLine.size();
    return count;
}

std::string withOneRequestLine(std::string log) {
    const std::string twice = kRequestLine + kRequestLine;
    for (size_t at; (at = log.find(twice)) != std::string::npos;)
        log.erase(at, kRequestLine.size());
    return log;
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
