// The Windows devices' own choices with plain values: how DirectShow's list of a camera's modes
// becomes modes, which mode is asked for, and how long a beep holds the loop. The live paths are
// the end-to-end cases' (e2e/wine.sh).
#include "devices/camera/DirectShowCamera.h"
#include "devices/sound/BeepTone.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace quodline {
namespace {

// DirectShow's subtypes, by the first field of their GUIDs: a FourCC, or for RGB24 a number.
constexpr std::uint32_t kRgb24 = 0xE436EB7D;
constexpr std::uint32_t kYuy2 = fourccOf('Y', 'U', 'Y', '2');
constexpr std::uint32_t kMjpg = fourccOf('M', 'J', 'P', 'G');
constexpr long long kInterval30fps = 333333; // in 100 ns units
constexpr long long kInterval10fps = 1000000;

TEST(DirectShowModes, EachListedEntryIsAMode)
{
    const struct {
        const char* entry;
        CaptureMode mode;
        CaptureMode expected;
    } cases[] = {
        {"the shortest interval is the fastest rate", directShowMode(kYuy2, 1280, 720, kInterval10fps, kInterval30fps),
         {kYuy2, 1280, 720, 30}},
        {"without it, the average interval", directShowMode(kMjpg, 1920, 1080, kInterval30fps, 0), {kMjpg, 1920, 1080, 30}},
        {"no interval: the rate is not known", directShowMode(kRgb24, 640, 480, 0, 0), {kRgb24, 640, 480, 0}},
        {"a top-down picture's negative height", directShowMode(kRgb24, 640, -480, kInterval30fps, 0), {kRgb24, 640, 480, 30}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.mode, c.expected) << c.entry << ": " << describe(c.mode);
}

TEST(DirectShowModes, OnlyFormatsTheCaptureConvertsAreDeliverable)
{
    for (const std::uint32_t subtype : {kRgb24, kYuy2, kMjpg, fourccOf('N', 'V', '1', '2'), fourccOf('Y', '8', '0', '0')})
        EXPECT_TRUE(directShowDeliverable(subtype)) << std::hex << subtype;
    // Raw Bayer, and a format the capture does not know.
    for (const std::uint32_t subtype : {fourccOf('B', 'Y', '8', ' '), fourccOf('H', '2', '6', '4')})
        EXPECT_FALSE(directShowDeliverable(subtype)) << std::hex << subtype;
}

// The same rule as on Linux, from the modes DirectShow lists: a 720p webcam as a Windows driver
// lists it, and as Wine's DirectShow lists the same camera (its first V4L2 format's sizes, all as
// RGB24); and a camera whose rates are not known, where the largest mode that fits is asked for.
TEST(DirectShowModes, TheModeAskedForIsChosenAsOnLinux)
{
    const struct {
        const char* camera;
        std::vector<CaptureMode> listed;
        std::optional<ScreenSize> screen;
        CaptureMode chosen;
    } cases[] = {
        {"a 720p webcam: MJPEG at 30 over YUY2 at 10",
         {{kYuy2, 640, 480, 30}, {kYuy2, 1280, 720, 10}, {kMjpg, 640, 480, 30}, {kMjpg, 1280, 720, 30}},
         std::nullopt, {kMjpg, 1280, 720, 30}},
        {"the same under Wine: its fast sizes only",
         {{kRgb24, 640, 480, 30}, {kRgb24, 640, 360, 30}, {kRgb24, 1280, 720, 10}}, std::nullopt, {kRgb24, 640, 480, 30}},
        {"rates not known: the largest that fits",
         {{kRgb24, 640, 480, 0}, {kRgb24, 1280, 720, 0}, {kRgb24, 1920, 1080, 0}}, ScreenSize{1366, 768},
         {kRgb24, 1280, 720, 0}},
        {"a known fast rate beats an unknown one",
         {{kRgb24, 1280, 720, 0}, {kRgb24, 640, 480, 30}}, std::nullopt, {kRgb24, 640, 480, 30}},
        {"a 1080p webcam on a 1920x1080 monitor",
         {{kMjpg, 1280, 720, 30}, {kMjpg, 1920, 1080, 30}, {kYuy2, 1920, 1080, 5}}, ScreenSize{1920, 1080},
         {kMjpg, 1920, 1080, 30}},
        {"Bayer only is passed over", {{fourccOf('B', 'Y', '8', ' '), 1920, 1080, 30}, {kYuy2, 640, 480, 30}},
         std::nullopt, {kYuy2, 640, 480, 30}},
    };
    for (const auto& c : cases) {
        const std::optional<CaptureMode> chosen = chooseCaptureMode(c.listed, directShowDeliverable, c.screen);
        ASSERT_TRUE(chosen.has_value()) << c.camera;
        EXPECT_EQ(*chosen, c.chosen) << c.camera << ": " << describe(*chosen);
    }
}

TEST(DirectShowModes, NoCameraListsNoModes) { EXPECT_TRUE(listDirectShowModes(99).empty()); }

// A beep is asked for with its pitch and length, and holds the loop for that length whether the
// beep plays it out or returns at once (no sound device, a failure, Wine).
TEST(BeepToneTest, EachBeepHoldsItsLengthWhateverBeepDoes)
{
    using namespace std::chrono;
    for (const milliseconds beepTakes : {0ms, 100ms}) {
        std::vector<std::pair<int, int>> asked;
        BeepTone tone([&](int hz, int ms) {
            asked.emplace_back(hz, ms);
            std::this_thread::sleep_for(beepTakes);
        });
        const auto started = steady_clock::now();
        tone.play(440, 100ms);
        EXPECT_GE(steady_clock::now() - started, 100ms) << "a beep that takes " << beepTakes.count() << " ms";
        EXPECT_EQ(asked, (std::vector<std::pair<int, int>>{{440, 100}}));
    }
}

} // namespace
} // namespace quodline
