/*
 * Checks what the machine allows the tests to do, reads process and thread facts from /proc,
 * captures standard error and plays the far side of the serial device. The outcome of entering the
 * private /dev is kept as a text that later checks read, where empty means success. The /proc
 * readers report a missing entry as -1 or an empty list, so that a process may end while it is
 * being watched. DevicePty must be created before bytes are sent or received through its master
 * side.
 */
#include "tests/support/TestEnv.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <pthread.h>
#include <sstream>
#include <sys/mman.h>
#include <unistd.h>

#include "serial/cSerialPort.h"

namespace testenv {

namespace {

// Starts out non-empty, so a program that never tried to enter the private /dev counts as not
// having it.
std::string& devErrorStorage() {
    static std::string error = "not entered";
    return error;
}

void* returnAtOnce(void*) { return nullptr; }

// A path that does not exist, or cannot be resolved, is used as given.
std::string resolve(const std::string& path) {
    char buffer[PATH_MAX];
    return realpath(path.c_str(), buffer) ? std::string(buffer) : path;
}

}  // namespace

void enterPrivateDevAtStartup() { devErrorStorage() = devns::enterPrivateDev(); }

const std::string& privateDevError() { return devErrorStorage(); }

// Finds out by creating a real thread at the lowest FIFO priority and joining it.
std::string realtimeError() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Without this the new thread would inherit the creator's policy and ignore the one set here,
    // and the check would succeed without the right.
    pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
    sched_param param{};
    param.sched_priority = 1;
    pthread_attr_setschedparam(&attr, &param);
    pthread_t thread;
    int error = pthread_create(&thread, &attr, returnAtOnce, nullptr);
    pthread_attr_destroy(&attr);
    if (error != 0) return std::string("pthread_create: ") + std::strerror(error);
    pthread_join(thread, nullptr);
    return {};
}

bool strict() {
    const char* ci = std::getenv("CI");
    return ci && std::strcmp(ci, "true") == 0;
}

long procStatField(const std::string& path, int field) {
    std::ifstream stat(path);
    const std::string text((std::istreambuf_iterator<char>(stat)),
                           std::istreambuf_iterator<char>());
    // The command name (field 2) is in parentheses and may itself hold blanks and parentheses.
    const auto close = text.rfind(')');
    if (close == std::string::npos || field < 3) return -1;
    std::istringstream fields(text.substr(close + 1));
    std::string value;
    for (int number = 3; fields >> value; ++number) {
        if (number == field) return std::atol(value.c_str());
    }
    return -1;
}

long voluntarySwitches(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    const std::string key = "voluntary_ctxt_switches:";
    for (std::string line; std::getline(status, line);) {
        // Matching from the start of the line keeps the "nonvoluntary_ctxt_switches:" line out.
        if (line.compare(0, key.size(), key) == 0) return std::atol(line.c_str() + key.size());
    }
    return -1;
}

// The kernel keeps at most 15 characters of a thread's name, so a longer name matches nothing. A
// thread that ends during the listing is skipped, as its comm can no longer be read.
std::vector<std::string> threadsNamed(const std::string& name) {
    std::vector<std::string> found;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return found;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const std::string task = std::string("/proc/self/task/") + entry->d_name;
        std::ifstream comm(task + "/comm");
        std::string threadName;
        if (std::getline(comm, threadName) && threadName == name) found.push_back(task);
    }
    closedir(dir);
    return found;
}

std::vector<int> descriptorsOn(const std::string& path, pid_t pid) {
    std::vector<int> found;
    // The links in /proc name the final target, so the path must be resolved before the
    // comparison.
    const std::string target = resolve(path);
    const std::string fds = "/proc/" + (pid > 0 ? std::to_string(pid) : "self") + "/fd/";
    DIR* dir = opendir(fds.c_str());
    if (!dir) return found;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::string link = fds + entry->d_name;
        char buffer[PATH_MAX];
        ssize_t n = readlink(link.c_str(), buffer, sizeof(buffer) - 1);
        if (n <= 0) continue;
        // readlink() adds no terminator; the buffer size passed above leaves room for this one.
        buffer[n] = '\0';
        if (target == buffer) found.push_back(std::atoi(entry->d_name));
    }
    closedir(dir);
    return found;
}

int openDescriptorCount() {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return -1;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    // With 0, 1 and 2 open the listing shows four entries, and the result is 3.
    return count - 1;  // the directory stream itself
}

StderrCapture::StderrCapture() {
    // Text buffered before the capture still goes to the real standard error.
    fflush(stderr);
    // A memory file takes output of any length without a reader, where a full pipe would block the
    // writer.
    fileFd = memfd_create("stderr-capture", MFD_CLOEXEC);
    savedFd = dup(STDERR_FILENO);
    dup2(fileFd, STDERR_FILENO);
}

// Puts standard error back if the test has not called text() itself.
StderrCapture::~StderrCapture() { text(); }

std::string StderrCapture::text() {
    if (done) return captured;
    done = true;
    // Must come before the descriptor is put back, or buffered text would miss the capture.
    fflush(stderr);
    dup2(savedFd, STDERR_FILENO);
    close(savedFd);
    off_t size = lseek(fileFd, 0, SEEK_END);
    captured.resize(static_cast<size_t>(size));
    if (size > 0 && pread(fileFd, captured.data(), captured.size(), 0) != size) captured.clear();
    close(fileFd);
    return captured;
}

std::string DevicePty::create(bool holdSlaveRaw) {
    std::string error = pty_.open();
    if (error.empty() && holdSlaveRaw) error = pty_.holdSlaveRaw();
    // The link is made last, so the device path appears only after the earlier steps have
    // succeeded.
    if (error.empty()) error = pty_.linkAt(cSerialPort::kDevicePath);
    return error;
}

// Repeats after partial writes and interruptions. Any other failure ends the sending without a
// report.
void DevicePty::send(const std::vector<unsigned char>& bytes) const {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(master(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

std::vector<unsigned char> DevicePty::receive(size_t count, int timeoutMs) const {
    std::vector<unsigned char> bytes;
    auto start = Clock::now();
    while (bytes.size() < count) {
        int left = timeoutMs - static_cast<int>(msSince(start));
        pollfd waitFor{master(), POLLIN, 0};
        if (left <= 0 || poll(&waitFor, 1, left) <= 0) break;
        unsigned char buffer[256];
        // Asks for no more than is still missing, so that later bytes stay for the next call.
        ssize_t n = read(master(), buffer, std::min(sizeof(buffer), count - bytes.size()));
        if (n <= 0) break;
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    return bytes;
}

// The wait starts anew after each chunk: with 50 ms, bytes at 0, 40 and 80 ms are all taken and
// the call returns at about 130 ms. A sender that never pauses that long keeps it running.
std::vector<unsigned char> DevicePty::drain(int quietMs) const {
    std::vector<unsigned char> bytes;
    for (;;) {
        pollfd waitFor{master(), POLLIN, 0};
        if (poll(&waitFor, 1, quietMs) <= 0) break;
        unsigned char buffer[256];
        ssize_t n = read(master(), buffer, sizeof(buffer));
        if (n <= 0) break;
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    return bytes;
}

}  // namespace testenv
