// The line keeper's pieces that decide when the line is written, when the sub-CPU is asked and
// when the loop hears of an event, apart from the loop: the outbound queue on a pipe that
// fills up, the bring-up's steps and the late schedule, and the feed's batches.

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "app/core/cLateHandshake.h"
#include "app/core/cOutboundQueue.h"
#include "app/core/cPacketFeed.h"
#include "app/core/cStatusRounds.h"

#include "panel/cBringUp.h"

#include "subcpu/cSubcpuDriver.h"

namespace {

constexpr unsigned char kPacket[subcpu::kPacketSize] = {0xB2, 0x01, 0x02, 0x00};

// A port whose far end reads only when told to: a line that stalls.
class PipeLine : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(pipe2(ends, O_NONBLOCK), 0);
        // The port opens a path; /proc/self/fd names the pipe's write end.
        port.setDevicePath("/proc/self/fd/" + std::to_string(ends[1]));
        port.Open(false, SUBCPU_BAUD_115200);
        ASSERT_TRUE(port.isOpen());
    }
    void TearDown() override {
        port.Close();
        close(ends[0]);
        close(ends[1]);
    }
    std::string drain() {
        std::string got;
        char buffer[65536];
        ssize_t n;
        while ((n = read(ends[0], buffer, sizeof(buffer))) > 0)
            got.append(buffer, static_cast<size_t>(n));
        return got;
    }
    int ends[2] = {-1, -1};
    cSerialPort port;
    cOutboundQueue queue;
};

TEST_F(PipeLine, QueueWritesWholePacketsAndWaitsForALineThatTakesNothing) {
    // Fill the pipe: what it does not take stays queued, never cut or lost.
    std::string sent;
    long long now = 1000;
    while (queue.flush(port, now) != cOutboundQueue::FLUSH_WAITING) {
        queue.SendPacket(kPacket);
        sent.append(reinterpret_cast<const char*>(kPacket), sizeof(kPacket));
    }
    EXPECT_FALSE(queue.empty());
    EXPECT_EQ(queue.blockedSinceMs(), now);
    // Taking nothing later does not move the time the line stopped taking bytes.
    EXPECT_EQ(queue.flush(port, now + 500), cOutboundQueue::FLUSH_WAITING);
    EXPECT_EQ(queue.blockedSinceMs(), now);
    // The queue's bound refuses whole packets, and a refused request takes its packets back.
    while (queue.roomBytes() >= subcpu::kPacketSize) {
        queue.SendPacket(kPacket);
        sent.append(reinterpret_cast<const char*>(kPacket), sizeof(kPacket));
    }
    const unsigned long long end = queue.endPosition();
    queue.begin();
    queue.SendPacket(kPacket);
    EXPECT_TRUE(queue.failedSinceBegin());
    queue.rollback();
    EXPECT_EQ(queue.endPosition(), end);
    EXPECT_EQ(queue.refused(), 1u);
    // The far end reads: everything arrives, in order, byte for byte.
    std::string got;
    while (queue.flush(port, now + 600) != cOutboundQueue::FLUSH_EMPTY) got += drain();
    got += drain();
    EXPECT_EQ(got, sent);
    EXPECT_EQ(queue.writtenPosition(), end);
    EXPECT_EQ(queue.blockedSinceMs(), -1);
}

TEST_F(PipeLine, DropStartsANewGenerationAndAFailedWriteIsReported) {
    queue.SendPacket(kPacket);
    const unsigned generation = queue.generation();
    queue.drop();
    EXPECT_TRUE(queue.empty());
    EXPECT_NE(queue.generation(), generation);
    EXPECT_EQ(queue.writtenPosition(), queue.endPosition());
    // A device that refuses the bytes fails the write, not for want of room.
    cSerialPort full;
    full.setDevicePath("/dev/full");
    ASSERT_TRUE(full.Open(false, SUBCPU_BAUD_115200));
    queue.SendPacket(kPacket);
    EXPECT_EQ(queue.flush(full, 0), cOutboundQueue::FLUSH_FAILED);
    EXPECT_EQ(queue.lastErrno(), ENOSPC);
    full.Close();
}

// The bring-up's steps on a driver whose packets go to a sink of the test's own, and a
// version reply fed into its framing as the receive thread would.
class BringUpSteps : public ::testing::Test, public cSubcpuPacketSink {
  protected:
    void SetUp() override {
        // The senders need an open port (a pipe's end here); the sink takes every packet
        // before it.
        ASSERT_EQ(pipe2(ends, O_NONBLOCK), 0);
        port.setDevicePath("/proc/self/fd/" + std::to_string(ends[1]));
        driver.OpenPort(&port, SUBCPU_BAUD_115200);
        ASSERT_TRUE(port.isOpen());
        driver.SetPacketSink(this);
        driver.SetDelegate(&idle);
    }
    void TearDown() override {
        port.Close();
        close(ends[0]);
        close(ends[1]);
    }
    void SendPacket(const unsigned char (&packet)[subcpu::kPacketSize]) override {
        sent.push_back(packet[0]);
    }
    void answer() {
        for (unsigned char byte : {0xC0, 0x01, 0x05, 0x0C}) driver.ReceiveByte(byte);
    }

