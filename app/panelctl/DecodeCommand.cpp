// The decode subcommand: a capture of the line, both ways, as the monitor shows the events.

#include <memory>
#include <string>

#include "app/capture/cCaptureReader.h"
#include "app/faces/cPanelDescription.h"
#include "app/panelctl/Report.h"
#include "app/panelctl/Subcommand.h"
#include "app/panelctl/ToolOptions.h"
#include "app/panelctl/cArgs.h"
#include "app/panelctl/cCaptureDecoder.h"

namespace panelctl {

namespace {

// The lines go out in chunks of about this much: a capture of hours has millions of them.
constexpr size_t kFlushAt = 64 * 1024;

int runDecode(cArgs& args) {
    args.addFlag("json");
    args.addFlag("raw");
    args.addOption("config");
    if (!args.parse()) return args.status();
    if (args.operands().size() != 1)
        return args.usageError(args.operands().empty()
                                   ? "needs the capture FILE (- for standard input)"
                                   : "takes one FILE");
    // The names are the board's that made the capture, which this machine need not be: only a
    // description given by name is read, never the default one.
    const std::string config = args.has("config") ? args.value("config") : toolOptions().config;
    std::unique_ptr<cPanelDescription> description;
    if (!config.empty()) {
        description = std::make_unique<cPanelDescription>();
        std::string problem;
        if (!description->load(config, problem)) {
            reportError("decode: panel description: " + problem);
            return kStatusNoAnswer;
        }
    }
    cCaptureReader reader;
    std::string problem;
    if (!reader.open(args.operands()[0], problem)) {
        reportError("decode: " + problem);
        return kStatusNoAnswer;
    }
    cCaptureDecoder decoder(
        reader.header(),
        args.has("json") ? protocol::MonitorForm::Json : protocol::MonitorForm::Text,
        args.has("raw"), description.get());
    int status = kStatusOk;
    std::string lines;
    for (;;) {
        capture::CaptureRecord record;
        const cCaptureReader::eNext next = reader.next(record, problem);
        if (next == cCaptureReader::NEXT_END) break;
        if (next == cCaptureReader::NEXT_RECORD) {
            decoder.decode(record, lines);
            if (lines.size() >= kFlushAt) {
                if (!writeOut(lines)) return finishOutput(kStatusNoAnswer);
                lines.clear();
            }
            continue;
        }
        // A bad line costs only itself, as on the line; the lines before it go out first.
        if (!writeOut(lines)) return finishOutput(kStatusNoAnswer);
        lines.clear();
        reportError("decode: " + problem);
        status = kStatusNoAnswer;
        if (next == cCaptureReader::NEXT_FAILED) break;
    }
    if (!writeOut(lines)) return finishOutput(kStatusNoAnswer);
    return finishOutput(status);
}

}  // namespace

std::vector<Subcommand> decodeCommands() {
    return {
        {"decode", "[--json] [--raw] [--config FILE] FILE",
         "Print a capture of the line as the monitor prints events",
         "Reads the capture FILE (vantorel-panel.capture(5); compressed with gzip too; - for\n"
         "standard input) and prints one line per message, both ways, as monitor prints\n"
         "events: the time of day, the event and its fields. The sub-CPU's packets are the\n"
         "monitor's events, decoded by the driver itself; the host's are \"host\" lines that\n"
         "name the driver's command, such as \"host command=request-switch-status index=11\n"
         "row=1 column=3\"; bytes the framing dropped are \"dropped from=subcpu bytes=2\n"
         "cause=cut\" (a packet cut short by a status byte, told at that byte, as the\n"
         "receive path counts it) or cause=stray (data bytes outside a packet); the line's\n"
         "own events are line-down and line-up, the recorder's remarks \"note text=...\".\n"
         "The times are the capture's start plus each record's time. Needs no device, no\n"
         "daemon and no rights. A bad line is reported (FILE:LINE: reason) and skipped;\n"
         "the exit status is then 1.\n",
         "      --json                    one JSON object per line instead, as monitor --json\n"
         "      --raw                     add each packet's four bytes\n"
         "      --config FILE             the names of this panel description (only a file\n"
         "                                given by name: the capture's board is not this one)\n",
         runDecode},
    };
}

}  // namespace panelctl
