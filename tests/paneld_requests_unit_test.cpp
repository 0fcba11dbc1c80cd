// The daemon's requests as typed values: the JSON adapter's two directions (a line into an id
// and a request, a result into its line), and the daemon's core serving typed requests with no
// socket, no line and no JSON.

#include <cstdio>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/paneld/JsonRequests.h"
#include "app/paneld/Request.h"
#include "app/paneld/Result.h"
#include "app/paneld/cPanelDaemon.h"

namespace {

using nlohmann::json;

std::string joined(const std::vector<int>& numbers) {
    std::ostringstream out;
    for (size_t i = 0; i < numbers.size(); ++i) out << (i == 0 ? "" : ",") << numbers[i];
    return out.str();
}

// A request's kind and fields as one text, so that a table can say what each line gives.
struct Shape {
    std::string operator()(const paneld::QueryRequest& q) const {
        const char* kinds[] = {"switches", "gpio", "analog"};
        return std::string("query ") + kinds[static_cast<int>(q.kind)] + " " + joined(q.indices) +
               (q.raw ? " raw" : "") + " wait " + std::to_string(q.waitMs);
    }
    std::string operator()(const paneld::MonitorRequest& m) const {
        std::string events;
        for (const std::string& name : m.filter.events) events += " " + name;
        const std::vector<int> indices(m.filter.indices.begin(), m.filter.indices.end());
        return "monitor" + events + " [" + joined(indices) + "]" +
               (m.filter.replies ? " replies" : "") + (m.raw ? " raw" : "") +
               (m.initial ? " initial" : "");
    }
    std::string operator()(const paneld::LedRequest& l) const {
        return "led " + std::to_string(l.led) + " " + std::to_string(l.color) + " " +
               std::to_string(l.mode);
    }
    std::string operator()(const paneld::GpioSetRequest& g) const {
        std::string text = "gpio-set";
        for (const paneld::GpioOutput& o : g.outputs)
            text += " " + std::to_string(o.line) + ":" + std::to_string(o.level);
        return text;
    }
    std::string operator()(const paneld::ScanRequest& s) const {
        std::string text = s.start ? "scan start" : "scan stop";
        for (const std::string& name : s.sources) text += " " + name;
        return text;
    }
    std::string operator()(const paneld::SendRequest& s) const {
        char text[32];
        snprintf(text, sizeof(text), "send %02X %02X %02X %02X", s.packet[0], s.packet[1],
                 s.packet[2], s.packet[3]);
        return text;
    }
    std::string operator()(const paneld::MuteRequest& m) const {
        return m.on ? "mute on" : "mute off";
    }
    std::string operator()(const paneld::WaitPowerOffRequest&) const { return "wait-poweroff"; }
    template <typename Other>
    std::string operator()(const Other&) const {
        return "other";
    }
};

// Each line gives its id and the typed request with its fields, or its error and message; the
// access comes from the request's type.
TEST(JsonRequests, LinesGiveTheirIdAndTypedRequest) {
    const struct {
        const char* line;
        json id;
        std::string shape;  // or the error code
        std::string message;
        paneld::Access access;
    } table[] = {
        {R"({"request":"led","led":3,"color":2,"mode":1,"id":7})", 7, "led 3 2 1", "",
         paneld::Access::Change},
        {R"({"request":"switches","indices":[17,3,3],"id":"s"})", "s",
         "query switches 3,17 wait 50", "", paneld::Access::Read},
        {R"({"request":"analog","channels":[9,2],"raw":true,"wait_ms":200})", nullptr,
         "query analog 2,9 raw wait 200", "", paneld::Access::Read},
        {R"({"request":"monitor","events":["switch"],"indices":[4],"initial":true,"id":1})", 1,
         "monitor switch [4] replies initial", "", paneld::Access::Read},
        {R"({"request":"gpio-set","outputs":[{"line":2,"level":1},{"line":0,"level":0}]})", nullptr,
         "gpio-set 2:1 0:0", "", paneld::Access::Change},
        {R"({"request":"scan","action":"stop","sources":["led","all"]})", nullptr,
         "scan stop led all", "", paneld::Access::Change},
        {R"({"request":"send","packet":"b2 03 05 00"})", nullptr, "send B2 03 05 00", "",
         paneld::Access::Change},
        {R"({"request":"mute","on":true})", nullptr, "mute on", "", paneld::Access::Change},
        {R"({"request":"wait-poweroff","id":2})", 2, "wait-poweroff", "", paneld::Access::Read},
        {R"({"request":"led","led":32,"color":0,"mode":0,"id":9})", 9, "bad-argument",
         "led: 'led' must be an integer 0..31", paneld::Access::Read},
        {R"({"request":"mute","on":1,"id":3})", 3, "bad-argument",
         "mute: 'on' must be true or false", paneld::Access::Read},
        {R"({"request":"nope","id":4})", 4, "unknown-request", "no request is named \"nope\"",
         paneld::Access::Read},
        {R"(["request"])", nullptr, "bad-json", "the line is not a JSON object",
         paneld::Access::Read},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.line);
        const paneld::ParsedRequest parsed = paneld::parseRequest(row.line);
        EXPECT_EQ(parsed.id, row.id);
        if (!row.message.empty()) {
            EXPECT_EQ(parsed.error, row.shape);
            EXPECT_EQ(parsed.message, row.message);
            continue;
        }
        EXPECT_EQ(parsed.error, "");
        EXPECT_EQ(std::visit(Shape{}, parsed.request), row.shape);
        EXPECT_EQ(paneld::accessOf(parsed.request), row.access);
    }
}