    int ends[2] = {-1, -1};
    cSerialPort port;
    cSubcpuDriver driver;
    cSubcpuDelegate idle;
    std::vector<int> sent;  // the codes, in order
};

// The times version requests go out with a sub-CPU that never answers, and what each is: the
// bring-up's round as the tool runs it, then a daemon's late requests, after pauses that double
// up to the longest.
TEST_F(BringUpSteps, FirstRoundAsTheToolThenPausesThatDoubleUpToTheLongest) {
    cBringUp bringUp({true, 8, true});
    long long now = 0;
    std::vector<long long> asks = {now};
    bringUp.start(driver);
    while (bringUp.waitOver(driver)) {
        now += cBringUp::kWaitMs;
        asks.push_back(now);
    }
    now += cBringUp::kWaitMs;
    EXPECT_EQ(bringUp.current(), cBringUp::STATE_SILENT);
    std::vector<long long> firstRound;
    for (int i = 0; i < 21; ++i) firstRound.push_back(i * 50LL);
    EXPECT_EQ(asks, firstRound);
    EXPECT_EQ(now, 21 * 50LL);
    // The transmission start, 21 version requests, then the scan set up all the same.
    std::vector<int> codes = {subcpu::OUT_SCAN_CONTROL};
    codes.insert(codes.end(), 21, subcpu::OUT_REQUEST_VERSION);
    codes.insert(codes.end(), {subcpu::OUT_SETUP_SW, subcpu::OUT_SCAN_CONTROL});
    EXPECT_EQ(sent, codes);

    cLateHandshake late;
    late.start(now);
    std::vector<long long> lateAsks;
    while (lateAsks.size() < 8) {
        const long long at = late.dueMs();
        ASSERT_GE(at, 0);
        // Nothing is due before its time.
        EXPECT_FALSE(late.due(at - 1));
        EXPECT_TRUE(late.due(at));
        lateAsks.push_back(at);
    }
    EXPECT_EQ(lateAsks,
              (std::vector<long long>{2050, 4050, 8050, 16050, 32050, 62050, 92050, 122050}));
}

// The version is looked for at the end of a wait, and ends the round there; one that comes
// after the round is taken then, and the scan set up anew.
TEST_F(BringUpSteps, AnswerIsSeenAtTheEndOfAWaitAndEndsIt) {
    cBringUp bringUp({true, 8, false});
    bringUp.start(driver);
    answer();
    EXPECT_TRUE(bringUp.asking()) << "not before the wait is over";
    EXPECT_FALSE(bringUp.waitOver(driver));
    EXPECT_EQ(bringUp.current(), cBringUp::STATE_ANSWERED);
    EXPECT_EQ(sent, (std::vector<int>{subcpu::OUT_SCAN_CONTROL, subcpu::OUT_REQUEST_VERSION,
                                      subcpu::OUT_SETUP_SW, subcpu::OUT_SCAN_CONTROL}));

    cSubcpuDriver silent;
    silent.OpenPort(&port, SUBCPU_BAUD_115200);
    silent.SetPacketSink(this);
    silent.SetDelegate(&idle);
    cBringUp late({true, 8, false});
    late.start(silent);
    while (late.waitOver(silent)) {
    }
    EXPECT_EQ(late.current(), cBringUp::STATE_SILENT);
    sent.clear();
    EXPECT_FALSE(late.answeredLate(silent));
    for (unsigned char byte : {0xC0, 0x01, 0x05, 0x0C}) silent.ReceiveByte(byte);
    EXPECT_TRUE(late.answeredLate(silent));
    EXPECT_EQ(late.current(), cBringUp::STATE_ANSWERED);
    EXPECT_EQ(sent, (std::vector<int>{subcpu::OUT_SETUP_SW, subcpu::OUT_SCAN_CONTROL}));
}

// A query whose requests still wait in the queue does not run out of its reply wait.
TEST(StatusRounds, HeldQueryWaitsForItsRequestsToGoOut) {
    using Kind = protocol::QueryKind;
    cStatusRounds rounds;
    const auto send = [](Kind, int) { return 0LL; };
    const int held = rounds.ask(1, nullptr, Kind::Switches, {3, 4}, 0, send);
    rounds.hold(held);
    EXPECT_EQ(rounds.nextDeadlineMs(), -1);
    EXPECT_TRUE(rounds.finished(10000).empty());
    rounds.release(held, 10000);
    EXPECT_EQ(rounds.nextDeadlineMs(), 10000 + cStatusRounds::kReplyWaitMs);
    rounds.replied(Kind::Switches, 3, {1, 0});
    EXPECT_TRUE(rounds.finished(10010).empty());
    const std::vector<cStatusRounds::Query> done = rounds.finished(10050);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].answered.size(), 1u);

    // One whose requests could not go out is taken back whole, with where its result goes.
    int told = 0;
    const int lost = rounds.ask(
        2, [&told](const protocol::Result&) { ++told; }, Kind::Gpio, {1}, 0, send);
    rounds.hold(lost);
    cStatusRounds::Query taken;
    EXPECT_TRUE(rounds.take(lost, taken));
    EXPECT_EQ(taken.owner, 2);
    ASSERT_TRUE(taken.reply);
    taken.reply(protocol::DoneResult{});
    EXPECT_EQ(told, 1);
    EXPECT_FALSE(rounds.take(lost, taken));
}

