#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <vector>

#include "base/cLog.h"
#include "base/cLogOutput.h"

#include "tests/support/TestEnv.h"

namespace {

using Level = cLog::eLogLevel;

// The message goes in as the argument of a fixed "%s", so a percent sign in it is not taken as a
// conversion. The capture must exist before the call to log.
std::string logged(cLog& log, Level level, const char* message) {
    testenv::StderrCapture capture;
    log.log(level, "%s", message);
    return capture.text();
}

TEST(Log, NothingIsPrintedBeforeALevelIsSwitchedOn) {
    cLog log;
    for (int level = 0; level < 4; ++level) {
        EXPECT_EQ(logged(log, static_cast<Level>(level), "x"), "");
    }
}

TEST(Log, SetLogLevelSwitchesOnExactlyTheLevelsUpToIt) {
    struct Case {
        int setting;
        bool enabled[4];
    };
    // Settings outside 0 to 3 are covered too: -1 leaves all four levels off, and 7 switches on
    // all four.
    const Case cases[] = {
        {-1, {false, false, false, false}}, {0, {true, false, false, false}},
        {1, {true, true, false, false}},    {3, {true, true, true, true}},
        {7, {true, true, true, true}},
    };
    for (const Case& c : cases) {
        cLog log;
        log.setLogLevel(static_cast<Level>(c.setting));
        for (int level = 0; level < 4; ++level) {
            SCOPED_TRACE("setting " + std::to_string(c.setting) + " level " +
                         std::to_string(level));
            EXPECT_EQ(log.isLogLevelEnable(static_cast<Level>(level)), c.enabled[level]);
            EXPECT_EQ(logged(log, static_cast<Level>(level), "m").empty(), !c.enabled[level]);
        }
    }
}

TEST(Log, LevelsOutsideTheRangeAreIgnored) {
    cLog log;
    log.enableAllLogLevel();
    // All levels are on here, so the refusal of 4 comes from its range, not from a switched-off
    // level.
    log.setLogLevelEnable(static_cast<Level>(4), true);
    EXPECT_FALSE(log.isLogLevelEnable(static_cast<Level>(4)));
    EXPECT_FALSE(log.isLogLevelEnable(static_cast<Level>(-1)));
    EXPECT_EQ(logged(log, static_cast<Level>(4), "m"), "");
    log.disableAllLogLevel();
    // Unlike setLogLevel, this switches one level alone, so LOG_INFO stays silent below.
    log.setLogLevelEnable(cLog::LOG_ERROR, true);
    EXPECT_EQ(logged(log, cLog::LOG_ERROR, "e"), "Vantorel: [ERROR] e\n");
    EXPECT_EQ(logged(log, cLog::LOG_INFO, "i"), "");
}

TEST(Log, LineFormats) {
    cLog log;
    log.enableAllLogLevel();
    EXPECT_EQ(logged(log, cLog::LOG_RAW, "@late"), "@late\n");
    EXPECT_EQ(logged(log, cLog::LOG_INFO, "port 3"), "Vantorel: [INFO] port 3\n");
    EXPECT_EQ(logged(log, cLog::LOG_WARNING, "a@b"), "Vantorel: [WARNING] a@b\n");
    EXPECT_EQ(logged(log, cLog::LOG_ERROR, "bad"), "Vantorel: [ERROR] bad\n");
    // A message that ends in a newline is followed by an empty line.
    EXPECT_EQ(logged(log, cLog::LOG_RAW, "   >>> x\n"), "   >>> x\n\n");
}

TEST(Log, StampForMessagesStartingWithAt) {
    cLog log;
    log.enableAllLogLevel();
    // The digits of the stamp vary, so a pattern checks the line.
    const std::string line = logged(log, cLog::LOG_WARNING, "@late");
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(Vantorel: \[WARNING\]\[\d{6,}\] @late\n)")))
        << line;
}

TEST(Log, FormatsArgumentsAndPrintsPercentAsItReads) {
    cLog log;
    log.setLogLevel(cLog::LOG_INFO);
    testenv::StderrCapture capture;
    log.log(cLog::LOG_INFO, "%d%% of %s", 50, "100%s %d");
    EXPECT_EQ(capture.text(), "Vantorel: [INFO] 50% of 100%s %d\n");
}

TEST(Log, LongMessagesAreCutTo255Characters) {
    cLog log;
    log.setLogLevel(cLog::LOG_RAW);
    // Of 300 characters 255 remain, and the newline comes on top: 256 in all.
    const std::string text(300, 'x');
    EXPECT_EQ(logged(log, cLog::LOG_RAW, text.c_str()), std::string(255, 'x') + "\n");
}

// The daemon's writer takes the lines, whole and as they would print; standard error sees
// none of them until the output is taken away again.
TEST(Log, AnOutputTakesTheLinesInPlaceOfStandardError) {
    struct Recording : cLogOutput {
        void write(cLog::eLogLevel level, const char* line, size_t length) override {
            lines.push_back(std::to_string(level) + " " + std::string(line, length));
        }
        std::vector<std::string> lines;
    } output;
    cLog log;
    log.enableAllLogLevel();
    log.setOutput(&output);
    EXPECT_EQ(logged(log, cLog::LOG_ERROR, "bad"), "");
    EXPECT_EQ(logged(log, cLog::LOG_RAW, "raw"), "");
    log.setOutput(nullptr);
    EXPECT_EQ(logged(log, cLog::LOG_INFO, "back"), "Vantorel: [INFO] back\n");
    EXPECT_EQ(output.lines, (std::vector<std::string>{"3 Vantorel: [ERROR] bad\n", "0 raw\n"}));
}

TEST(Log, OneInstance) { EXPECT_EQ(cLog::getInstance(), cLog::getInstance()); }

}  // namespace
