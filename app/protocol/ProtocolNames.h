#pragma once

// The daemon's protocol, named once: where the daemon listens, the classes of its lines, its
// error codes and its requests. One JSON object a line; every line the daemon sends has a
// "class". The daemon, the client library, the toolbox and the tests take their names from
// here, so that a name changed in one place cannot drift from the others.
namespace protocol {

constexpr int kVersion = 1;

// Where the daemon listens unless told otherwise, and the variable that tells it (and its
// clients) otherwise.
constexpr const char* kDefaultSocket = "/run/vantorel-panel/panel.sock";
constexpr const char* kSocketVariable = "VANTOREL_PANEL_SOCKET";
// The group whose members may use the daemon (its socket's group), and the one whose members
// may change the panel too.
constexpr const char* kSocketGroup = "vantorel-panel";
constexpr const char* kAdminGroup = "vantorel-panel-admin";
// The line of a daemon whose greeting does not name it: the board's UART.
constexpr const char* kDefaultDevice = "/dev/ttymxc2";

// Classes of the daemon's lines.
constexpr const char* kClassHello = "hello";
constexpr const char* kClassAnswer = "answer";
constexpr const char* kClassError = "error";
constexpr const char* kClassEvent = "event";
constexpr const char* kClassOverflow = "overflow";

// Error codes.
constexpr const char* kErrorBadJson = "bad-json";
constexpr const char* kErrorUnknownRequest = "unknown-request";
constexpr const char* kErrorBadArgument = "bad-argument";
constexpr const char* kErrorPermissionDenied = "permission-denied";
constexpr const char* kErrorTooLong = "too-long";
constexpr const char* kErrorBusy = "busy";
constexpr const char* kErrorNoLink = "no-link";
constexpr const char* kErrorNoAnswer = "no-answer";
constexpr const char* kErrorWriteFailed = "write-failed";
constexpr const char* kErrorAlreadyWaiting = "already-waiting";

// Requests.
constexpr const char* kRequestInfo = "info";
constexpr const char* kRequestSwitches = "switches";
constexpr const char* kRequestGpioGet = "gpio-get";
constexpr const char* kRequestAnalog = "analog";
constexpr const char* kRequestMonitor = "monitor";
constexpr const char* kRequestUnmonitor = "unmonitor";
constexpr const char* kRequestStatus = "status";
constexpr const char* kRequestWaitPowerOff = "wait-poweroff";
constexpr const char* kRequestClearPowerOff = "clear-poweroff";
constexpr const char* kRequestSwitchSetup = "switch-setup";
constexpr const char* kRequestGpioSet = "gpio-set";
constexpr const char* kRequestLed = "led";
constexpr const char* kRequestMute = "mute";
constexpr const char* kRequestValve = "valve";
constexpr const char* kRequestScan = "scan";
constexpr const char* kRequestSend = "send";
constexpr const char* kRequestHostPowerOff = "host-poweroff";

// Events (the "event" member of an event line, and the word of a monitor's text line).
constexpr const char* kEventSwitch = "switch";
constexpr const char* kEventSwitchReply = "switch-reply";
constexpr const char* kEventEncoder = "encoder";
constexpr const char* kEventAnalog = "analog";
constexpr const char* kEventAnalogReply = "analog-reply";
constexpr const char* kEventAnalogRawReply = "analog-raw-reply";
constexpr const char* kEventGpio = "gpio";
constexpr const char* kEventGpioReply = "gpio-reply";
constexpr const char* kEventKeyOn = "key-on";
constexpr const char* kEventKeyOff = "key-off";
constexpr const char* kEventKeyPressure = "key-pressure";
constexpr const char* kEventKey2On = "key2-on";
constexpr const char* kEventKey2Off = "key2-off";
constexpr const char* kEventKey2Pressure = "key2-pressure";
constexpr const char* kEventWide = "wide";
constexpr const char* kEventPowerOff = "poweroff";
constexpr const char* kEventVersionReply = "version-reply";
constexpr const char* kEventIgnored = "ignored";
constexpr const char* kEventLineUp = "line-up";
constexpr const char* kEventLineDown = "line-down";

// Shown beside the events by a watch of the whole line (the toolbox's decode of a capture):
// the host's packets, the bytes a framing dropped, a remark of the capture's recorder.
constexpr const char* kEventHost = "host";
constexpr const char* kEventDropped = "dropped";
constexpr const char* kEventNote = "note";

}  // namespace protocol
