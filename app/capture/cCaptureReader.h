#pragma once

#include <string>
#include <vector>

#include "app/capture/CaptureHeader.h"
#include "app/capture/CaptureRecord.h"

struct gzFile_s;

// Reads a capture, vantorel-panel.capture(5), plain or compressed with gzip, from a file or
// from standard input ("-"). Every problem comes back as "FILE:LINE: reason", never as an
// exception; a bad record costs only its own line, and the reading can go on after it.
class cCaptureReader {
  public:
    enum eNext {
        NEXT_RECORD,  // record holds the next one
        NEXT_END,     // no more records
        NEXT_BAD,     // that line is no record (problem says why); the next call goes on
        NEXT_FAILED,  // the file cannot be read further (problem says why)
    };

    cCaptureReader() = default;
    ~cCaptureReader();
    cCaptureReader(const cCaptureReader&) = delete;
    cCaptureReader& operator=(const cCaptureReader&) = delete;

    // Opens path and reads the header. False with the reason in problem: the file cannot be
    // read, is no capture, or is of a newer major version than this reader's.
    bool open(const std::string& path, std::string& problem);
    const capture::CaptureHeader& header() const { return head; }
    // The name problems give the file: its path, or "standard input".
    const std::string& name() const { return fileName; }

    eNext next(capture::CaptureRecord& record, std::string& problem);

  private:
    enum eLine { LINE_TEXT, LINE_TOO_LONG, LINE_END, LINE_ERROR };

    eLine readLine(std::string& line);
    bool fill();
    std::string at(const std::string& reason) const;
    // Why a line that is no text could not be taken: a read error, or its length.
    std::string lineProblem(eLine got) const;
    bool readHeader(std::string& problem);
    bool headerLine(const std::vector<std::string>& words, const std::string& value,
                    std::string& problem);
    // NEXT_RECORD, NEXT_BAD, or NEXT_END for a line to skip.
    eNext parseRecord(const std::vector<std::string>& words, const std::string& line,
                      capture::CaptureRecord& record, std::string& problem);

    gzFile_s* file = nullptr;
    std::string fileName;
    capture::CaptureHeader head;
    std::vector<char> buffer;
    size_t bufferAt = 0;
    size_t bufferEnd = 0;
    bool ended = false;
    std::string readError;
    int lineNumber = 0;
    // The first record's line, read with the header.
    bool havePending = false;
    std::string pending;
    uint64_t lastUs = 0;
};
