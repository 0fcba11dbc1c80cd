#include <atomic>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <new>
#include <termios.h>
#include <unistd.h>

#include "subcpu/cSubcpuDriver.h"

#include "tests/support/RecordingDelegate.h"
#include "tests/support/TestEnv.h"

namespace {

using Byte = unsigned char;
using Bytes = std::vector<unsigned char>;
using Calls = std::vector<std::string>;

// Every case is followed by this packet; the calls before it belong to the case.
const Bytes kFence = {0x81, 0x0F, 0x00, 0x00};
const char* const kFenceCall = "Encoder(15,0)";

struct InboundRow {
    const char* name;
    Bytes bytes;
    Calls calls;
};

// Run in order over one receive thread; the images carry over from row to row.
// clang-format off
const InboundRow kInbound[] = {
    {"stray data byte dropped",        {0x05, 0x80, 0x01, 0x02, 0x01},             {"SwitchOn(1,2) img=1"}},
    {"status byte restarts a packet",  {0x80, 0x01, 0xC2, 0x03, 0x04, 0x01},       {"ReplySwitchOn(3,4) img=1"}},
    {"no running status",              {0x80, 0x01, 0x02, 0x01, 0x03, 0x04, 0x00}, {"SwitchOn(1,2) img=1"}},
    {"unknown code framed, ignored",   {0x82, 0x10, 0x20, 0x30, 0x80, 0x00, 0x00, 0x01}, {"SwitchOn(0,0) img=1"}},
    {"switch off",                     {0x80, 0x01, 0x02, 0x00},                   {"SwitchOff(1,2) img=0"}},
    {"masks of the switch reply",      {0xC2, 0x7F, 0x7F, 0x7E},                   {"ReplySwitchOff(15,7) img=0"}},
    {"encoder -1",                     {0x81, 0x03, 0x0F, 0x0F},                   {"Encoder(3,-1)"}},
    {"encoder -128",                   {0x81, 0x03, 0x00, 0x08},                   {"Encoder(3,-128)"}},
    {"encoder 127",                    {0x81, 0x13, 0x0F, 0x07},                   {"Encoder(3,127)"}},
    {"encoder ignores bits 4-6",       {0x81, 0x03, 0x0F, 0x17},                   {"Encoder(3,127)"}},
    {"analog event, full scale",       {0x83, 0x7F, 0x1F, 0x1F},                   {"AdValue(63,1023) img=1023"}},
    {"analog event, high half",        {0x83, 0x01, 0x01, 0x00},                   {"AdValue(1,32) img=32"}},
    {"analog reply, same image",       {0xC4, 0x01, 0x61, 0x61},                   {"ReplyAdValue(1,33) img=33"}},
    {"raw reply, own image",           {0xC5, 0x01, 0x02, 0x00},                   {"ReplyAdRawValue(1,64) img=64 img=33"}},
    {"gpio event, low line",           {0x84, 0x03, 0x00, 0x01},                   {"GpioStatus(3,1) img=1"}},
    {"gpio event, high line",          {0x84, 0x7B, 0x7F, 0x01},                   {"GpioStatus(11,1) img=1"}},
    {"gpio reply held",                {0xC1, 0x09, 0x01, 0x01},                   {"ReplyGpioStatus(9,1,1) img=0"}},
    {"gpio reply not held",            {0xC1, 0x09, 0x00, 0x01},                   {"ReplyGpioStatus(9,1,0) img=1"}},
    {"gpio event clears",              {0x84, 0x03, 0x00, 0x00},                   {"GpioStatus(3,0) img=0"}},
    {"key on, 11-bit velocity",        {0x86, 0x1F, 0x3C, 0x7F},                   {"KeyOn(60,2047)"}},
    {"key off",                        {0x86, 0x0F, 0x3C, 0x7F},                   {"KeyOff(60,2047)"}},
    {"key on, low velocity",           {0x86, 0x10, 0x3C, 0x7F},                   {"KeyOn(60,127)"}},
    {"key kind 0xA0 ignored",          {0x86, 0x2F, 0x3C, 0x7F},                   {}},
    {"key pressure",                   {0x86, 0x5F, 0x40, 0x11},                   {"KeyPressure(64)"}},
    {"second key on",                  {0x87, 0x1F, 0x3C, 0x7F},                   {"Key2On(60,2047)"}},
    {"second key off",                 {0x87, 0x00, 0x01, 0x02},                   {"Key2Off(1,2)"}},
    {"second key pressure",            {0x87, 0x5F, 0x40, 0x11},                   {"Key2Pressure(64)"}},
    {"second key kind 0xF0 ignored",   {0x87, 0x7F, 0x40, 0x11},                   {}},
    {"wide value, not sign-extended",  {0x88, 0x05, 0x7F, 0x7F},                   {"WideValue(5,65532)"}},
    {"wide value, whole index byte",   {0x88, 0x7F, 0x01, 0x01},                   {"WideValue(127,516)"}},
    {"power-off request",              {0xB3, 0x50, 0x4F, 0x46},                   {"RequestPowerOff()"}},
    {"power-off, wrong last byte",     {0xB3, 0x50, 0x4F, 0x47},                   {}},
    {"power-off, wrong first byte",    {0xB3, 0x51, 0x4F, 0x46},                   {}},
    {"host's power-off code ignored",  {0xC3, 0x50, 0x4F, 0x46},                   {}},
    {"host's request code ignored",    {0xB2, 0x01, 0x02, 0x00},                   {}},
    {"highest code ignored",           {0xFF, 0x7F, 0x7F, 0x7F},                   {}},
    {"two packets, two calls",         {0x80, 0x02, 0x03, 0x01, 0x80, 0x02, 0x03, 0x00}, {"SwitchOn(2,3) img=1", "SwitchOff(2,3) img=0"}},
};
// clang-format on

// The driver's receive thread at SCHED_FIFO priority 5 on a pseudo-terminal at the device
// path, as in the product; the test plays the sub-CPU.
class ReceiveTest : public ::testing::Test {
  protected:
    void SetUp() override {
        REQUIRE_PRIVATE_DEV();
        REQUIRE_REALTIME();
        ASSERT_EQ(device.create(), "");
        driver.OpenPort(&port, SUBCPU_BAUD_115200);
        driver.SetDelegate(&recorder);
        driver.setThreadPriority(5);
        beforeStart();
        ASSERT_EQ(driver.startThread(), 0);
    }
    virtual void beforeStart() {}
    void TearDown() override {
        // The thread calls the recorder, which goes first.
        driver.stopThread();
        driver.waitThreadTermination();
    }

