/*
 * Checks, byte for byte, what the driver's commands put on the serial line. A table pairs each
 * command, as a lambda on a driver, with the bytes it must send, and two tests walk that same
 * table: one over an open port on a pseudo-terminal, one over drivers with no usable port, where
 * nothing may arrive. A row added to the table is therefore covered by both. In the first test one
 * driver and one port serve all the rows, so the line is drained after each command before the
 * next one runs. A last test checks the driver's rate codes without a device.
 */
#include <functional>
#include <gtest/gtest.h>

#include "subcpu/cSubcpuDriver.h"

#include "tests/support/TestEnv.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Command = std::function<void(cSubcpuDriver&)>;

// Many rows pass arguments wider than their field, to pin down which bits survive, since a data
// byte stays below 0x80. A request for channel 65 goes out as 1, and valve step 200 = 1 * 128 + 72
// is split into 0x48 and 0x01. LED times are sent in tens, less one: 100 becomes 9 and 250 becomes
// 24 (0x18). 1290 becomes 128, which wraps to 0 in seven bits, and -15 divides to -1, becomes -2
// and is sent as 0x7E.
struct Row {
    const char* name;
    // Takes the driver as an argument instead of capturing it, so that one row can run on several
    // drivers in turn.
    Command command;
    // Made of whole four-byte packets. Empty means that the command must stay silent, as for a
    // curve of 0 or -3 points or for rate code 12.
    Bytes wire;  // every packet the command sends, in order
};

// Each point of a curve costs one packet: the third byte holds the point's index above the top
// three bits of its value, the fourth the low seven bits. Here 512 = 4 * 128 at index 1 gives
// 0x0C, 0x00, and 1023 at index 2 gives 0x17, 0x7F. In the nine-point curve below, 800 = 6 * 128 +
// 32 at index 8 gives 0x46, 0x20; its row asks for 12 points and expects nine packets.
short curve[3] = {0, 512, 1023};
// Exactly nine entries: reading a tenth would be caught by the address sanitizer.
short fullCurve[9] = {1023, 1023, 1023, 1023, 1023, 1023, 1023, 1023, 800};