paneld::QueryResult queryOf(paneld::QueryRequest::Kind kind,
                            std::vector<paneld::QueryResult::Value> answered,
                            std::vector<int> unanswered) {
    paneld::QueryResult query;
    query.kind = kind;
    query.answered = std::move(answered);
    query.unanswered = std::move(unanswered);
    return query;
}

paneld::StatusResult aStatus() {
    paneld::StatusResult status;
    status.device = "/dev/x";
    status.line = {false, 12.5, "gone", 6};
    status.switchLines = 8;
    status.startedSources = {"switch", "serial"};
    status.clients = 3;
    status.monitors = 1;
    status.powerOffStored = true;
    status.version = "1.0.0";
    status.uptimeS = 2.25;
    return status;
}

// Each result is the line that answers its id, byte for byte, members in the protocol's order.
TEST(JsonRequests, ResultsGiveTheirLines) {
    using Kind = paneld::QueryRequest::Kind;
    const struct {
        json id;
        paneld::Result result;
        const char* line;
    } table[] = {
        {7, paneld::DoneResult{}, R"({"class":"answer","id":7})"},
        {"w", paneld::PowerOffResult{}, R"({"class":"answer","id":"w","poweroff":true})"},
        {nullptr, paneld::ErrorResult{"no-link", "down"},
         R"({"class":"error","id":null,"error":"no-link","message":"down"})"},
        {1, queryOf(Kind::Switches, {{3, 1, 0}, {4, 0, 0}, {17, 1, 0}}, {5}),
         R"({"class":"answer","id":1,"on":[3,17],"unanswered":[5]})"},
        {2, queryOf(Kind::Gpio, {{2, 1, 3}}, {}),
         R"({"class":"answer","id":2,"gpio":[{"line":2,"level":1,"hold":3}],"unanswered":[]})"},
        {3, queryOf(Kind::Analog, {{5, 677, 0}}, {6}),
         R"({"class":"answer","id":3,"analog":[{"channel":5,"value":677}],"unanswered":[6]})"},
        {4, paneld::InfoResult{"/dev/x", true, {true, 1, 5, 12}, false},
         R"({"class":"answer","id":4,"device":"/dev/x","line_up":true,"answered":true,"major":1,)"
         R"("minor":5,"build":12,"poweroff_stored":false})"},
        {5, aStatus(),
         R"({"class":"answer","id":5,"device":"/dev/x","line":{"up":false,"since":12.5,)"
         R"("reason":"gone","dropped_bytes":6},"subcpu":{"answered":false,"major":-1,"minor":-1,)"
         R"("build":-1},"scan":{"switch_lines":8,"started":["switch","serial"]},"clients":)"
         R"({"count":3,"monitors":1,"waiters":0},"poweroff_stored":true,"daemon":)"
         R"({"version":"1.0.0","uptime_s":2.25}})"},
        // An id that is no UTF-8 is answered all the same.
        {std::string("\xff"), paneld::DoneResult{},
         "{\"class\":\"answer\",\"id\":\"\xEF\xBF\xBD\"}"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(paneld::resultLine(row.id, row.result), std::string(row.line) + "\n");
    }
}

// The core with no socket, no line and no JSON: a typed request and a callback. Requests that
// wait keep their owner's place until it is forgotten.
class DaemonCore : public ::testing::Test {
  protected:
    static cPanelDaemon::Options options() {
        cPanelDaemon::Options o;
        o.device = "/nonexistent/vantorel-test-line";
        o.socket = "/nonexistent/vantorel-test.sock";
        return o;
    }
    // The results told to owner's callback so far.
    void serve(int owner, bool admin, const paneld::Request& request) {
        daemon.serve(
            {owner, admin}, request,
            [this, owner](const paneld::Result& result) { told.emplace_back(owner, result); }, 0);
    }
    std::string errorOf(size_t at) const {
        const auto* error = std::get_if<paneld::ErrorResult>(&told.at(at).second);
        return error == nullptr ? "(no error)" : error->code;
    }

    cPanelDaemon daemon{options()};
    std::vector<std::pair<int, paneld::Result>> told;
};

TEST_F(DaemonCore, ServesTypedRequestsThroughTheCallback) {
    serve(1, false, paneld::InfoRequest{});
    ASSERT_EQ(told.size(), 1u);
    const auto* info = std::get_if<paneld::InfoResult>(&told[0].second);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->device, options().device);
    EXPECT_FALSE(info->lineUp);
    EXPECT_FALSE(info->subcpu.answered);
    EXPECT_EQ(info->subcpu.major, -1);

    // Rights come from the request's type; an admin's change meets the line that is down.
    paneld::LedRequest led;
    led.led = 3;
    serve(1, false, led);
    serve(1, true, led);
    ASSERT_EQ(told.size(), 3u);
    EXPECT_EQ(errorOf(1), "permission-denied");
    EXPECT_EQ(std::get<paneld::ErrorResult>(told[1].second).message,
              "only root and the members of vantorel-panel-admin may change the panel");
    EXPECT_EQ(errorOf(2), "no-link");

    serve(2, false, paneld::StatusRequest{});
    ASSERT_EQ(told.size(), 4u);
    const auto* status = std::get_if<paneld::StatusResult>(&told[3].second);
    ASSERT_NE(status, nullptr);
    EXPECT_FALSE(status->line.up);
    EXPECT_EQ(status->switchLines, options().scanLines);
}

TEST_F(DaemonCore, PowerOffWaitIsOneAnOwnerUntilForgotten) {
    serve(1, false, paneld::WaitPowerOffRequest{});
    serve(2, false, paneld::WaitPowerOffRequest{});
    // Both wait: nothing is told yet.
    EXPECT_TRUE(told.empty());
    serve(1, false, paneld::WaitPowerOffRequest{});
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].first, 1);
    EXPECT_EQ(errorOf(0), "already-waiting");
    // An owner that went leaves its place: its next wait waits again.
    daemon.forget(1);
    serve(1, false, paneld::WaitPowerOffRequest{});
    EXPECT_EQ(told.size(), 1u);
}

}  // namespace