    Calls exchange(const Bytes& bytes) {
        device.send(bytes);
        device.send(kFence);
        return recorder.takeUntil(kFenceCall);
    }

    // With VMIN 0 and VTIME 1 a read gives up after 0.1 s and returns 0.
    void readsGiveUpAfterATenth() {
        termios tio{};
        tcgetattr(device.master(), &tio);
        tio.c_cc[VMIN] = 0;
        tio.c_cc[VTIME] = 1;
        tcsetattr(device.master(), TCSANOW, &tio);
    }
    // The receive thread's id; 0 when there is not exactly one such thread.
    static pid_t receiveThreadId() {
        const std::vector<std::string> receiver = testenv::threadsNamed("Thread");
        if (receiver.size() != 1) return 0;
        return std::stoi(receiver[0].substr(receiver[0].rfind('/') + 1));
    }

    testenv::DevicePty device;
    cSerialPort port;
    cSubcpuDriver driver;
    testenv::RecordingDelegate recorder{driver};
};

TEST_F(ReceiveTest, EveryInboundMessageAndTheFraming) {
    for (const InboundRow& row : kInbound) {
        EXPECT_EQ(exchange(row.bytes), row.calls) << row.name;
    }
}

TEST_F(ReceiveTest, VersionReplyIsStoredWithoutADelegateCall) {
    EXPECT_EQ(exchange({0xC0, 0x01, 0x02, 0x03}), Calls{});
    EXPECT_EQ(driver.versionMajor, 1);
    EXPECT_EQ(driver.versionMinor, 2);
    EXPECT_EQ(driver.versionBuild, 3);
}

TEST_F(ReceiveTest, FailedReadsBetweenDataBytesLoseNothing) {
    readsGiveUpAfterATenth();
    const pid_t tid = receiveThreadId();
    ASSERT_NE(tid, 0) << "not exactly one receive thread";
    device.send({0x80, 0x01});
    // Each failed read sleeps twice: in the read, then in the pause after it. Let a few pass.
    const long before = testenv::voluntarySwitches(tid);
    ASSERT_TRUE(
        testenv::eventually([&] { return testenv::voluntarySwitches(tid) >= before + 6; }, 10000));
    EXPECT_EQ(exchange({0x02, 0x01}), Calls{"SwitchOn(1,2) img=1"});
}

// The owner hears of a hang-up once, and not of a read that only found nothing.
TEST_F(ReceiveTest, AHangUpIsToldOnceAndAQuietReadIsNot) {
    struct HangUps : cSubcpuDelegate {
        void ReceivedLineHangup() override { ++count; }
        std::atomic<int> count{0};
    } hangUps;
    driver.SetDelegate(&hangUps);
    readsGiveUpAfterATenth();
    const pid_t tid = receiveThreadId();
    ASSERT_NE(tid, 0) << "not exactly one receive thread";
    const auto passReads = [&](int sleeps) {
        const long before = testenv::voluntarySwitches(tid);
        return testenv::eventually(
            [&] { return testenv::voluntarySwitches(tid) >= before + sleeps; }, 10000);
    };
    // A stray data byte ends the read that began before the change; the next ones time out.
    device.send({0x01});
    ASSERT_TRUE(passReads(6));
    EXPECT_EQ(hangUps.count, 0);
    device.pty().hangUp();
    EXPECT_TRUE(testenv::eventually([&] { return hangUps.count > 0; }, 5000));
    ASSERT_TRUE(passReads(10));
    EXPECT_EQ(hangUps.count, 1);
}

// The daemon's way of reading: a non-blocking port, whole bursts in one read, and an observer
// that bounds each wait for the line.
class ChunkedReceiveTest : public ReceiveTest {
  protected:
    struct Waits : cSubcpuPacketObserver {
        int BeforeWait() override {
            ++calls;
            return 5;
        }
        std::atomic<int> calls{0};
    };
    void beforeStart() override {
        ASSERT_TRUE(port.SetBlocking(false));
        driver.SetReadChunk(cSubcpuDriver::kMaxReadChunk);
        driver.SetPacketObserver(&waits);
    }
    Waits waits;
};

TEST_F(ChunkedReceiveTest, EveryInboundMessageAndTheFramingAcrossReads) {
    for (const InboundRow& row : kInbound) {
        EXPECT_EQ(exchange(row.bytes), row.calls) << row.name;
    }
    // A packet cut across two reads.
    device.send({0x80, 0x01});
    const int before = waits.calls;
    ASSERT_TRUE(testenv::eventually([&] { return waits.calls >= before + 2; }, 10000));
    EXPECT_EQ(exchange({0x02, 0x01}), Calls{"SwitchOn(1,2) img=1"});
}

TEST_F(ChunkedReceiveTest, TheObserversWaitBoundsTheReadOnAQuietLine) {
    // Without the bound the read would wait for ever: the port has no read wait of its own.
    const int before = waits.calls;
    EXPECT_TRUE(testenv::eventually([&] { return waits.calls >= before + 5; }, 10000));
    EXPECT_EQ(exchange({0x80, 0x01, 0x02, 0x01}), Calls{"SwitchOn(1,2) img=1"});
}

// Decoding without a thread: bytes fed straight into the framing.
void feed(cSubcpuDriver& driver, const Bytes& bytes) {
    for (unsigned char byte : bytes) driver.ReceiveByte(byte);
}

TEST(Receive, NothingIsDecodedWithoutADelegate) {
    cSubcpuDriver driver;
    feed(driver, {0xC0, 0x01, 0x02, 0x03, 0x80, 0x01, 0x02, 0x01, 0x84, 0x01, 0x00, 0x01});
    EXPECT_EQ(driver.versionMajor, -1);
    EXPECT_EQ(driver.versionMinor, -1);
    EXPECT_EQ(driver.versionBuild, -1);
    EXPECT_FALSE(driver.getImageSwitch(1, 2));
    EXPECT_FALSE(driver.getImageGpio(1));

    testenv::RecordingDelegate recorder(driver);
    driver.SetDelegate(&recorder);
    feed(driver, {0xC0, 0x01, 0x02, 0x03, 0x80, 0x01, 0x02, 0x01});
    EXPECT_EQ(driver.versionMajor, 1);
    EXPECT_EQ(recorder.takeAll(), Calls{"SwitchOn(1,2) img=1"});

    // A new delegate takes over from the next packet.
    testenv::RecordingDelegate second(driver);
    driver.SetDelegate(&second);
    feed(driver, {0x80, 0x01, 0x02, 0x00});
    EXPECT_EQ(recorder.takeAll(), Calls{});
    EXPECT_EQ(second.takeAll(), Calls{"SwitchOff(1,2) img=0"});
}

// The observer sees each complete packet once, after the delegate has heard of it, also the
// packets that reach no delegate operation; stray bytes and cut packets never reach it.
TEST(Receive, ThePacketObserverSeesEveryCompletePacketAfterItsDecoding) {
    cSubcpuDriver driver;
    testenv::RecordingDelegate recorder(driver);
    driver.SetPacketObserver(&recorder);
    // Without a delegate nothing is decoded, but the line is still shown.
    feed(driver, {0x80, 0x01, 0x02, 0x01});
    EXPECT_EQ(recorder.takeAll(), Calls{"Packet(80 01 02 01)"});
    EXPECT_FALSE(driver.getImageSwitch(1, 2));

    driver.SetDelegate(&recorder);
    feed(driver, {0x05, 0x80, 0x01, 0x02, 0x01,        // a stray byte, a switch event
                  0xC0, 0x01, 0x02, 0x03,              // the version reply: no delegate call
                  0x83, 0x01, 0xC2, 0x03, 0x04, 0x01,  // a cut packet, then a reply
                  0xB3, 0x50, 0x4F, 0x47,              // a power-off request, wrong guard
                  0x86, 0x2F, 0x3C, 0x7F,              // a key kind without an operation
                  0x82, 0x10, 0x20, 0x30,              // a code the host sends, not receives
                  0x11, 0x22});                        // data bytes outside a packet
    EXPECT_EQ(recorder.takeAll(),
              (Calls{"SwitchOn(1,2) img=1", "Packet(80 01 02 01)", "Packet(C0 01 02 03)",
                     "ReplySwitchOn(3,4) img=1", "Packet(C2 03 04 01)", "Packet(B3 50 4F 47)",
                     "Packet(86 2F 3C 7F)", "Packet(82 10 20 30)"}));
    EXPECT_EQ(driver.versionMajor, 1);

    driver.SetPacketObserver(nullptr);
    feed(driver, {0x80, 0x01, 0x02, 0x00});
    EXPECT_EQ(recorder.takeAll(), Calls{"SwitchOff(1,2) img=0"});
}

TEST(Receive, ImageAccessorsAndTheirBounds) {
    cSubcpuDriver driver;
    for (int row = 0; row < 16; ++row) {
        for (int column = 0; column < 8; ++column) EXPECT_FALSE(driver.getImageSwitch(row, column));
    }
    for (int line = 0; line < 256; ++line) EXPECT_FALSE(driver.getImageGpio(line));
    for (int channel = 0; channel < 256; ++channel) {
        EXPECT_EQ(driver.getImageAd(channel), 0);
        EXPECT_EQ(driver.getImageAdRaw(channel), 0);
    }

    cSubcpuDelegate ignoring;
    driver.SetDelegate(&ignoring);
    feed(driver, {0x80, 0x0F, 0x07, 0x01, 0x83, 0x3F, 0x1F, 0x1F, 0xC5, 0x3F,
                  0x00, 0x05, 0x84, 0x03, 0x00, 0x01, 0x84, 0x0B, 0x00, 0x01});
    EXPECT_TRUE(driver.getImageSwitch(15, 7));
    EXPECT_FALSE(driver.getImageSwitch(16, 0));
    EXPECT_FALSE(driver.getImageSwitch(0, 8));
    EXPECT_FALSE(driver.getImageSwitch(255, 255));
    EXPECT_EQ(driver.getImageAd(63), 1023);
    EXPECT_EQ(driver.getImageAd(64), 0);
    EXPECT_EQ(driver.getImageAd(255), 0);
    EXPECT_EQ(driver.getImageAdRaw(63), 5);
    EXPECT_EQ(driver.getImageAdRaw(64), 0);
    EXPECT_TRUE(driver.getImageGpio(3));
    // Lines 8..15 read from the second image byte.
    EXPECT_TRUE(driver.getImageGpio(11));
    EXPECT_FALSE(driver.getImageGpio(10));
    EXPECT_FALSE(driver.getImageGpio(19));
}

// A driver whose images are full and whose every other byte is set too, the padding between
// its members and what lies past its end included: an accessor that read one element past its
// image would find a 1 there.
class SaturatedDriver {
  public:
    SaturatedDriver() {
        std::memset(storage_, 0xFF, sizeof(storage_));
        driver_ = new (storage_) cSubcpuDriver;  // default-initialised: the padding stays set
        driver_->SetDelegate(&ignoring_);
        for (int row = 0; row < 16; ++row) {
            for (int column = 0; column < 8; ++column)
                feed(*driver_, {0x80, Byte(row), Byte(column), 0x01});
        }
        for (int channel = 0; channel < 64; ++channel) {
            feed(*driver_, {0x83, Byte(channel), 0x1F, 0x1F, 0xC5, Byte(channel), 0x1F, 0x1F});
        }
        for (int line = 0; line < 16; ++line) feed(*driver_, {0x84, Byte(line), 0x00, 0x01});
    }
    ~SaturatedDriver() { driver_->~cSubcpuDriver(); }
    SaturatedDriver(const SaturatedDriver&) = delete;
    SaturatedDriver& operator=(const SaturatedDriver&) = delete;
    const cSubcpuDriver& driver() const { return *driver_; }

