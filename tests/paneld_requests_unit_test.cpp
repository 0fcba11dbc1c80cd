// The protocol's typed seam: the JSON adapter both ways, for requests (a line into an id and a
// request; a request into the object a client sends), results (a result into its line; a line
// into the result of the request asked) and the greeting.

#include <cstdio>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/protocol/JsonRequests.h"
#include "app/protocol/JsonResults.h"
#include "app/protocol/Request.h"
#include "app/protocol/Result.h"

namespace {

using nlohmann::json;

std::string joined(const std::vector<int>& numbers) {
    std::ostringstream out;
    for (size_t i = 0; i < numbers.size(); ++i) out << (i == 0 ? "" : ",") << numbers[i];
    return out.str();
}

// A request's kind and fields as one text, so that a table can say what each line gives.
struct Shape {
    std::string operator()(const protocol::QueryRequest& q) const {
        const char* kinds[] = {"switches", "gpio", "analog", "analog"};
        return std::string("query ") + kinds[static_cast<int>(q.kind)] + " " + joined(q.indices) +
               (q.kind == protocol::QueryKind::AnalogRaw ? " raw" : "") + " wait " +
               std::to_string(q.waitMs);
    }
    std::string operator()(const protocol::MonitorRequest& m) const {
        std::string events;
        for (const std::string& name : m.filter.events) events += " " + name;
        const std::vector<int> indices(m.filter.indices.begin(), m.filter.indices.end());
        return "monitor" + events + " [" + joined(indices) + "]" +
               (m.filter.replies ? " replies" : "") + (m.raw ? " raw" : "") +
               (m.initial ? " initial" : "");
    }
    std::string operator()(const protocol::LedRequest& l) const {
        return "led " + std::to_string(l.led) + " " + std::to_string(l.color) + " " +
               std::to_string(l.mode);
    }
    std::string operator()(const protocol::GpioSetRequest& g) const {
        std::string text = "gpio-set";
        for (const protocol::GpioOutput& o : g.outputs)
            text += " " + std::to_string(o.line) + ":" + std::to_string(o.level);
        return text;
    }
    std::string operator()(const protocol::ScanRequest& s) const {
        std::string text = s.start ? "scan start" : "scan stop";
        for (const std::string& name : s.sources) text += " " + name;
        return text;
    }
    std::string operator()(const protocol::SendRequest& s) const {
        char text[32];
        snprintf(text, sizeof(text), "send %02X %02X %02X %02X", s.packet[0], s.packet[1],
                 s.packet[2], s.packet[3]);
        return text;
    }
    std::string operator()(const protocol::MuteRequest& m) const {
        return m.on ? "mute on" : "mute off";
    }
    std::string operator()(const protocol::WaitPowerOffRequest&) const { return "wait-poweroff"; }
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
        protocol::Access access;
    } table[] = {
        {R"({"request":"led","led":3,"color":2,"mode":1,"id":7})", 7, "led 3 2 1", "",
         protocol::Access::Change},
        {R"({"request":"switches","indices":[17,3,3],"id":"s"})", "s",
         "query switches 3,17 wait 50", "", protocol::Access::Read},
        {R"({"request":"analog","channels":[9,2],"raw":true,"wait_ms":200})", nullptr,
         "query analog 2,9 raw wait 200", "", protocol::Access::Read},
        {R"({"request":"monitor","events":["switch"],"indices":[4],"initial":true,"id":1})", 1,
         "monitor switch [4] replies initial", "", protocol::Access::Read},
        {R"({"request":"gpio-set","outputs":[{"line":2,"level":1},{"line":0,"level":0}]})", nullptr,
         "gpio-set 2:1 0:0", "", protocol::Access::Change},
        {R"({"request":"scan","action":"stop","sources":["led","all"]})", nullptr,
         "scan stop led all", "", protocol::Access::Change},
        {R"({"request":"send","packet":"b2 03 05 00"})", nullptr, "send B2 03 05 00", "",
         protocol::Access::Change},
        {R"({"request":"mute","on":true})", nullptr, "mute on", "", protocol::Access::Change},
        {R"({"request":"wait-poweroff","id":2})", 2, "wait-poweroff", "", protocol::Access::Read},
        {R"({"request":"led","led":32,"color":0,"mode":0,"id":9})", 9, "bad-argument",
         "led: 'led' must be an integer 0..31", protocol::Access::Read},
        {R"({"request":"mute","on":1,"id":3})", 3, "bad-argument",
         "mute: 'on' must be true or false", protocol::Access::Read},
        {R"({"request":"nope","id":4})", 4, "unknown-request", "no request is named \"nope\"",
         protocol::Access::Read},
        {R"(["request"])", nullptr, "bad-json", "the line is not a JSON object",
         protocol::Access::Read},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.line);
        const protocol::ParsedRequest parsed = protocol::parseRequest(row.line);
        EXPECT_EQ(parsed.id, row.id);
        if (!row.message.empty()) {
            EXPECT_EQ(parsed.error, row.shape);
            EXPECT_EQ(parsed.message, row.message);
            continue;
        }
        EXPECT_EQ(parsed.error, "");
        EXPECT_EQ(std::visit(Shape{}, parsed.request), row.shape);
        EXPECT_EQ(protocol::accessOf(parsed.request), row.access);
    }
}

