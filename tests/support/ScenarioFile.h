#pragma once

#include <cstring>
#include <stdlib.h>
#include <unistd.h>

namespace testenv {

// A scenario file for the simulator (--scenario) with this text, removed with the object.
// Without text, only a free path where no file is.
class ScenarioFile {
  public:
    explicit ScenarioFile(const char* text) {
        const int fd = mkstemp(path);
        if (fd < 0) return;
        if (text)
            written = write(fd, text, std::strlen(text)) == static_cast<ssize_t>(std::strlen(text));
        close(fd);
        if (!text) unlink(path);
    }
    ~ScenarioFile() { unlink(path); }
    ScenarioFile(const ScenarioFile&) = delete;
    ScenarioFile& operator=(const ScenarioFile&) = delete;

    char path[32] = "/tmp/vantorel-scenario-XXXXXX";
    bool written = false;
};

}  // namespace testenv