  private:
    alignas(cSubcpuDriver) unsigned char storage_[sizeof(cSubcpuDriver) + 64];
    cSubcpuDelegate ignoring_;
    cSubcpuDriver* driver_;
};

TEST(Receive, NoAccessorReadsPastItsImage) {
    const SaturatedDriver saturated;
    const cSubcpuDriver& d = saturated.driver();
    struct Case {
        const char* accessor;
        int firstOutside;  // arguments from here to 255 lie outside the image
        std::function<int(int)> read;
    };
    const Case cases[] = {
        {"getImageSwitch row", 16, [&](int row) { return int(d.getImageSwitch(Byte(row), 7)); }},
        {"getImageSwitch column", 8,
         [&](int column) { return int(d.getImageSwitch(15, Byte(column))); }},
        {"getImageAd", 64, [&](int channel) { return int(d.getImageAd(Byte(channel))); }},
        {"getImageAdRaw", 64, [&](int channel) { return int(d.getImageAdRaw(Byte(channel))); }},
        {"getImageGpio", 16, [&](int line) { return int(d.getImageGpio(Byte(line))); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.accessor);
        EXPECT_NE(c.read(c.firstOutside - 1), 0) << "the image's last element is set";
        for (int argument = c.firstOutside; argument <= 255; ++argument)
            EXPECT_EQ(c.read(argument), 0) << argument;
    }
}

TEST(Receive, RunLoopEndsAtOnceWithoutAnOpenPort) {
    cSubcpuDriver noPort;
    EXPECT_EQ(noPort.runLoop(), -1);
    cSerialPort closed;
    cSubcpuDriver closedPort;
    closedPort.OpenPort(&closed, SUBCPU_BAUD_115200);  // no device outside the private /dev
    closed.Close();
    EXPECT_EQ(closedPort.runLoop(), -1);
}

}  // namespace
