// The core with no socket, no line and no JSON: typed requests served through a callback, on a
// line of the test's own that records every packet the core hands it. What each request
// answers, sends and leaves set up; who may; what waits for the bring-up or for the line.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <utility>
#include <variant>
#include <vector>

#include "app/core/cPanelCore.h"
#include "app/core/cPanelLine.h"
#include "app/protocol/EventFormat.h"
#include "app/protocol/ProtocolNames.h"

#include "subcpu/cSubcpuPacketSink.h"

namespace {

// The line as the test sets it: up or down, the sub-CPU's state, and whether it takes the
// packets at once (else they wait until written()).
class FakeLine : public cPanelLine, public cSubcpuPacketSink {
  public:
    FakeLine() {
        // The driver sends only on an open port; the sink takes each packet before it.
        if (pipe2(ends, O_NONBLOCK | O_CLOEXEC) == 0) {
            port.setDevicePath("/proc/self/fd/" + std::to_string(ends[1]));
            driver.OpenPort(&port, SUBCPU_BAUD_115200);
        }
        driver.SetPacketSink(this);
    }
    ~FakeLine() override {
        port.Close();
        close(ends[0]);
        close(ends[1]);
    }

    const std::string& device() const override { return name; }
    bool up() const override { return isUp; }
    const std::string& downWhy() const override { return why; }
    double changedAt() const override { return 12.5; }
    unsigned long long droppedBytes() const override { return 6; }
    eSubcpu subcpu() const override { return state; }
    protocol::SubcpuVersion version() const override {
        if (!isUp || state != SUBCPU_ANSWERED) return {};
        return {true, 1, 5, 12};
    }
    long long askAgainMs() const override { return 2000; }
    bool send(int, const Packets& packets, unsigned long long& end,
              protocol::ErrorResult& error) override {
        if (!portOpen()) {
            error = {protocol::kErrorWriteFailed, "no port"};
            return false;
        }
        packets(driver);
        end = queued;
        if (takesAtOnce) written = queued;
        return true;
    }
    unsigned long long writtenPosition() const override { return written; }
    size_t queuedBytes() const override { return static_cast<size_t>(queued - written); }
    size_t roomBytes() const override { return 8192 - queuedBytes(); }
    void SendPacket(const unsigned char (&packet)[subcpu::kPacketSize]) override {
        sent.push_back(protocol::packetText(packet));
        queued += subcpu::kPacketSize;
    }

    bool portOpen() const { return port.isOpen(); }
    // What waited goes out.
    void writeAll() { written = queued; }
    std::vector<std::string> takeSent() { return std::move(sent); }

    std::string name = "/dev/x";
    bool isUp = true;
    std::string why;
    eSubcpu state = SUBCPU_ANSWERED;
    bool takesAtOnce = true;

  private:
    int ends[2] = {-1, -1};
    cSerialPort port;
    cSubcpuDriver driver;
    std::vector<std::string> sent;
    unsigned long long queued = 0;
    unsigned long long written = 0;
};

// A front end that records the watches the core starts and ends (and, beside them, the
// answers).
class FakeFront : public cFrontEnd {
  public:
    void watchStarted(int owner, const protocol::MonitorRequest&,
                      const std::vector<panel::Event>& initial) override {
        told.push_back("watch " + std::to_string(owner) + " with " +
                       std::to_string(initial.size()));
    }
    void watchEnded(int owner) override { told.push_back("end " + std::to_string(owner)); }
    size_t clients() const override { return 3; }
    size_t watches() const override { return 1; }

    std::vector<std::string> told;
};

std::string codeOf(const protocol::Result& result) {
    if (const auto* error = std::get_if<protocol::ErrorResult>(&result)) return error->code;
    if (std::holds_alternative<protocol::DoneResult>(result)) return "done";
    return "other";
}

panel::Event eventOf(panel::Message message) {
    panel::Event event;
    event.message = std::move(message);
    return event;
}

class Core : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(line.portOpen());
        core.addFrontEnd(&front);
    }
    // The results told to owner's callback so far.
    void serve(int owner, bool admin, const protocol::Request& request) {
        core.serve(
            {owner, admin, &front}, request,
            [this, owner](const protocol::Result& result) {
                told.emplace_back(owner, result);
                front.told.push_back("answer " + codeOf(result));
            },
            0);
    }
    std::string errorOf(size_t at) const { return codeOf(told.at(at).second); }
    const std::string& messageOf(size_t at) const {
        return std::get<protocol::ErrorResult>(told.at(at).second).message;
    }

    FakeLine line;
    FakeFront front;
    cPanelCore core{line, {8, "9.9", nullptr}};
    std::vector<std::pair<int, protocol::Result>> told;
};

