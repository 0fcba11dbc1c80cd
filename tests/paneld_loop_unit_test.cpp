// The daemon's pieces that decide when the line is written, when the sub-CPU is asked and
// when the loop hears of an event, apart from the loop: the outbound queue on a pipe that
// fills up, the version schedule, and the feed's batches.

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "app/paneld/cOutboundQueue.h"
#include "app/paneld/cPacketFeed.h"
#include "app/paneld/cStatusRounds.h"
#include "app/paneld/cVersionHandshake.h"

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

// The times version requests go out with a sub-CPU that never answers, and what each is.
TEST(VersionHandshake, FirstRoundAsTheToolThenPausesThatDoubleUpToTheLongest) {
    cVersionHandshake handshake;
    handshake.start(0);
    std::vector<long long> asks = {0};
    long long roundOverAt = -1;
    std::vector<long long> lateAsks;
    while (lateAsks.size() < 8) {
        const long long at = handshake.dueMs();
        ASSERT_GE(at, 0);
        // Nothing is due before its time.
        EXPECT_EQ(handshake.due(at - 1, false), cVersionHandshake::STEP_NONE);
        switch (handshake.due(at, false)) {
            case cVersionHandshake::STEP_ASK:
                (roundOverAt < 0 ? asks : lateAsks).push_back(at);
                break;
            case cVersionHandshake::STEP_ROUND_OVER:
                roundOverAt = at;
                break;
            default:
                FAIL() << "at " << at;
        }
    }
    std::vector<long long> firstRound;
    for (int i = 0; i < 21; ++i) firstRound.push_back(i * 50LL);
    EXPECT_EQ(asks, firstRound);
    EXPECT_EQ(roundOverAt, 21 * 50LL);
    EXPECT_EQ(lateAsks,
              (std::vector<long long>{2050, 4050, 8050, 16050, 32050, 62050, 92050, 122050}));
}

TEST(VersionHandshake, AnswerIsSeenAtTheEndOfAWaitAndEndsIt) {
    cVersionHandshake handshake;
    handshake.start(0);
    EXPECT_EQ(handshake.due(49, true), cVersionHandshake::STEP_NONE);
    EXPECT_TRUE(handshake.inFirstRound());
    EXPECT_EQ(handshake.due(50, true), cVersionHandshake::STEP_ANSWERED);
    EXPECT_FALSE(handshake.running());
    EXPECT_EQ(handshake.dueMs(), -1);
}

// A query whose requests still wait in the queue does not run out of its reply wait.
TEST(StatusRounds, HeldQueryWaitsForItsRequestsToGoOut) {
    cStatusRounds rounds;
    const auto send = [](cStatusRounds::eKind, int) { return 0LL; };
    rounds.ask(1, nullptr, cStatusRounds::SWITCH, {3, 4}, 0, send);
    rounds.hold(1);
    EXPECT_EQ(rounds.nextDeadlineMs(), -1);
    EXPECT_TRUE(rounds.finished(10000).empty());
    rounds.release(1, 10000);
    EXPECT_EQ(rounds.nextDeadlineMs(), 10000 + cStatusRounds::kReplyWaitMs);
    rounds.replied(cStatusRounds::SWITCH, 3, {1, 0});
    EXPECT_TRUE(rounds.finished(10010).empty());
    const std::vector<cStatusRounds::Query> done = rounds.finished(10050);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].answered.size(), 1u);

    // One whose requests could not go out is taken back whole, with where its result goes.
    int told = 0;
    rounds.ask(
        2, [&told](const paneld::Result&) { ++told; }, cStatusRounds::GPIO, {1}, 0, send);
    rounds.hold(2);
    cStatusRounds::Query taken;
    EXPECT_TRUE(rounds.take(2, taken));
    EXPECT_EQ(taken.owner, 2);
    ASSERT_TRUE(taken.reply);
    taken.reply(paneld::DoneResult{});
    EXPECT_EQ(told, 1);
    EXPECT_FALSE(rounds.take(2, taken));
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
