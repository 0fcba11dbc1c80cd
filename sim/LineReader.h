#pragma once

#include <string>
#include <vector>

namespace sim {

// Cuts what arrives on a descriptor into lines of commands.
class LineReader {
  public:
    struct Line {
        std::string text;  // without the line end (a carriage return before it is dropped)
        bool tooLong = false;
    };
    // Longer lines are answered with an error as a whole, never cut into several commands.
    static constexpr size_t kMaxLine = 1024;

    // One read() of what is there; appends the lines it completed. False at end of file or
    // on an error: the text after the last line end then counts as a line of its own.
    bool readFrom(int fd, std::vector<Line>& lines);

  private:
    void append(const char* bytes, size_t count, std::vector<Line>& lines);
    void finishLine(std::vector<Line>& lines);

    std::string partial;
    bool overlong = false;
};

}  // namespace sim