TEST_F(Core, ServesTypedRequestsThroughTheCallback) {
    line.isUp = false;
    line.why = "the line is away";
    serve(1, false, protocol::InfoRequest{});
    ASSERT_EQ(told.size(), 1u);
    const auto* info = std::get_if<protocol::InfoResult>(&told[0].second);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->device, "/dev/x");
    EXPECT_FALSE(info->lineUp);
    EXPECT_FALSE(info->subcpu.answered);
    EXPECT_EQ(info->subcpu.major, -1);

    // Rights come from the request's type; an admin's change meets the line that is down.
    const protocol::LedRequest led{3, 0, 0};
    serve(1, false, led);
    serve(1, true, led);
    ASSERT_EQ(told.size(), 3u);
    EXPECT_EQ(errorOf(1), "permission-denied");
    EXPECT_EQ(messageOf(1),
              "only root and the members of vantorel-panel-admin may change the panel");
    EXPECT_EQ(errorOf(2), "no-link");
    EXPECT_EQ(messageOf(2), "the line is away");
    EXPECT_TRUE(line.takeSent().empty());

    serve(2, false, protocol::StatusRequest{});
    ASSERT_EQ(told.size(), 4u);
    const auto* status = std::get_if<protocol::StatusResult>(&told[3].second);
    ASSERT_NE(status, nullptr);
    EXPECT_FALSE(status->line.up);
    EXPECT_EQ(status->line.reason, "the line is away");
    ASSERT_TRUE(status->scan && status->clients && status->daemon);
    EXPECT_EQ(status->scan->switchLines, 8);
    EXPECT_EQ(status->clients->count, 3);
    EXPECT_EQ(status->daemon->version, "9.9");
}

// Each change's packets, as the driver sends them, and what it leaves set up for status; the
// bring-up's own set-up counts too.
TEST_F(Core, EachChangeSendsItsPacketsAndNotesItsSetUp) {
    core.lineSetUp("serial", 0);
    protocol::SendRequest send;
    const unsigned char packet[] = {0x9F, 0x7F, 0x00, 0x0A};
    std::copy(std::begin(packet), std::end(packet), send.packet);
    const struct {
        protocol::Request request;
        std::vector<std::string> packets;
    } table[] = {
        {protocol::LedRequest{31, 7, 3}, {"82 1F 07 03"}},
        {protocol::GpioSetRequest{{{3, 1}, {15, 0}}}, {"85 03 00 01", "85 0F 00 00"}},
        {protocol::MuteRequest{true}, {"A1 00 00 01"}},
        {protocol::ValveRequest{200}, {"A2 48 01 00"}},
        {protocol::ScanRequest{true, {"encoder", "led"}}, {"A0 04 00 01", "A0 02 00 01"}},
        {protocol::ScanRequest{false, {"led"}}, {"A0 02 00 00"}},
        {send, {"9F 7F 00 0A"}},
        {protocol::HostPowerOffRequest{}, {"C3 50 4F 46"}},
        {protocol::SwitchSetupRequest{4}, {"E0 00 03 00"}},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.packets[0]);
        told.clear();
        serve(1, true, row.request);
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(codeOf(told[0].second), "done");
        EXPECT_EQ(line.takeSent(), row.packets);
    }
    const protocol::StatusResult status = core.statusResult();
    ASSERT_TRUE(status.scan);
    EXPECT_EQ(status.scan->switchLines, 4);
    EXPECT_EQ(status.scan->started, (std::vector<std::string>{"encoder", "serial"}));
}

// A query asks in the order given and is answered by the replies of its kind, ascending; what
// did not answer by the end of its wait is unanswered, and a query nothing answered is a
// no-answer.
TEST_F(Core, QueriesAskInTheirOrderAndAreAnsweredByTheirReplies) {
    protocol::QueryRequest query;
    query.indices = {17, 3, 4};
    serve(1, false, query);
    EXPECT_EQ(line.takeSent(),
              (std::vector<std::string>{"B2 02 01 00", "B2 00 03 00", "B2 00 04 00"}));
    core.lineEvent(eventOf(panel::SwitchState{3, 0, 3, true, true}));
    core.lineEvent(eventOf(panel::SwitchState{17, 2, 1, false, true}));
    // An event is no reply.
    core.lineEvent(eventOf(panel::SwitchState{4, 0, 4, true, false}));
    core.answerFinishedQueries(10);
    EXPECT_TRUE(told.empty());
    core.answerFinishedQueries(1000000000000LL);
    ASSERT_EQ(told.size(), 1u);
    const auto* result = std::get_if<protocol::QueryResult>(&told[0].second);
    ASSERT_NE(result, nullptr);
    ASSERT_EQ(result->answered.size(), 2u);
    EXPECT_EQ(result->answered[0].index, 3);
    EXPECT_EQ(result->answered[0].value, 1);
    EXPECT_EQ(result->answered[1].index, 17);
    EXPECT_EQ(result->answered[1].value, 0);
    EXPECT_EQ(result->unanswered, std::vector<int>{4});

    protocol::QueryRequest gpio;
    gpio.kind = protocol::QueryKind::Gpio;
    gpio.indices = {9};
    serve(2, false, gpio);
    core.answerFinishedQueries(1000000000000LL);
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(errorOf(1), "no-answer");
}