// The feed on a clock of the test's own, its packets framed by a driver as the receive thread
// frames them.
class Feed : public ::testing::Test {
  protected:
    void SetUp() override {
        driver.SetDelegate(feed.delegate());
        driver.SetPacketObserver(feed.observer());
    }
    void receive(std::vector<unsigned char> packet) {
        for (unsigned char byte : packet) driver.ReceiveByte(byte);
    }
    bool woken() {
        pollfd ready{feed.fd(), POLLIN, 0};
        return poll(&ready, 1, 0) == 1;
    }
    // What the loop takes: each event's code.
    std::vector<int> take() {
        std::vector<panel::Event> batch;
        feed.take(batch);
        std::vector<int> codes;
        for (const panel::Event& event : batch) codes.push_back(event.packet[0]);
        return codes;
    }

    long long nowMs = 1000;
    cPacketFeed feed{[this] { return nowMs; }};
    cSubcpuDriver driver;
};

const std::vector<unsigned char> kSwitchEvent = {subcpu::IN_SWITCH_EVENT, 0, 3, 1};
const std::vector<unsigned char> kEncoderEvent = {subcpu::IN_ENCODER_EVENT, 0, 1, 0};
const std::vector<unsigned char> kSwitchReply = {subcpu::IN_REPLY_SWITCH_STATUS, 0, 3, 1};

TEST_F(Feed, EventAloneGoesAtOnceAStreamInBatches) {
    receive(kSwitchEvent);
    EXPECT_TRUE(woken());
    EXPECT_EQ(take(), (std::vector<int>{subcpu::IN_SWITCH_EVENT}));
    // Sooner than a batch's time after the wake-up: held, and the receive thread's read
    // is cut to the time it is due.
    nowMs += 1;
    receive(kSwitchEvent);
    receive(kEncoderEvent);
    EXPECT_FALSE(woken());
    EXPECT_EQ(feed.BeforeWait(), cPacketFeed::kBatchMs - 1);
    nowMs += cPacketFeed::kBatchMs - 1;
    EXPECT_EQ(feed.BeforeWait(), -1);
    EXPECT_TRUE(woken());
    EXPECT_EQ(take(), (std::vector<int>{subcpu::IN_SWITCH_EVENT, subcpu::IN_ENCODER_EVENT}));
    // Nothing held: the thread may wait as long as its port says.
    EXPECT_EQ(feed.BeforeWait(), -1);
    EXPECT_FALSE(woken());
}

TEST_F(Feed, WhatSomebodyWaitsForTakesTheHeldEventsAlong) {
    receive(kSwitchEvent);
    take();
    receive(kSwitchEvent);
    EXPECT_FALSE(woken());
    receive(kSwitchReply);
    EXPECT_TRUE(woken());
    EXPECT_EQ(take(), (std::vector<int>{subcpu::IN_SWITCH_EVENT, subcpu::IN_REPLY_SWITCH_STATUS}));
    EXPECT_EQ(feed.BeforeWait(), -1);
}

TEST(FeedEvents, HandedOnAtOnceAreRepliesTheVersionPowerOffNotesAndTheLine) {
    using panel::AnalogSource;
    const struct {
        panel::Message message;
        bool atOnce;
    } table[] = {
        {panel::SwitchState{3, 0, 3, true, false}, false},
        {panel::SwitchState{3, 0, 3, true, true}, true},
        {panel::EncoderStep{0, -1}, false},
        {panel::AnalogValue{AnalogSource::Event, 2, 100}, false},
        {panel::AnalogValue{AnalogSource::Reply, 2, 100}, true},
        {panel::AnalogValue{AnalogSource::RawReply, 2, 100}, true},
        {panel::GpioLevel{1, 1, false, 0}, false},
        {panel::GpioLevel{1, 1, true, 0}, true},
        {panel::KeyNote{panel::Keyboard::Second, true, 60, 1000}, true},
        {panel::KeyPressure{panel::Keyboard::First, 40}, false},
        {panel::WideValue{1, 400}, false},
        {panel::PowerOffRequest{true}, true},
        {panel::VersionReply{1, 5, 12}, true},
        {panel::IgnoredPacket{0x85}, false},
        {panel::LineUp{}, true},
        {panel::LineDown{"hung up"}, true},
    };
    for (const auto& row : table)
        EXPECT_EQ(cPacketFeed::waitedFor(row.message), row.atOnce) << row.message.index();
}

}  // namespace
