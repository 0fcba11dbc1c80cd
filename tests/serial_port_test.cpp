#include <atomic>
#include <cerrno>
#include <cstddef>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "serial/cSerialPort.h"

#include "tests/support/Process.h"
#include "tests/support/TestEnv.h"

namespace {

using Bytes = std::vector<unsigned char>;

class SerialPortTest : public ::testing::Test {
  protected:
    // The private /dev is required first because the tests unlink and replace what stands at the
    // port's real device path.
    void SetUp() override {
        REQUIRE_PRIVATE_DEV();
        ASSERT_EQ(device.create(), "");
    }
    // Needed because a port's destructor leaves its descriptor open: without this the line would
    // stay taken and the next test's descriptor counts would be wrong. For a port already closed,
    // Close merely returns -1.
    void TearDown() override { port.Close(); }

    // Going through the master avoids opening the device path once more, which would upset the
    // tests that count descriptors on it.
    termios deviceSettings() const {
        termios tio{};
        tcgetattr(device.master(), &tio);  // on a pty this reads the slave's settings
        return tio;
    }
    // The descriptor is found by searching the process, as the test does not get it from the port.
    // The answer is -1 unless exactly one is open on the path, so call this only while a single
    // port holds the line.
    int portFd() const {
        auto fds = testenv::descriptorsOn(cSerialPort::kDevicePath);
        return fds.size() == 1 ? fds[0] : -1;
    }

