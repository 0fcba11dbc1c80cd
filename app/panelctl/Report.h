#pragma once

#include <string>

// What vantorel-panelctl tells its user, and how it ends.
namespace panelctl {

constexpr const char* kProgram = "vantorel-panelctl";

// Exit statuses.
constexpr int kStatusOk = 0;
// The link could not be brought up, or the sub-CPU did not answer what was asked.
constexpr int kStatusNoAnswer = 1;
constexpr int kStatusUsage = 2;

// "vantorel-panelctl 1.0.0\n", for -V and --version.
std::string versionText();

// One line on standard error: "vantorel-panelctl: <what>".
void reportError(const std::string& what);
// The same for what is no error: the line is taken and waited for, the monitor listens.
void reportNote(const std::string& what);
// Text on standard output. False (after reporting it) when it could not be written: a lost
// answer must not pass for an empty one.
bool writeOut(const std::string& text);
// Flushes standard output; the status to end with: status itself, or kStatusNoAnswer when the
// output could not be written.
int finishOutput(int status);

}  // namespace panelctl
