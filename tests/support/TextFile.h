#pragma once

#include <cstdio>
#include <string>
#include <unistd.h>

namespace testenv {

// A file of this text in /tmp, removed with the object.
class TextFile {
  public:
    explicit TextFile(const std::string& text) {
        const int fd = mkstemp(path);
        if (fd < 0) return;
        close(fd);
        FILE* file = std::fopen(path, "w");
        written = file && std::fwrite(text.data(), 1, text.size(), file) == text.size();
        if (file) written = std::fclose(file) == 0 && written;
    }
    ~TextFile() { unlink(path); }
    TextFile(const TextFile&) = delete;
    TextFile& operator=(const TextFile&) = delete;

    char path[40] = "/tmp/vantorel-text-XXXXXX";
    bool written = false;
};

}  // namespace testenv
