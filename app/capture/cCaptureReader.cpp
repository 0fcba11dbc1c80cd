#include "app/capture/cCaptureReader.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include "app/capture/CaptureText.h"

using namespace capture;

namespace {

constexpr size_t kChunk = 64 * 1024;
// Nineteen digits always fit in 64 bits.
constexpr size_t kMaxTimeDigits = 19;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string withoutComment(const std::string& line) { return line.substr(0, line.find(kComment)); }

// The words of line, and where each begins.
std::vector<std::string> wordsOf(const std::string& line, std::vector<size_t>* starts = nullptr) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && isBlank(line[i])) ++i;
        if (i >= line.size()) break;
        const size_t from = i;
        while (i < line.size() && !isBlank(line[i])) ++i;
        words.push_back(line.substr(from, i - from));
        if (starts) starts->push_back(from);
    }
    return words;
}

// The line from word number first on, blanks inside kept, unescaped.
std::string textFrom(const std::string& line, size_t first) {
    std::vector<size_t> starts;
    const std::vector<std::string> words = wordsOf(line, &starts);
    if (first >= words.size()) return {};
    const std::string& last = words.back();
    const size_t end = starts.back() + last.size();
    return unescaped(line.substr(starts[first], end - starts[first]));
}

bool isDigits(const std::string& word) {
    return !word.empty() && word.find_first_not_of("0123456789") == std::string::npos;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool byteOf(const std::string& word, unsigned char& byte) {
    if (word.size() != 2 || hexDigit(word[0]) < 0 || hexDigit(word[1]) < 0) return false;
    byte = static_cast<unsigned char>(hexDigit(word[0]) << 4 | hexDigit(word[1]));
    return true;
}

// "1.0": the version's two numbers.
bool versionOf(const std::string& word, int& major, int& minor) {
    const size_t dot = word.find('.');
    if (dot == std::string::npos) return false;
    const std::string high = word.substr(0, dot), low = word.substr(dot + 1);
    if (!isDigits(high) || !isDigits(low) || high.size() > 4 || low.size() > 4) return false;
    major = std::stoi(high);
    minor = std::stoi(low);
    return true;
}

const char* bytesRule(Kind kind) {
    switch (kind) {
        case Kind::Packet:
            return "a packet is a status byte (80..FF) and three data bytes (00..7F)";
        case Kind::Stray:
            return "stray bytes are 1 to 64 data bytes (00..7F)";
        default:
            return "a cut packet is a status byte (80..FF) and at most two data bytes (00..7F)";
    }
}

}  // namespace

cCaptureReader::~cCaptureReader() {
    if (file) gzclose(file);
}

bool cCaptureReader::open(const std::string& path, std::string& problem) {
    const bool standardInput = path == "-";
    fileName = standardInput ? "standard input" : path;
    // A copy of standard input: closing the capture must not close the program's own.
    const int fd = standardInput ? fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0)
                                 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        problem = fileName + ": cannot be read: " + std::strerror(errno);
        return false;
    }
    // zlib reads a file that is not compressed as it is.
    file = gzdopen(fd, "rb");
    if (!file) {
        close(fd);
        problem = fileName + ": cannot be read: out of memory";
        return false;
    }
    gzbuffer(file, kChunk);
    buffer.resize(kChunk);
    return readHeader(problem);
}

bool cCaptureReader::fill() {
    if (ended) return false;
    const int got = gzread(file, buffer.data(), static_cast<unsigned>(buffer.size()));
    if (got < 0) {
        int code = 0;
        const char* message = gzerror(file, &code);
        readError = code == Z_ERRNO ? std::strerror(errno) : message;
        ended = true;
        return false;
    }
    bufferAt = 0;
    bufferEnd = static_cast<size_t>(got);
    if (got > 0) return true;
    ended = true;
    // The input ended inside a compressed stream: a capture cut off in the copying.
    int code = 0;
    const char* message = gzerror(file, &code);
    if (code == Z_BUF_ERROR)
        readError = std::string("the compressed data ends early (") + message + ")";
    return false;
}

cCaptureReader::eLine cCaptureReader::readLine(std::string& line) {
    line.clear();
    bool tooLong = false;
    bool any = false;
    for (;;) {
        if (bufferAt == bufferEnd && !fill()) {
            if (!readError.empty()) return LINE_ERROR;
            if (!any) return LINE_END;
            break;  // a last line without its line end
        }
        any = true;
        const char* from = buffer.data() + bufferAt;
        const void* newline = std::memchr(from, '\n', bufferEnd - bufferAt);
        const size_t length = newline
                                  ? static_cast<size_t>(static_cast<const char*>(newline) - from)
                                  : bufferEnd - bufferAt;
        if (!tooLong && line.size() + length <= kMaxLineLength) {
            line.append(from, length);
        } else {
            tooLong = true;
            line.clear();
        }
        bufferAt += length + (newline ? 1 : 0);
        if (newline) break;
    }
    ++lineNumber;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return tooLong ? LINE_TOO_LONG : LINE_TEXT;
}

std::string cCaptureReader::at(const std::string& reason) const {
    return fileName + ":" + std::to_string(lineNumber) + ": " + reason;
}

std::string cCaptureReader::lineProblem(eLine got) const {
    return at(got == LINE_ERROR ? "cannot be read: " + readError
                                : "longer than " + std::to_string(kMaxLineLength) + " characters");
}

