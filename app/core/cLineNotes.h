#pragma once

#include <string>

// What happens to the line, for its owner to say in its own words (the daemon logs it, the
// toolbox tells its user); nothing by default. The texts are the link's own fault texts
// (panel/SubcpuLink.h), so that every program names a fault the same way.
class cLineNotes {
  public:
    virtual ~cLineNotes() = default;

    // Another program holds the line; said once per wait, when it begins.
    virtual void lineTaken(const std::string& /*fault*/) {}
    // The first open did not give a line (no device, no terminal, no receive thread, or the
    // wait for a held line ran out): the keeper gives up.
    virtual void lineFailed(const std::string& /*fault*/) {}
    // A line that was up once is open again.
    virtual void lineBack() {}
    // A line that was up once could not be taken up again (its receive thread did not start);
    // it is tried again.
    virtual void lineFault(const std::string& /*fault*/) {}
    virtual void lineHungUp(const std::string& /*reason*/) {}
    virtual void lineStalled(const std::string& /*reason*/) {}
    virtual void lineTakesBytes() {}
    // A write to the line failed (error: its errno); the queued requests fail.
    virtual void writeFailed(const std::string& /*why*/, int /*error*/) {}
    // The line could not be watched for room.
    virtual void watchFailed(const std::string& /*why*/) {}
    // The bring-up's version requests went unanswered; and a sub-CPU asked again afterwards
    // that answered.
    virtual void subcpuSilent() {}
    virtual void subcpuLate() {}
};