    testenv::DevicePty device;
    cSerialPort port;
};

struct SpeedCase {
    _eSubcpuBaudRate rate;
    speed_t speed;
    bool qemuStoresIt;  // qemu-user 7.2 accepts B576000 and B921600 but stores speed 0
};

// GoogleTest finds this by argument-dependent lookup and uses it to print a row; otherwise it
// would dump the struct's raw bytes.
void PrintTo(const SpeedCase& row, std::ostream* out) { *out << "rate index " << row.rate; }

std::string rateName(const ::testing::TestParamInfo<SpeedCase>& row) {
    return "Index" + std::to_string(row.param.rate);
}

class SerialPortSpeedTest : public SerialPortTest,
                            public ::testing::WithParamInterface<SpeedCase> {};

TEST_P(SerialPortSpeedTest, OpenAppliesTheLineSettingsAndLeavesTheRestAlone) {
    const SpeedCase& c = GetParam();
    if (!c.qemuStoresIt && testenv::emulated()) {
        GTEST_SKIP() << "the user-mode emulator stores speed 0 for this rate; checked natively";
    }
    // Start from settings that Open must change and some that it must keep.
    termios before = deviceSettings();
    before.c_iflag |= IXON | IXOFF | ICRNL | INLCR | BRKINT;
    before.c_oflag |= OPOST;
    // CSIZE is a field of several bits, so it is cleared before CS7 goes in. On Linux CS7 is 0x20
    // and CS8 is 0x30: or-ing CS7 onto CS8 would leave CS8, and Open would have nothing to change.
    before.c_cflag = (before.c_cflag & ~static_cast<tcflag_t>(CSIZE)) | CS7 | PARENB | CSTOPB;
    before.c_lflag |= ICANON | ECHO | ECHOE | ISIG | IEXTEN | ECHOK;
    // Values other than the 1 and 0 that glibc's cfmakeraw sets, so an Open that switched to full
    // raw mode would fail the checks below.
    before.c_cc[VMIN] = 3;
    before.c_cc[VTIME] = 2;
    ASSERT_EQ(tcsetattr(device.master(), TCSANOW, &before), 0);

    ASSERT_TRUE(port.Open(true, c.rate));
    const termios after = deviceSettings();
    EXPECT_EQ(cfgetispeed(&after), c.speed);
    EXPECT_EQ(cfgetospeed(&after), c.speed);
    EXPECT_EQ(after.c_iflag & (IXON | IXOFF | ICRNL), 0u);
    EXPECT_EQ(after.c_oflag & OPOST, 0u);
    EXPECT_EQ(after.c_cflag & (CSIZE | PARENB | CSTOPB), static_cast<tcflag_t>(CS8));
    EXPECT_EQ(after.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
    EXPECT_EQ(after.c_lflag & (ICANON | ECHO | ECHOE | ISIG), 0u);
    // Narrower than a raw mode: untouched bits and control characters stay.
    EXPECT_EQ(after.c_iflag & (INLCR | BRKINT), static_cast<tcflag_t>(INLCR | BRKINT));
    EXPECT_EQ(after.c_lflag & (IEXTEN | ECHOK), static_cast<tcflag_t>(IEXTEN | ECHOK));
    EXPECT_EQ(after.c_cc[VMIN], 3);
    EXPECT_EQ(after.c_cc[VTIME], 2);
    EXPECT_EQ(after.c_cc[VINTR], before.c_cc[VINTR]);
}

// Every row of the speed table against the platform's own speed codes.
// clang-format off
INSTANTIATE_TEST_SUITE_P(Rates, SerialPortSpeedTest,
                         ::testing::Values(SpeedCase{SUBCPU_BAUD_1200,   B1200,   true},
                                           SpeedCase{SUBCPU_BAUD_2400,   B2400,   true},
                                           SpeedCase{SUBCPU_BAUD_4800,   B4800,   true},
                                           SpeedCase{SUBCPU_BAUD_9600,   B9600,   true},
                                           SpeedCase{SUBCPU_BAUD_19200,  B19200,  true},
                                           SpeedCase{SUBCPU_BAUD_38400,  B38400,  true},
                                           SpeedCase{SUBCPU_BAUD_57600,  B57600,  true},
                                           SpeedCase{SUBCPU_BAUD_115200, B115200, true},
                                           SpeedCase{SUBCPU_BAUD_230400, B230400, true},
                                           SpeedCase{SUBCPU_BAUD_460800, B460800, true},
                                           SpeedCase{SUBCPU_BAUD_576000, B576000, false},
                                           SpeedCase{SUBCPU_BAUD_921600, B921600, false}),
                         rateName);
// clang-format on

TEST_F(SerialPortTest, BlockingFlagDecidesONonblock) {
    ASSERT_TRUE(port.Open(false, SUBCPU_BAUD_115200));
    EXPECT_NE(fcntl(portFd(), F_GETFL) & O_NONBLOCK, 0);
    ASSERT_TRUE(port.Open(true, SUBCPU_BAUD_115200));
    // The second Open replaced the first descriptor instead of adding one.
    ASSERT_EQ(testenv::descriptorsOn(cSerialPort::kDevicePath).size(), 1u);
    EXPECT_EQ(fcntl(portFd(), F_GETFL) & O_NONBLOCK, 0);
}

TEST_F(SerialPortTest, ControlAndHighBytesPassUnchangedBothWays) {
    // Bytes a terminal may act on instead of passing: 0x03 and 0x1A raise signals under ISIG, 0x11
    // and 0x13 are flow control under IXON, 0x0D becomes 0x0A under ICRNL, and OPOST can expand
    // 0x0A. The last two need all eight data bits.
    const Bytes special = {0x03, 0x0A, 0x0D, 0x11, 0x13, 0x1A, 0x7F, 0x80, 0xFF};
    ASSERT_TRUE(port.Open(true, SUBCPU_BAUD_115200));

    ASSERT_EQ(port.Write(const_cast<unsigned char*>(special.data()), 9), 9);
    EXPECT_EQ(device.receive(special.size()), special);
    EXPECT_EQ(device.drain(), Bytes{});  // nothing echoed or added

    device.send(special);
    Bytes got;
    // One Read may return only part of the nine bytes, so the pieces are collected. The assertion
    // inside ends the test on 0 or -1, which would otherwise loop forever.
    while (got.size() < special.size()) {
        unsigned char buffer[16];
        int n = port.Read(buffer, sizeof(buffer));
        ASSERT_GT(n, 0);
        got.insert(got.end(), buffer, buffer + n);
    }
    EXPECT_EQ(got, special);
    // Shows that what the port received was not echoed to the far end.
    EXPECT_EQ(device.drain(), Bytes{});
}

TEST_F(SerialPortTest, MissingDeviceLeavesThePortClosed) {
    device.pty().hangUp();
    unlink(cSerialPort::kDevicePath);
    EXPECT_FALSE(port.Open(true, SUBCPU_BAUD_115200));
    EXPECT_FALSE(port.isOpen());
    unsigned char byte = 0;
    EXPECT_EQ(port.Read(&byte, 1), -1);
    EXPECT_EQ(port.Write(&byte, 1), -1);
    EXPECT_FALSE(port.SetBaudRate(SUBCPU_BAUD_115200));
    EXPECT_EQ(port.Close(), -1);
}

// A set path is the device the port opens; the fixed path is then not looked at.
TEST_F(SerialPortTest, ASetDevicePathIsTheOneOpened) {
    const std::string slave = device.pty().slavePath();
    // With the fixed path gone, the Open below can only succeed through the path that was set.
    unlink(cSerialPort::kDevicePath);
    port.setDevicePath(slave);
    ASSERT_TRUE(port.Open(true, SUBCPU_BAUD_115200));
    EXPECT_EQ(testenv::descriptorsOn(slave).size(), 1u);
    unsigned char packet[] = {0xB0, 0x00, 0x00, 0x00};
    EXPECT_EQ(port.Write(packet, 4), 4);
    EXPECT_EQ(device.receive(4), Bytes(packet, packet + 4));

    cSerialPort missing;
    missing.setDevicePath("/dev/vantorel-none");
    EXPECT_FALSE(missing.Open(true, SUBCPU_BAUD_115200));
    EXPECT_EQ(missing.getOpenFault(), cSerialPort::OPEN_FAULT_CANNOT_OPEN);
}

// Why the line does not work, for each kind of thing at the device path.
TEST_F(SerialPortTest, OpenTellsWhyTheLineDoesNotWork) {
    struct Case {
        const char* name;
        std::function<void()> make;  // replaces the pseudo-terminal at the path, if set
        // Open's result alone does not prove a working line: for a regular file or /dev/null it
        // returns true, and only the fault and errno tell that it is no terminal.
        bool opens;
        cSerialPort::eOpenFault fault;
        int error;
    };
    // The terminal row has to come first, since the later rows remove the fixture's device from
    // the path and nothing puts it back.
    const Case cases[] = {
        {"a terminal", nullptr, true, cSerialPort::OPEN_FAULT_NONE, 0},
        {"nothing", [] {}, false, cSerialPort::OPEN_FAULT_CANNOT_OPEN, ENOENT},
        {"a regular file", [] { close(open(cSerialPort::kDevicePath, O_CREAT | O_WRONLY, 0600)); },
         true, cSerialPort::OPEN_FAULT_NOT_A_TERMINAL, ENOTTY},
        {"/dev/null", [] { ASSERT_EQ(symlink("/dev/null", cSerialPort::kDevicePath), 0); }, true,
         cSerialPort::OPEN_FAULT_NOT_A_TERMINAL, ENOTTY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.make) {
            // Clears what the previous row left; symlink, for one, fails if the name exists.
            unlink(cSerialPort::kDevicePath);
            c.make();
        }
        EXPECT_EQ(port.Open(true, SUBCPU_BAUD_115200), c.opens);
        EXPECT_EQ(port.getOpenFault(), c.fault);
        EXPECT_EQ(port.getOpenErrno(), c.error);
        port.Close();
    }
    unlink(cSerialPort::kDevicePath);
}

// Waits (on its own thread) until the line is free or the port's bound has passed.
class WaitingOpen {
  public:
    explicit WaitingOpen(cSerialPort& port)
        : thread_([this, &port] { opened = port.Open(true, SUBCPU_BAUD_115200); }) {}
    ~WaitingOpen() { finish(); }
    // Blocks until Open returns, so with an unbounded wait the holder must close first. The
    // joinable check lets a test call this before the destructor does so again.
    void finish() {
        if (thread_.joinable()) thread_.join();
    }
    std::atomic<bool> opened{false};

  private:
    // Declared after opened, so the flag is initialised before the thread that writes it starts.
    // The thread also refers to the caller's port, which must outlive this object.
    std::thread thread_;
};

TEST_F(SerialPortTest, OneProgramOnTheLineAtATime) {
    ASSERT_TRUE(port.Open(true, SUBCPU_BAUD_115200));
    cSerialPort second;

    // Without a wait: refused at once, and its descriptor is gone again.
    EXPECT_FALSE(second.Open(true, SUBCPU_BAUD_115200));
    EXPECT_EQ(second.getOpenFault(), cSerialPort::OPEN_FAULT_LINE_TAKEN);
    EXPECT_EQ(second.getOpenErrno(), EWOULDBLOCK);
    EXPECT_FALSE(second.isOpen());
    EXPECT_EQ(testenv::descriptorsOn(cSerialPort::kDevicePath).size(), 1u);

    // A bounded wait lasts its bound, then gives up the same way.
    constexpr int kBoundMs = 300;
    second.setLockWaitMs(kBoundMs);
    const auto start = testenv::Clock::now();
    EXPECT_FALSE(second.Open(true, SUBCPU_BAUD_115200));
    const double waited = testenv::msSince(start);
    // One millisecond of slack for rounding between clocks: 299.5 ms passes for a bound of 300.
    // The upper limit, 5300 ms, is wide so that a loaded machine does not fail the test.
    EXPECT_GE(waited, kBoundMs - 1);
    EXPECT_LT(waited, kBoundMs + 5000);
    EXPECT_EQ(second.getOpenFault(), cSerialPort::OPEN_FAULT_LINE_TAKEN);
    EXPECT_EQ(testenv::descriptorsOn(cSerialPort::kDevicePath).size(), 1u);
}

// A port that waits gets the line as soon as its holder closes it, bounded or not.
TEST_F(SerialPortTest, AWaitingOpenGetsTheLineOnceItIsFree) {
    for (int waitMs : {20000, -1}) {
        SCOPED_TRACE(waitMs);
        ASSERT_TRUE(port.Open(true, SUBCPU_BAUD_115200));
        cSerialPort second;
        second.setLockWaitMs(waitMs);
        WaitingOpen waiting(second);
        // Its descriptor is open while it waits for the lock.
        if (!testenv::eventually(
                [] { return testenv::descriptorsOn(cSerialPort::kDevicePath).size() == 2; },
                10000)) {
            // FAIL returns from the test, and the destructor of waiting then joins its thread; in
            // the -1 round that join would never end while this port held the line.
            port.Close();  // lets the waiting thread end
            FAIL() << "the second port never opened the device";
        }
        EXPECT_FALSE(waiting.opened);
        port.Close();
        waiting.finish();
        EXPECT_TRUE(waiting.opened);
        EXPECT_EQ(second.getOpenFault(), cSerialPort::OPEN_FAULT_NONE);
        // Now the first one is kept out, until the second closes in turn.
        EXPECT_FALSE(port.Open(true, SUBCPU_BAUD_115200));
        // Must be explicit: second going out of scope would not release the line.
        second.Close();
        EXPECT_TRUE(port.Open(true, SUBCPU_BAUD_115200));
        port.Close();
    }
}

// 12 and -1 lie on either side of an index range of 0 to 11, one index for each rate in the speed
// test. A refused rate must leave no descriptor behind.
TEST_F(SerialPortTest, UnknownRateIsRefused) {
    EXPECT_FALSE(port.Open(true, static_cast<_eSubcpuBaudRate>(12)));
    EXPECT_FALSE(port.Open(true, static_cast<_eSubcpuBaudRate>(-1)));
    EXPECT_FALSE(port.isOpen());
    EXPECT_TRUE(testenv::descriptorsOn(cSerialPort::kDevicePath).empty());
    ASSERT_TRUE(port.Open(true, SUBCPU_BAUD_115200));
    // Tried on an open port, because SetBaudRate on a closed one returns false whatever the rate.
    EXPECT_FALSE(port.SetBaudRate(static_cast<_eSubcpuBaudRate>(12)));
}

TEST_F(SerialPortTest, CloseReleasesTheDescriptor) {
    ASSERT_TRUE(port.Open(true, SUBCPU_BAUD_115200));
    EXPECT_TRUE(port.isOpen());
    EXPECT_EQ(port.Close(), 0);
    EXPECT_FALSE(port.isOpen());
    EXPECT_TRUE(testenv::descriptorsOn(cSerialPort::kDevicePath).empty());
    unsigned char byte = 0;
    EXPECT_EQ(port.Read(&byte, 1), -1);
    EXPECT_EQ(port.Write(&byte, 1), -1);
    EXPECT_EQ(port.Close(), -1);
}

// Only Close gives the line back. Once the object is gone nothing else knows the descriptor, so
// the test looks it up and closes it by hand.
TEST_F(SerialPortTest, DestroyingThePortKeepsTheDescriptorOpen) {
    {
        cSerialPort transient;
        ASSERT_TRUE(transient.Open(true, SUBCPU_BAUD_115200));
    }
    auto fds = testenv::descriptorsOn(cSerialPort::kDevicePath);
    ASSERT_EQ(fds.size(), 1u);
    close(fds[0]);
}

// The first snapshot is taken after Open, so any difference comes from SetBaudRate. c_cflag is not
// compared because Linux keeps the speed bits in it.
TEST_F(SerialPortTest, SetBaudRateChangesOnlyTheSpeed) {
    ASSERT_TRUE(port.Open(true, SUBCPU_BAUD_115200));
    const termios before = deviceSettings();
    EXPECT_TRUE(port.SetBaudRate(SUBCPU_BAUD_9600));
    const termios after = deviceSettings();
    EXPECT_EQ(cfgetispeed(&after), static_cast<speed_t>(B9600));
    EXPECT_EQ(cfgetospeed(&after), static_cast<speed_t>(B9600));
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
}

TEST_F(SerialPortTest, NonBlockingReadWaitsForAByte) {
    ASSERT_TRUE(port.Open(false, SUBCPU_BAUD_115200));
    // -2 is none of Read's results seen here (a count, 0 at end of file, -1 on a closed port), so
    // it means Read has not returned yet.
    std::atomic<int> result{-2};
    std::atomic<pid_t> readerTid{0};
    unsigned char byte = 0;
    std::thread reader([&] {
        // Stored before Read is entered, so the main thread can look up this thread's count of
        // voluntary context switches, which grows when it blocks but not when it spins.
        readerTid = static_cast<pid_t>(syscall(SYS_gettid));
        result = port.Read(&byte, 1);
    });
    // Asleep in Read, rather than spinning on the empty line.
    ASSERT_TRUE(testenv::eventually(
        [&] { return readerTid != 0 && testenv::voluntarySwitches(readerTid) > 0; }, 10000));
    EXPECT_EQ(result, -2) << "Read returned without data";
    device.send({0x42});
    reader.join();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(byte, 0x42);
}

// A bounded read on a quiet line says that its wait passed; a burst comes in one read, however
// many reads found the line empty before; a hang-up is no time-out.
TEST_F(SerialPortTest, NonBlockingReadTakesABurstAndTellsATimeOutFromAHangUp) {
    ASSERT_TRUE(port.Open(false, SUBCPU_BAUD_115200));
    unsigned char buffer[64] = {};
    EXPECT_EQ(port.Read(buffer, sizeof(buffer), 5), 0);
    EXPECT_TRUE(port.ReadTimedOut());
    EXPECT_EQ(port.Read(buffer, sizeof(buffer), 5), 0);
    EXPECT_TRUE(port.ReadTimedOut());
    device.send({0x90, 0x01, 0x02, 0x03, 0x04});
    Bytes got;
    while (got.size() < 5) {
        const int n = port.Read(buffer, sizeof(buffer), -1);
        ASSERT_GT(n, 0);
        EXPECT_FALSE(port.ReadTimedOut());
        got.insert(got.end(), buffer, buffer + n);
    }
    EXPECT_EQ(got, (Bytes{0x90, 0x01, 0x02, 0x03, 0x04}));
    device.pty().hangUp();
    EXPECT_LE(port.Read(buffer, sizeof(buffer), 1000), 0);
    EXPECT_FALSE(port.ReadTimedOut());
}

// A system call that fails on purpose: nr with argument argIndex equal to value returns -1
// with errno error. A seccomp filter makes it fail in the kernel, so the port's code runs as
// it is; a pseudo-terminal never refuses these calls by itself.
struct FailingCall {
    long nr;
    unsigned argIndex;
    unsigned long value;
    int error;
};

#if defined(__x86_64__)
constexpr unsigned kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kAuditArch = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture for this target"
#endif

// Installs the filter on the calling thread (and what it starts); false where it cannot be.
bool failFromNowOn(const FailingCall& call) {
    // The low half of the argument: both targets are little-endian.
    const unsigned argOffset =
        offsetof(seccomp_data, args) + call.argIndex * sizeof(seccomp_data::args[0]);
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(call.nr), 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argOffset),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(call.value), 0, 1),
        BPF_STMT(BPF_RET | BPF_K,
                 SECCOMP_RET_ERRNO | (static_cast<unsigned>(call.error) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

// What a port did in a process where one call fails.
struct PortOutcome {
    bool filtered = false;  // the failing call was in place
    bool opened = false;
    cSerialPort::eOpenFault fault = cSerialPort::OPEN_FAULT_NONE;
    int error = 0;
    bool speedSet = false;
};

// In a child process, so that the filter goes with it: Open with call failing, or, with
// openFirst, Open first and then SetBaudRate with call failing.
PortOutcome withFailingCall(const FailingCall& call, bool openFirst) {
    int results[2];
    if (pipe(results) != 0) return {};
    const pid_t child = fork();
    if (child == 0) {
        PortOutcome outcome;
        cSerialPort port;
        if (openFirst) outcome.opened = port.Open(true, SUBCPU_BAUD_115200);
        outcome.filtered = failFromNowOn(call);
        if (outcome.filtered && openFirst) outcome.speedSet = port.SetBaudRate(SUBCPU_BAUD_9600);
        if (outcome.filtered && !openFirst) outcome.opened = port.Open(true, SUBCPU_BAUD_115200);
        outcome.fault = port.getOpenFault();
        outcome.error = port.getOpenErrno();
        const bool sent = write(results[1], &outcome, sizeof(outcome)) == sizeof(outcome);
        _exit(sent ? 0 : 1);
    }
    close(results[1]);
    PortOutcome outcome;
    if (child < 0 || read(results[0], &outcome, sizeof(outcome)) != sizeof(outcome)) outcome = {};
    close(results[0]);
    int status = 0;
    if (child > 0) waitpid(child, &status, 0);
    return outcome;
}

// A configuration call that fails is reported, not swallowed: Open stays true (the line was
// opened and locked) and names the fault; SetBaudRate returns false.
TEST_F(SerialPortTest, FailedConfigurationCallsAreReported) {
    if (testenv::emulated()) GTEST_SKIP() << "qemu-user refuses seccomp filters for its guest";
    struct Case {
        const char* what;
        FailingCall call;
        bool openFirst;  // the call fails in SetBaudRate rather than in Open
    };
    // clang-format off
    const Case cases[] = {
        {"fcntl(F_SETFL) in Open",     {SYS_fcntl, 1, F_SETFL, EPERM}, false},
        {"tcgetattr in Open",          {SYS_ioctl, 1, TCGETS,  EIO},   false},
        {"tcsetattr in Open",          {SYS_ioctl, 1, TCSETS,  EIO},   false},
        {"tcgetattr in SetBaudRate",   {SYS_ioctl, 1, TCGETS,  EIO},   true},
        {"tcsetattr in SetBaudRate",   {SYS_ioctl, 1, TCSETS,  EIO},   true},
    };
    // clang-format on
    const termios fresh = deviceSettings();
    ASSERT_NE(fresh.c_lflag & ICANON, 0u) << "a new pseudo-terminal starts canonical";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(tcsetattr(device.master(), TCSANOW, &fresh), 0);
        const PortOutcome outcome = withFailingCall(c.call, c.openFirst);
        ASSERT_TRUE(outcome.filtered) << "no seccomp filter here";
        EXPECT_TRUE(outcome.opened);
        if (c.openFirst) {
            EXPECT_FALSE(outcome.speedSet);
            EXPECT_EQ(outcome.fault, cSerialPort::OPEN_FAULT_NONE);
        } else {
            EXPECT_EQ(outcome.fault, cSerialPort::OPEN_FAULT_SETTINGS);
            EXPECT_EQ(outcome.error, c.call.error);
        }
        const termios after = deviceSettings();
        if (c.openFirst) {
            EXPECT_NE(cfgetospeed(&after), static_cast<speed_t>(B9600));
        } else if (c.call.value == TCGETS) {
            // Settings that could not be read are not written back made up.
            EXPECT_NE(after.c_lflag & ICANON, 0u);
        }
    }
}

// A device that is no terminal has no speed to set.
TEST_F(SerialPortTest, SetBaudRateOnANonTerminalIsRefused) {
    unlink(cSerialPort::kDevicePath);
    close(open(cSerialPort::kDevicePath, O_CREAT | O_WRONLY, 0600));
    ASSERT_TRUE(port.Open(true, SUBCPU_BAUD_115200));
    EXPECT_EQ(port.getOpenFault(), cSerialPort::OPEN_FAULT_NOT_A_TERMINAL);
    EXPECT_FALSE(port.SetBaudRate(SUBCPU_BAUD_9600));
    port.Close();
    unlink(cSerialPort::kDevicePath);
}

// 0 therefore means the line is gone, not that no data has come yet; a closed port gives -1
// instead.
TEST_F(SerialPortTest, EndOfFileAfterHangUpIsReportedAsZero) {
    ASSERT_TRUE(port.Open(true, SUBCPU_BAUD_115200));
    device.pty().hangUp();
    unsigned char byte = 0;
    EXPECT_EQ(port.Read(&byte, 1), 0);
}

}  // namespace