// While the bring-up still asks the sub-CPU, what needs it waits, and goes on once the round is
// over; a sub-CPU that answered none of it refuses with when it is asked again.
TEST_F(Core, WhatNeedsTheSubcpuWaitsForTheBringUp) {
    line.state = cPanelLine::SUBCPU_ASKED;
    serve(1, true, protocol::MuteRequest{true});
    serve(2, false, protocol::InfoRequest{});
    ASSERT_EQ(told.size(), 1u) << "info needs no sub-CPU";
    EXPECT_TRUE(line.takeSent().empty());
    line.state = cPanelLine::SUBCPU_ANSWERED;
    core.lineSubcpuSettled(0);
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[1].first, 1);
    EXPECT_EQ(errorOf(1), "done");
    EXPECT_EQ(line.takeSent(), std::vector<std::string>{"A1 00 00 01"});

    line.state = cPanelLine::SUBCPU_SILENT;
    serve(1, true, protocol::MuteRequest{false});
    ASSERT_EQ(told.size(), 3u);
    EXPECT_EQ(errorOf(2), "no-answer");
    EXPECT_EQ(messageOf(2),
              "the sub-CPU has not answered its version request; it is asked again every 2 s");
}

// A change whose packets wait for the line is answered once they went out, or fails with what
// the line lost; an owner that went is told nothing.
TEST_F(Core, AChangeIsAnsweredWhenItsPacketsWentOut) {
    line.takesAtOnce = false;
    serve(1, true, protocol::LedRequest{1, 1, 1});
    serve(2, true, protocol::LedRequest{2, 2, 2});
    serve(3, true, protocol::LedRequest{3, 3, 3});
    EXPECT_TRUE(told.empty());
    core.forget(3);
    line.writeAll();
    core.lineWritten(0);
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(errorOf(0), "done");
    EXPECT_EQ(errorOf(1), "done");
    serve(4, true, protocol::LedRequest{4, 4, 4});
    core.lineWritesLost(protocol::kErrorNoLink, "hung up");
    ASSERT_EQ(told.size(), 3u);
    EXPECT_EQ(told[2].first, 4);
    EXPECT_EQ(errorOf(2), "no-link");
    EXPECT_EQ(messageOf(2), "hung up");
}

TEST_F(Core, PowerOffWaitIsOneAnOwnerUntilForgotten) {
    serve(1, false, protocol::WaitPowerOffRequest{});
    serve(2, false, protocol::WaitPowerOffRequest{});
    // Both wait: nothing is told yet.
    EXPECT_TRUE(told.empty());
    EXPECT_EQ(core.statusResult().clients->waiters, 2);
    serve(1, false, protocol::WaitPowerOffRequest{});
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].first, 1);
    EXPECT_EQ(errorOf(0), "already-waiting");
    // An owner that went leaves its place: its next wait waits again.
    core.forget(1);
    serve(1, false, protocol::WaitPowerOffRequest{});
    EXPECT_EQ(told.size(), 1u);
    core.lineEvent(eventOf(panel::PowerOffRequest{true}));
    ASSERT_EQ(told.size(), 3u);
    EXPECT_TRUE(std::holds_alternative<protocol::PowerOffResult>(told[1].second));
    EXPECT_TRUE(std::holds_alternative<protocol::PowerOffResult>(told[2].second));
}

// A watch is its front end's: told after the answer, with the state when asked for it.
TEST_F(Core, AWatchStartsAtItsFrontEndAfterItsAnswer) {
    core.lineEvent(eventOf(panel::SwitchState{3, 0, 3, true, false}));
    protocol::MonitorRequest watch;
    watch.initial = true;
    serve(5, false, watch);
    serve(5, false, protocol::UnmonitorRequest{});
    EXPECT_EQ(front.told,
              (std::vector<std::string>{"answer done", "watch 5 with 1", "answer done", "end 5"}));
    // Owner keys are never given twice.
    const int first = core.newOwner();
    EXPECT_NE(core.newOwner(), first);
}

}  // namespace