// clang-format off
const Row kRows[] = {
    {"SendLedState",            [](cSubcpuDriver& d) { d.SendLedState(0x25, 9, 7); },          {0x82, 0x05, 0x01, 0x03}},
    {"SendGpioOutState",        [](cSubcpuDriver& d) { d.SendGpioOutState(0x13, 5); },         {0x85, 0x03, 0x00, 0x01}},
    {"SendMuteCtrlState off",   [](cSubcpuDriver& d) { d.SendMuteCtrlState(0); },              {0xA1, 0x00, 0x00, 0x00}},
    {"SendMuteCtrlState on",    [](cSubcpuDriver& d) { d.SendMuteCtrlState(-1); },             {0xA1, 0x00, 0x00, 0x01}},
    {"SendValveMotorStep",      [](cSubcpuDriver& d) { d.SendValveMotorStep(200); },           {0xA2, 0x48, 0x01, 0x00}},
    {"RequestVersion",          [](cSubcpuDriver& d) { d.RequestVersion(); },                  {0xB0, 0x00, 0x00, 0x00}},
    {"RequestGpioStatus",       [](cSubcpuDriver& d) { d.RequestGpioStatus(17); },             {0xB1, 0x01, 0x00, 0x00}},
    {"RequestSwitchStatus",     [](cSubcpuDriver& d) { d.RequestSwitchStatus(19, 11); },       {0xB2, 0x03, 0x03, 0x00}},
    {"RequestAdValue",          [](cSubcpuDriver& d) { d.RequestAdValue(65); },                {0xB4, 0x01, 0x00, 0x00}},
    {"RequestAdRawValue",       [](cSubcpuDriver& d) { d.RequestAdRawValue(-1); },             {0xB5, 0x3F, 0x00, 0x00}},
    {"SendPowerOff",            [](cSubcpuDriver& d) { d.SendPowerOff(); },                    {0xC3, 0x50, 0x4F, 0x46}},
    {"SetupSw default",         [](cSubcpuDriver& d) { d.SetupSw(8, 1, 0); },                  {0xE0, 0x00, 0x07, 0x00}},
    {"SetupSw wrapping counts", [](cSubcpuDriver& d) { d.SetupSw(0, 17, 5); },                 {0xE0, 0x01, 0x0F, 0x00}},
    {"SetupLed",                [](cSubcpuDriver& d) { d.SetupLed(8, 1, 100, 250); },          {0xE1, 0x01, 0x07, 0x00, 0xE2, 0x09, 0x18, 0x00}},
    {"SetupLed negative times", [](cSubcpuDriver& d) { d.SetupLed(8, 0, 5, -15); },            {0xE1, 0x00, 0x07, 0x00, 0xE2, 0x7F, 0x7E, 0x00}},
    {"SetupLed seven-bit wrap", [](cSubcpuDriver& d) { d.SetupLed(1, 2, 1289, 1290); },        {0xE1, 0x01, 0x00, 0x00, 0xE2, 0x7F, 0x00, 0x00}},
    {"SetupAd",                 [](cSubcpuDriver& d) { d.SetupAd(1, 0, 7); },                  {0xE4, 0x01, 0x00, 0x7F}},
    {"SetupAdDeviceCurve",      [](cSubcpuDriver& d) { d.SetupAdDeviceCurve(2, curve, 3); },   {0xE5, 0x02, 0x00, 0x00, 0xE5, 0x02, 0x0C, 0x00, 0xE5, 0x02, 0x17, 0x7F}},
    {"SetupAdDeviceCurve none", [](cSubcpuDriver& d) { d.SetupAdDeviceCurve(2, curve, 0); },   {}},
    {"SetupAdDeviceCurve neg",  [](cSubcpuDriver& d) { d.SetupAdDeviceCurve(2, curve, -3); },  {}},
    {"SetupAdDeviceCurve nine", [](cSubcpuDriver& d) { d.SetupAdDeviceCurve(18, fullCurve, 12); },
        {0xE5, 0x02, 0x07, 0x7F, 0xE5, 0x02, 0x0F, 0x7F, 0xE5, 0x02, 0x17, 0x7F, 0xE5, 0x02, 0x1F, 0x7F,
         0xE5, 0x02, 0x27, 0x7F, 0xE5, 0x02, 0x2F, 0x7F, 0xE5, 0x02, 0x37, 0x7F, 0xE5, 0x02, 0x3F, 0x7F,
         0xE5, 0x02, 0x46, 0x20}},
    {"SetupAdChannelMap",       [](cSubcpuDriver& d) { d.SetupAdChannelMap(69, 70); },         {0xE6, 0x05, 0x06, 0x00}},
    {"SetupAdClearChannelMap",  [](cSubcpuDriver& d) { d.SetupAdClearChannelMap(71); },        {0xE6, 0x07, 0x00, 0x01}},
    {"SetupAdChannelSetting",   [](cSubcpuDriver& d) { d.SetupAdChannelSetting(65, 66, 0x1F); }, {0xE7, 0x01, 0x02, 0x0F}},
    {"SetupSerialBaudRate 7",   [](cSubcpuDriver& d) { d.SetupSerialBaudRate(SUBCPU_BAUD_115200); }, {0xE8, 0x00, 0x00, 0x07}},
    {"SetupSerialBaudRate 11",  [](cSubcpuDriver& d) { d.SetupSerialBaudRate(SUBCPU_BAUD_921600); }, {0xE8, 0x00, 0x00, 0x0B}},
    {"SetupSerialBaudRate 12",  [](cSubcpuDriver& d) { d.SetupSerialBaudRate(static_cast<_eSubcpuBaudRate>(12)); }, {}},
    {"SetupSerialBaudRate -1",  [](cSubcpuDriver& d) { d.SetupSerialBaudRate(static_cast<_eSubcpuBaudRate>(-1)); }, {}},
    {"SetupGpio",               [](cSubcpuDriver& d) { d.SetupGpio(0); },                      {0xE9, 0x00, 0x00, 0x7F}},
    {"SetupGpioDir any bit",    [](cSubcpuDriver& d) { d.SetupGpioDir(3, 2); },                {0xEA, 0x03, 0x00, 0x01}},
    {"SetupGpioEnable low bit", [](cSubcpuDriver& d) { d.SetupGpioEnable(3, 2); },             {0xEB, 0x03, 0x00, 0x00}},
    {"SetupPower",              [](cSubcpuDriver& d) { d.SetupPower(33, 34, 200); },           {0xEC, 0x01, 0x02, 0x48}},
    {"SetupJoystick",           [](cSubcpuDriver& d) { d.SetupJoystick(0, 17); },              {0xED, 0x7F, 0x00, 0x01}},
    {"SetupAccelerometer",      [](cSubcpuDriver& d) { d.SetupAccelerometer(17, 6, 100); },    {0xEE, 0x64, 0x01, 0x02}},
    {"SetupAccelerometer wide", [](cSubcpuDriver& d) { d.SetupAccelerometer(1, 1, 200); },     {0xEE, 0x48, 0x01, 0x01}},
    {"SetupValveMotor",         [](cSubcpuDriver& d) { d.SetupValveMotor(511, 384, 2, 3); },   {0xEF, 0x7F, 0x00, 0x01}},
    {"CalibrateValveMotor",     [](cSubcpuDriver& d) { d.CalibrateValveMotor(255, 128); },     {0xF0, 0x7F, 0x00, 0x03}},
    {"CalibrateValveMotor 2",   [](cSubcpuDriver& d) { d.CalibrateValveMotor(128, 127); },     {0xF0, 0x00, 0x7F, 0x02}},
    {"SetupDac",                [](cSubcpuDriver& d) { d.SetupDac(677); },                     {0xF1, 0x00, 0x15, 0x05}},
    {"SetupDac -1",             [](cSubcpuDriver& d) { d.SetupDac(-1); },                      {0xF1, 0x00, 0x1F, 0x1F}},
    {"SetupDac 1023",           [](cSubcpuDriver& d) { d.SetupDac(1023); },                    {0xF1, 0x00, 0x1F, 0x1F}},
    {"SetupDac 1024",           [](cSubcpuDriver& d) { d.SetupDac(1024); },                    {0xF1, 0x00, 0x00, 0x00}},
    {"RxError",                 [](cSubcpuDriver& d) { d.RxError(); },                         {}},
    {"StartScanSw",             [](cSubcpuDriver& d) { d.StartScanSw(); },                     {0xA0, 0x01, 0x00, 0x01}},
    {"StopScanSw",              [](cSubcpuDriver& d) { d.StopScanSw(); },                      {0xA0, 0x01, 0x00, 0x00}},
    {"StartScanLed",            [](cSubcpuDriver& d) { d.StartScanLed(); },                    {0xA0, 0x02, 0x00, 0x01}},
    {"StopScanLed",             [](cSubcpuDriver& d) { d.StopScanLed(); },                     {0xA0, 0x02, 0x00, 0x00}},
    {"StartScanEncoder",        [](cSubcpuDriver& d) { d.StartScanEncoder(); },                {0xA0, 0x04, 0x00, 0x01}},
    {"StopScanEncoder",         [](cSubcpuDriver& d) { d.StopScanEncoder(); },                 {0xA0, 0x04, 0x00, 0x00}},
    {"StartScanAd",             [](cSubcpuDriver& d) { d.StartScanAd(); },                     {0xA0, 0x08, 0x00, 0x01}},
    {"StopScanAd",              [](cSubcpuDriver& d) { d.StopScanAd(); },                      {0xA0, 0x08, 0x00, 0x00}},
    {"StartScanGpio",           [](cSubcpuDriver& d) { d.StartScanGpio(); },                   {0xA0, 0x10, 0x00, 0x01}},
    {"StopScanGpio",            [](cSubcpuDriver& d) { d.StopScanGpio(); },                    {0xA0, 0x10, 0x00, 0x00}},
    {"StartSerialTx",           [](cSubcpuDriver& d) { d.StartSerialTx(); },                   {0xA0, 0x20, 0x00, 0x01}},
    {"StopSerialTx",            [](cSubcpuDriver& d) { d.StopSerialTx(); },                    {0xA0, 0x20, 0x00, 0x00}},
    {"StartScanKeyScan",        [](cSubcpuDriver& d) { d.StartScanKeyScan(); },                {0xA0, 0x40, 0x00, 0x01}},
    {"StopScanKeyScan",         [](cSubcpuDriver& d) { d.StopScanKeyScan(); },                 {0xA0, 0x40, 0x00, 0x00}},
    {"StartAccelerometer",      [](cSubcpuDriver& d) { d.StartAccelerometer(); },              {0xA0, 0x00, 0x04, 0x01}},
    {"StopAccelerometer",       [](cSubcpuDriver& d) { d.StopAccelerometer(); },               {0xA0, 0x00, 0x04, 0x00}},
    {"StartValveMotor",         [](cSubcpuDriver& d) { d.StartValveMotor(); },                 {0xA0, 0x00, 0x08, 0x01}},
    {"StopValveMotor",          [](cSubcpuDriver& d) { d.StopValveMotor(); },                  {0xA0, 0x00, 0x08, 0x00}},
    {"StartScan",               [](cSubcpuDriver& d) { d.StartScan(); },                       {0xA0, 0x5F, 0x0B, 0x01}},
    {"StopScan",                [](cSubcpuDriver& d) { d.StopScan(); },                        {0xA0, 0x5F, 0x07, 0x00}},
};
// clang-format on

class CommandsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        REQUIRE_PRIVATE_DEV();
        // An empty text means success. A fatal failure in SetUp keeps googletest from running the
        // test body, so no test goes on without its device.
        ASSERT_EQ(device.create(), "");
    }

    // Declared ahead of the port, so that the port is destroyed first, while the pseudo-terminal
    // still exists.
    testenv::DevicePty device;
    cSerialPort port;
};

TEST_F(CommandsTest, EverySenderIsByteExact) {
    cSubcpuDriver driver;
    driver.OpenPort(&port, SUBCPU_BAUD_115200);
    // Without this stop a port that failed to open would let the rows with an empty wire pass for
    // the wrong reason.
    ASSERT_TRUE(port.isOpen());
    for (const Row& row : kRows) {
        row.command(driver);
        // Comparing the whole vector catches missing, extra and reordered packets alike. The check
        // is not fatal, so one run names every row that differs.
        EXPECT_EQ(device.drain(20), row.wire) << row.name;
    }
}

// Covers three states: a driver never given a port, one given a null port, and one whose port was
// closed after it was handed over.
TEST_F(CommandsTest, NoSenderWritesWithoutAnOpenPort) {
    cSubcpuDriver noPort;
    cSubcpuDriver nullPort;
    nullPort.OpenPort(nullptr, SUBCPU_BAUD_115200);
    cSubcpuDriver closedPort;
    closedPort.OpenPort(&port, SUBCPU_BAUD_115200);
    // Closed only after OpenPort, so that the driver still holds a valid pointer to a port that is
    // no longer open. The pseudo-terminal stays up, and a stray write could still be noticed.
    port.Close();
    for (cSubcpuDriver* driver : {&noPort, &nullPort, &closedPort}) {
        // The expected bytes of the rows are ignored here. For the two drivers that never got this
        // port, the loop mainly shows that each command survives the lack of one.
        for (const Row& row : kRows) row.command(*driver);
    }
    // One drain after all the commands is enough, because a single byte from any of them makes the
    // result non-empty.
    EXPECT_EQ(device.drain(50), Bytes{});
}

// Needs no fixture, as the table is a static member. The identity agrees with the rows above,
// where SUBCPU_BAUD_115200 is sent as 7 and SUBCPU_BAUD_921600 as 0x0B.
TEST(Commands, RateCodesEqualTheirIndex) {
    for (int rate = 0; rate < kSubcpuBaudRateCount; ++rate) {
        EXPECT_EQ(cSubcpuDriver::baudRateCrossTable[rate], rate);
    }
}

}  // namespace