bool cCaptureReader::readHeader(std::string& problem) {
    bool haveMagic = false;
    for (;;) {
        std::string line;
        const eLine got = readLine(line);
        if (got == LINE_END) {
            if (haveMagic) return true;
            problem = fileName + ": not a capture: no '" + kMagic + " VERSION' line";
            return false;
        }
        if (got != LINE_TEXT) {
            problem = lineProblem(got);
            return false;
        }
        const std::string content = withoutComment(line);
        const std::vector<std::string> words = wordsOf(content);
        if (words.empty()) continue;
        if (!haveMagic) {
            int major = 0, minor = 0;
            if (words[0] != kMagic) {
                problem = at(std::string("not a capture: the first line is not '") + kMagic +
                             " VERSION'");
                return false;
            }
            if (words.size() != 2 || !versionOf(words[1], major, minor)) {
                problem = at(std::string("'") + content + "' has no version MAJOR.MINOR");
                return false;
            }
            if (major != kMajor) {
                problem = at("capture format " + words[1] + " is " +
                             (major > kMajor ? "newer than" : "not one") + " this program reads (" +
                             std::to_string(kMajor) + ".x)");
                return false;
            }
            head.major = major;
            head.minor = minor;
            haveMagic = true;
            continue;
        }
        if (words[0][0] >= '0' && words[0][0] <= '9') {
            // The first record: next() takes it from here.
            pending = line;
            havePending = true;
            return true;
        }
        if (!headerLine(words, textFrom(content, 1), problem)) return false;
    }
}

bool cCaptureReader::headerLine(const std::vector<std::string>& words, const std::string& value,
                                std::string& problem) {
    const std::string& key = words[0];
    if (key == kKeyDevice) head.device = value;
    if (key == kKeyLine) head.line = value;
    if (key == kKeyRecorder) head.recorder = value;
    if (key == kKeyDaemon) head.daemon = value;
    if (key == kKeySubcpu) head.subcpu = value;
    if (key == kKeyStart) {
        if (!parseUtc(value, head.start)) {
            problem = at("'" + value + "' is not a start time such as 2026-01-02T03:04:05.250000Z");
            return false;
        }
        head.hasStart = true;
    }
    // Keys of a newer minor version are skipped.
    return true;
}

cCaptureReader::eNext cCaptureReader::next(CaptureRecord& record, std::string& problem) {
    for (;;) {
        std::string line;
        if (havePending) {
            line.swap(pending);
            havePending = false;
        } else {
            const eLine got = readLine(line);
            if (got == LINE_END) return NEXT_END;
            if (got != LINE_TEXT) {
                problem = lineProblem(got);
                return got == LINE_ERROR ? NEXT_FAILED : NEXT_BAD;
            }
        }
        const std::string content = withoutComment(line);
        const std::vector<std::string> words = wordsOf(content);
        if (words.empty()) continue;
        CaptureRecord read;
        const eNext result = parseRecord(words, content, read, problem);
        if (result == NEXT_END) continue;  // a line of a kind this reader may skip
        if (result == NEXT_BAD) {
            problem = at(problem);
            return NEXT_BAD;
        }
        read.line = lineNumber;
        lastUs = read.timeUs;
        record = std::move(read);
        return NEXT_RECORD;
    }
}

cCaptureReader::eNext cCaptureReader::parseRecord(const std::vector<std::string>& words,
                                                  const std::string& line, CaptureRecord& record,
                                                  std::string& problem) {
    if (!isDigits(words[0]) || words[0].size() > kMaxTimeDigits) {
        problem = "'" + words[0] + "' is not a time in microseconds (records begin with it)";
        return NEXT_BAD;
    }
    if (words.size() < 3) {
        problem = "a record is TIME ORIGIN KIND [...]";
        return NEXT_BAD;
    }
    record.timeUs = std::stoull(words[0]);
    if (record.timeUs < lastUs) {
        problem =
            "time " + words[0] + " comes before the one above it (" + std::to_string(lastUs) + ")";
        return NEXT_BAD;
    }
    const std::string& origin = words[1];
    const std::string& kind = words[2];
    if (origin == kOriginHost || origin == kOriginSubcpu) {
        record.origin = origin == kOriginHost ? Origin::Host : Origin::Subcpu;
        if (kind == kKindPacket) {
            record.kind = Kind::Packet;
        } else if (kind == kKindStray) {
            record.kind = Kind::Stray;
        } else if (kind == kKindCut) {
            record.kind = Kind::Cut;
        } else {
            // It may stand for bytes on the line: without them, what follows would be framed
            // otherwise than it was.
            problem = "'" + kind + "' is no kind of " + origin +
                      " record this program knows (packet, stray, cut), and cannot be skipped";
            return NEXT_BAD;
        }
        for (size_t i = 3; i < words.size(); ++i) {
            if (record.count == kMaxBytes || !byteOf(words[i], record.bytes[record.count])) {
                problem = record.count == kMaxBytes
                              ? std::string(bytesRule(record.kind))
                              : "'" + words[i] + "' is not a byte (two hexadecimal digits)";
                return NEXT_BAD;
            }
            ++record.count;
        }
        if (!bytesFit(record.origin, record.kind, record.bytes, record.count)) {
            problem = bytesRule(record.kind);
            return NEXT_BAD;
        }
        return NEXT_RECORD;
    }
    if (origin == kOriginLine && (kind == kKindDown || kind == kKindUp)) {
        record.origin = Origin::Line;
        record.kind = kind == kKindDown ? Kind::Down : Kind::Up;
        record.text = textFrom(line, 3);
        return NEXT_RECORD;
    }
    if (origin == kOriginRecorder && kind == kKindNote) {
        record.origin = Origin::Recorder;
        record.kind = Kind::Note;
        record.text = textFrom(line, 3);
        return NEXT_RECORD;
    }
    // Another kind of line or recorder record, or another origin: nothing that was on the
    // line between the two ends, so a newer minor version's records are skipped.
    return NEXT_END;
}