protocol::QueryResult queryOf(protocol::QueryKind kind,
                              std::vector<protocol::QueryResult::Value> answered,
                              std::vector<int> unanswered) {
    protocol::QueryResult query;
    query.kind = kind;
    query.answered = std::move(answered);
    query.unanswered = std::move(unanswered);
    return query;
}

protocol::StatusResult aStatus() {
    protocol::StatusResult status;
    status.device = "/dev/x";
    status.line = {false, 12.5, "gone", 6};
    status.scan = protocol::StatusResult::Scan{8, {"switch", "serial"}};
    status.clients = protocol::StatusResult::Clients{3, 1, 0};
    status.powerOffStored = true;
    status.daemon = protocol::StatusResult::Daemon{"1.0.0", 2.25};
    return status;
}

// Each result is the line that answers its id, byte for byte, members in the protocol's order.
TEST(JsonRequests, ResultsGiveTheirLines) {
    using Kind = protocol::QueryKind;
    const struct {
        json id;
        protocol::Result result;
        const char* line;
    } table[] = {
        {7, protocol::DoneResult{}, R"({"class":"answer","id":7})"},
        {"w", protocol::PowerOffResult{}, R"({"class":"answer","id":"w","poweroff":true})"},
        {nullptr, protocol::ErrorResult{"no-link", "down"},
         R"({"class":"error","id":null,"error":"no-link","message":"down"})"},
        {1, queryOf(Kind::Switches, {{3, 1, 0}, {4, 0, 0}, {17, 1, 0}}, {5}),
         R"({"class":"answer","id":1,"on":[3,17],"unanswered":[5]})"},
        {2, queryOf(Kind::Gpio, {{2, 1, 3}}, {}),
         R"({"class":"answer","id":2,"gpio":[{"line":2,"level":1,"hold":3}],"unanswered":[]})"},
        {3, queryOf(Kind::Analog, {{5, 677, 0}}, {6}),
         R"({"class":"answer","id":3,"analog":[{"channel":5,"value":677}],"unanswered":[6]})"},
        {4, protocol::InfoResult{"/dev/x", true, {true, 1, 5, 12}, false},
         R"({"class":"answer","id":4,"device":"/dev/x","line_up":true,"answered":true,"major":1,)"
         R"("minor":5,"build":12,"poweroff_stored":false,"subcpu":{"answered":true,"major":1,)"
         R"("minor":5,"build":12}})"},
        {5, aStatus(),
         R"({"class":"answer","id":5,"device":"/dev/x","line":{"up":false,"since":12.5,)"
         R"("reason":"gone","dropped_bytes":6},"subcpu":{"answered":false,"major":-1,"minor":-1,)"
         R"("build":-1},"scan":{"switch_lines":8,"started":["switch","serial"]},"clients":)"
         R"({"count":3,"monitors":1,"waiters":0},"poweroff_stored":true,"daemon":)"
         R"({"version":"1.0.0","uptime_s":2.25}})"},
        // An id that is no UTF-8 is answered all the same.
        {std::string("\xff"), protocol::DoneResult{},
         "{\"class\":\"answer\",\"id\":\"\xEF\xBF\xBD\"}"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(protocol::resultLine(row.id, row.result), std::string(row.line) + "\n");
    }
}

// A result as one text, so that a table can say what a line reads back as.
struct Told {
    static std::string version(const protocol::SubcpuVersion& v) {
        return (v.answered ? "answered " : "silent ") + std::to_string(v.major) + "." +
               std::to_string(v.minor) + "." + std::to_string(v.build);
    }
    std::string operator()(const protocol::ErrorResult& e) const {
        return "error " + e.code + ": " + e.message;
    }
    std::string operator()(const protocol::DoneResult&) const { return "done"; }
    std::string operator()(const protocol::PowerOffResult&) const { return "poweroff"; }
    std::string operator()(const protocol::InfoResult& i) const {
        return "info " + i.device + (i.lineUp ? " up " : " down ") + version(i.subcpu) +
               (i.powerOffStored ? " stored" : "");
    }
    std::string operator()(const protocol::QueryResult& q) const {
        std::string text = "query";
        for (const protocol::QueryResult::Value& v : q.answered)
            text += " " + std::to_string(v.index) + "=" + std::to_string(v.value) +
                    (v.hold != 0 ? "h" : "");
        return text + " unanswered " + joined(q.unanswered);
    }
    std::string operator()(const protocol::StatusResult& st) const {
        std::string text = "status " + st.device + (st.line.up ? " up" : " down");
        if (st.line.since) text += " since " + std::to_string(*st.line.since);
        text += " '" + st.line.reason + "' " + std::to_string(st.line.droppedBytes) + " " +
                version(st.subcpu);
        if (st.scan) text += " scan " + std::to_string(st.scan->switchLines);
        if (st.clients) text += " clients " + std::to_string(st.clients->count);
        if (st.powerOffStored) text += *st.powerOffStored ? " stored" : " none";
        if (st.daemon) text += " daemon " + st.daemon->version;
        return text;
    }
};

protocol::QueryRequest asked(protocol::QueryKind kind, std::vector<int> indices) {
    protocol::QueryRequest query;
    query.kind = kind;
    query.indices = std::move(indices);
    return query;
}

// Each typed request is the object a client sends, members in the protocol's order; and the
// daemon reads that object back into the same request.
TEST(JsonRequests, RequestsGiveTheObjectsClientsSend) {
    protocol::QueryRequest slow = asked(protocol::QueryKind::Switches, {3, 17});
    slow.waitMs = 1500;
    protocol::MonitorRequest watch;
    watch.filter.events = {"switch", "encoder"};
    watch.filter.indices = {17, 3};
    watch.filter.replies = true;
    watch.initial = true;
    protocol::SendRequest send;
    const unsigned char packet[] = {0xC3, 0x01, 0x02, 0x7F};
    std::copy(std::begin(packet), std::end(packet), send.packet);
    const struct {
        protocol::Request request;
        const char* object;
    } table[] = {
        {protocol::InfoRequest{}, R"({"request":"info"})"},
        {slow, R"({"request":"switches","indices":[3,17],"wait_ms":1500})"},
        {asked(protocol::QueryKind::Gpio, {0, 9}), R"({"request":"gpio-get","lines":[0,9]})"},
        {asked(protocol::QueryKind::AnalogRaw, {5}),
         R"({"request":"analog","channels":[5],"raw":true})"},
        {watch, R"({"request":"monitor","raw":false,"replies":true,"events":["encoder","switch"],)"
                R"("indices":[3,17],"initial":true})"},
        {protocol::MonitorRequest{}, R"({"request":"monitor","raw":false,"replies":false})"},
        {protocol::GpioSetRequest{{{3, 1}, {15, 0}}},
         R"({"request":"gpio-set","outputs":[{"line":3,"level":1},{"line":15,"level":0}]})"},
        {protocol::LedRequest{31, 7, 3}, R"({"request":"led","led":31,"color":7,"mode":3})"},
        {protocol::MuteRequest{true}, R"({"request":"mute","on":true})"},
        {protocol::ScanRequest{false, {"all", "serial"}},
         R"({"request":"scan","action":"stop","sources":["all","serial"]})"},
        {send, R"({"request":"send","packet":"C3 01 02 7F"})"},
        {protocol::SwitchSetupRequest{4}, R"({"request":"switch-setup","scan_lines":4})"},
        {protocol::WaitPowerOffRequest{}, R"({"request":"wait-poweroff"})"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.object);
        nlohmann::ordered_json object = protocol::requestObject(row.request);
        EXPECT_EQ(object.dump(), row.object);
        object["id"] = 5;
        const protocol::ParsedRequest parsed = protocol::parseRequest(object.dump());
        ASSERT_EQ(parsed.error, "") << parsed.message;
        EXPECT_EQ(parsed.id, 5);
        EXPECT_EQ(std::visit(Shape{}, parsed.request), std::visit(Shape{}, row.request));
    }
}

// An answer line reads back into the result of the request that was asked; a client keeps
// only what it asked, and reads an older daemon's flat info as the nested one.
TEST(JsonResults, LinesReadBackIntoTheResultAsked) {
    using Kind = protocol::QueryKind;
    const struct {
        const char* what;
        protocol::Request asked;
        const char* line;
        std::string told;
    } table[] = {
        {"switches", asked(Kind::Switches, {17, 3, 4}),
         R"({"class":"answer","id":1,"on":[3,17,999,-5,3,4294967299],"unanswered":[4]})",
         "query 3=1 17=1 unanswered 4"},
        {"gpio", asked(Kind::Gpio, {2, 5}),
         R"({"class":"answer","id":1,"gpio":[{"line":2,"level":1,"hold":3},)"
         R"({"line":7,"level":1,"hold":0}],"unanswered":[]})",
         "query 2=1h unanswered 5"},
        {"raw analog", asked(Kind::AnalogRaw, {5, 6}),
         R"({"class":"answer","id":1,"analog":[{"channel":5,"value":677}],"unanswered":[6]})",
         "query 5=677 unanswered 6"},
        {"info, nested", protocol::InfoRequest{},
         R"({"class":"answer","id":4,"device":"/dev/x","line_up":true,"answered":false,)"
         R"("major":-1,"subcpu":{"answered":true,"major":1,"minor":5,"build":12}})",
         "info /dev/x up answered 1.5.12"},
        {"info, flat", protocol::InfoRequest{},
         R"({"class":"answer","id":4,"device":"/dev/x","answered":true,"major":1,"minor":5,)"
         R"("build":12,"poweroff_stored":true})",
         "info /dev/x up answered 1.5.12 stored"},
        {"an error", protocol::LedRequest{},
         R"({"class":"error","id":2,"error":"no-link","message":"down"})", "error no-link: down"},
        {"an error without its message", protocol::LedRequest{},
         R"({"class":"error","id":2,"error":"busy"})", "error busy: busy"},
        {"the power-off", protocol::WaitPowerOffRequest{},
         R"({"class":"answer","id":3,"poweroff":true})", "poweroff"},
        {"a wait's answer that is no power-off", protocol::WaitPowerOffRequest{},
         R"({"class":"answer","id":3})", "done"},
        {"a status of a run on the line", protocol::StatusRequest{},
         R"({"class":"answer","id":5,"device":"/dev/x","line":{"up":false,"reason":"gone",)"
         R"("dropped_bytes":6},"subcpu":{"answered":false,"major":-1,"minor":-1,"build":-1},)"
         R"("scan":null,"clients":null,"poweroff_stored":null,"daemon":null})",
         "status /dev/x down 'gone' 6 silent -1.-1.-1"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.what);
        const protocol::Result result =
            protocol::resultFromJson(nlohmann::ordered_json::parse(row.line), row.asked);
        EXPECT_EQ(std::visit(Told{}, result), row.told);
    }
    // What the daemon writes reads back as it was, and a run on the line writes the same
    // members.
    const protocol::StatusResult status = aStatus();
    const protocol::Result read = protocol::resultFromJson(
        nlohmann::ordered_json::parse(protocol::resultLine(7, status)), protocol::StatusRequest{});
    EXPECT_EQ(std::visit(Told{}, read), std::visit(Told{}, protocol::Result(status)));
    const std::string line = protocol::resultLine(7, status);
    EXPECT_EQ(protocol::resultObjectLine(status), "{" + line.substr(line.find("\"device\"")));
}

// The greeting both ways; a greeting that does not say has the line, on the board's device.
TEST(JsonResults, TheGreetingBothWays) {
    const protocol::InfoResult info{"/dev/x", false, {true, 1, 5, 12}, true};
    protocol::Hello hello;
    ASSERT_TRUE(protocol::helloFromJson(
        nlohmann::ordered_json::parse(protocol::helloLine(info, "9.9")), hello));
    EXPECT_EQ(hello.protocol, 1);
    EXPECT_EQ(hello.daemon, "9.9");
    EXPECT_EQ(Told{}(hello.info), Told{}(info));
    ASSERT_TRUE(protocol::helloFromJson(
        nlohmann::ordered_json::parse(R"({"class":"hello","protocol":1,"daemon":"1.0.0"})"),
        hello));
    EXPECT_EQ(Told{}(hello.info), "info /dev/ttymxc2 up silent -1.-1.-1");
    EXPECT_FALSE(protocol::helloFromJson(
        nlohmann::ordered_json::parse(R"({"class":"error","error":"busy"})"), hello));
}
}  // namespace
