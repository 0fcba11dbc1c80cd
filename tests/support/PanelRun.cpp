/*
 * Builds the log text and packet lists that tests expect, and runs the panel program to compare
 * against them. Expected packets are hex text, one string each, in the order they are sent. The
 * run helpers go through Process: a start gives back an error text, empty on success, and a wait
 * gives the result to check.
 */
#include "tests/support/PanelRun.h"

#include <cstdio>
#include <gtest/gtest.h>

namespace testenv {

std::string readyLine(int major, int minor, int build) {
    char line[128];
    std::snprintf(line, sizeof(line), cSubcpuDriver::kReadyLogFormat, major, minor, build);
    return std::string(line) + "\n";
}

std::string requestLines(int count) {
    std::string lines;
    for (int i = 0; i < count; ++i) lines += kRequestLine;
    return lines;
}

int requestLineCount(const std::string& log) {
    int count = 0;
    // Moves past each match before searching again, so adjacent request lines are each counted
    // once.
    for (size_t at = 0; (at = log.find(kRequestLine, at)) != std::string::npos; ++count)
        at += kRequestLine.size();
    return count;
}

std::string withOneRequestLine(std::string log) {
    const std::string twice = kRequestLine + kRequestLine;
    // Each pass removes one of two adjacent lines: three in a row become two, then one. Runs with
    // other text between them keep one line each.
    for (size_t at; (at = log.find(twice)) != std::string::npos;)
        log.erase(at, kRequestLine.size());
    return log;
}

std::vector<std::string> startUp(const std::string& setupSw, int versionRequests) {
    std::vector<std::string> packets = {"A0 20 00 01"};
    // The count must not be negative, as the cast would make it huge.
    packets.insert(packets.end(), static_cast<size_t>(versionRequests), "B0 00 00 00");
    packets.insert(packets.end(), {setupSw, "A0 01 00 01"});
    return packets;
}

std::vector<std::string> switchRequests(int first, int last) {
    std::vector<std::string> packets;
    for (int index = first; index <= last; ++index) {
        char packet[32];
        // Eight switches to a row: index 13 gives row 1 and column 5, so "B2 01 05 00". When last
        // is below first, the list stays empty.
        std::snprintf(packet, sizeof(packet), "B2 %02X %02X 00", index >> 3, index & 7);
        packets.push_back(packet);
    }
    return packets;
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
    // EXPECT rather than ASSERT, since this function has to return a result.
    EXPECT_EQ(startPanel(panel, args, beforeExec), "");
    return panel.wait(kPanelBoundMs);
}

void expectCleanExit(const ProcessResult& run) {
    EXPECT_FALSE(run.timedOut);
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.exitCode, 0);
}

}  // namespace testenv
