#include "scanner/decodeImage.h"
#include "scanner/scanLoop.h"
#include "support/codes.h"
#include "support/scriptedDevices.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <mutex>
#include <new>
#include <sstream>
#include <stdexcept>

namespace quodline {
namespace {

using ZXing::BarcodeFormat;
using testing::ScriptedRun;

const std::string kBannerStart = "Quodline for Webcams\n\n";
const std::string kBannerEnd = "\nPress ESC in the webcam window to terminate this application.\n\n";
const cv::Size kVga{640, 480};

cv::Mat whiteFrame(cv::Size size = kVga) { return cv::Mat(size, CV_8UC3, cv::Scalar::all(255)); }

// A 640x480 frame with a QR Code holding `text` whose top-left corner is at `at`.
cv::Mat frameWithCode(const std::string& text, cv::Point at, int side = 160)
{
    const cv::Mat code = testing::renderCode(BarcodeFormat::QRCode, text, {side, side});
    return testing::asColourFrame(testing::placeOnWhite(code, kVga, at));
}

// The standard output of a run after its banner, which it checks.
std::string linesAfterBanner(const std::string& out)
{
    EXPECT_EQ(out.rfind(kBannerStart, 0), 0u) << out;
    const std::size_t end = out.find(kBannerEnd);
    EXPECT_NE(end, std::string::npos) << out;
    return end == std::string::npos ? out : out.substr(end + kBannerEnd.size());
}

TEST(ScanGeometry, VgaFrameGivesTheCentredRegionAndItsScaledOutline)
{
    const cv::Rect region = scanRegion(kVga);
    EXPECT_EQ(region, cv::Rect(107, 80, 426, 320));
    const PreviewGeometry preview = previewGeometry(kVga, region);
    EXPECT_EQ(preview.size, cv::Size(512, 384));
    EXPECT_EQ(preview.outline, cv::Rect(85, 64, 340, 256));
}

TEST(ScanGeometry, OtherCameraSizesTruncateEachValueOnItsOwn)
{
    EXPECT_EQ(scanRegion({1280, 720}), cv::Rect(213, 120, 853, 480));
    EXPECT_EQ(scanRegion({1920, 1080}), cv::Rect(320, 180, 1280, 720));
    const PreviewGeometry preview = previewGeometry({1280, 720}, scanRegion({1280, 720}));
    EXPECT_EQ(preview.size, cv::Size(1024, 576));
    EXPECT_EQ(preview.outline, cv::Rect(170, 96, 682, 384));
}

// The VGA preview's outline: columns 85 and 425, rows 64 and 320, both ends drawn.
bool onVgaOutline(int x, int y)
{
    return ((y == 64 || y == 320) && x >= 85 && x <= 425) || ((x == 85 || x == 425) && y >= 64 && y <= 320);
}

// The region handed to the decoder ends exactly at the centred two thirds: on each side the
// frame's last line inside the region is the region image's edge, and the first line outside it
// reaches the decoder nowhere.
TEST(ScanGeometry, TheDecoderGetsTheRegionToThePixel)
{
    const struct {
        const char* side;
        cv::Rect inside;  // a whole line of the VGA frame, marked 0
        cv::Rect outside; // the neighbouring line, marked 100
        cv::Rect edge;    // where the inside line lies in the region image
    } cases[] = {
        {"left", {107, 0, 1, 480}, {106, 0, 1, 480}, {0, 0, 1, 320}},
        {"right", {532, 0, 1, 480}, {533, 0, 1, 480}, {425, 0, 1, 320}},
        {"top", {0, 80, 640, 1}, {0, 79, 640, 1}, {0, 0, 426, 1}},
        {"bottom", {0, 399, 640, 1}, {0, 400, 640, 1}, {0, 319, 426, 1}},
    };
    for (const auto& c : cases) {
        cv::Mat frame(kVga, CV_8UC1, cv::Scalar(255));
        frame(c.inside).setTo(0);
        frame(c.outside).setTo(100);
        cv::Mat grey;
        cv::Mat region;
        convertToGrey(frame, grey);
        copyRegion(grey, scanRegion(kVga), region);
        ASSERT_EQ(region.size(), cv::Size(426, 320)) << c.side;
        EXPECT_EQ(cv::countNonZero(region(c.edge)), 0) << c.side << ": the last line inside is not the edge";
        EXPECT_EQ(cv::countNonZero(region == 100), 0) << c.side << ": the first line outside reached the decoder";
    }
}

TEST(ScanLoop, ShowsAGreyPreviewWithTheRegionOutlinedInBlack)
{
    ScriptedRun scan;
    scan.frames = {whiteFrame(), whiteFrame()};
    scan.keys = {27};
    scan.run();

    ASSERT_EQ(scan.window.shown, 1);
    EXPECT_EQ(scan.window.title, "Quodline");
    const cv::Mat& preview = scan.window.lastShown;
    ASSERT_EQ(preview.size(), cv::Size(512, 384));
    ASSERT_EQ(preview.type(), CV_8UC1);
    for (int y = 0; y < preview.rows; ++y)
        for (int x = 0; x < preview.cols; ++x)
            ASSERT_EQ(preview.at<std::uint8_t>(y, x), onVgaOutline(x, y) ? 0 : 255) << "at " << x << "," << y;
}

// The preview is scaled bilinearly: a frame of noise shows, off the outline, exactly as bilinear
// scaling gives it, and nearest-neighbour, area or bicubic scaling would show it otherwise.
TEST(ScanLoop, ScalesThePreviewBilinearly)
{
    cv::Mat noise(kVga, CV_8UC1);
    cv::randu(noise, 0, 256);
    ScriptedRun scan;
    scan.frames = {noise, noise};
    scan.keys = {27};
    scan.run();
    const cv::Mat& preview = scan.window.lastShown;
    ASSERT_EQ(preview.size(), cv::Size(512, 384));

    const auto pixelsOffFrom = [&](const cv::Mat& scaled) {
        int differing = 0;
        for (int y = 0; y < preview.rows; ++y)
            for (int x = 0; x < preview.cols; ++x)
                differing += !onVgaOutline(x, y) && preview.at<std::uint8_t>(y, x) != scaled.at<std::uint8_t>(y, x);
        return differing;
    };
    const auto scaledBy = [&](int interpolation) {
        cv::Mat scaled;
        cv::resize(noise, scaled, preview.size(), 0, 0, interpolation);
        return scaled;
    };
    EXPECT_EQ(pixelsOffFrom(scaledBy(cv::INTER_LINEAR)), 0);
    for (const int other : {cv::INTER_NEAREST, cv::INTER_AREA, cv::INTER_CUBIC})
        EXPECT_GT(pixelsOffFrom(scaledBy(other)), 1000) << "interpolation " << other << " looks the same";
}

// The camera's first channel is weighed as red, as the RGB conversion has it, and a fourth channel
// keeps that order and is ignored: a frame whose first channel alone is full shows as 0.299 * 255.
TEST(ScanLoop, ConvertsFramesWithTheRgbWeightsInTheirDeliveredChannelOrder)
{
    const struct {
        cv::Mat frame;
        int grey;
    } cases[] = {
        {cv::Mat(kVga, CV_8UC3, cv::Scalar(255, 0, 0)), 76},
        {cv::Mat(kVga, CV_8UC3, cv::Scalar(0, 0, 255)), 29},
        {cv::Mat(kVga, CV_8UC4, cv::Scalar(255, 0, 0, 0)), 76},
        {cv::Mat(kVga, CV_8UC4, cv::Scalar(0, 0, 255, 0)), 29},
        {cv::Mat(kVga, CV_8UC4, cv::Scalar(0, 0, 0, 255)), 0},
    };
    for (const auto& c : cases) {
        ScriptedRun scan;
        scan.frames = {c.frame, c.frame};
        scan.keys = {27};
        scan.run();
        EXPECT_EQ(scan.window.lastShown.at<std::uint8_t>(10, 10), c.grey) << c.frame.channels() << " channels " << c.frame.at<cv::Vec4b>(0, 0);
    }
}

// The preview is the whole frame, scaled to four fifths, not the scan region: marks in the
// frame's corners, outside the region, show at their scaled places.
TEST(ScanLoop, PreviewsTheWholeFrameScaled)
{
    cv::Mat frame = whiteFrame();
    frame(cv::Rect(10, 10, 40, 40)).setTo(cv::Scalar::all(0));
    frame(cv::Rect(590, 430, 40, 40)).setTo(cv::Scalar::all(0));
    ScriptedRun scan;
    scan.frames = {frame, frame};
    scan.keys = {27};
    scan.run();
    const cv::Mat& preview = scan.window.lastShown;
    for (const auto& [at, grey] : {std::pair{cv::Point(24, 24), 0}, std::pair{cv::Point(488, 360), 0},
                                   std::pair{cv::Point(60, 24), 255}, std::pair{cv::Point(488, 330), 255}})
        EXPECT_EQ(preview.at<std::uint8_t>(at), grey) << at;
}

// Cameras that deliver grey or four-channel frames are scanned like three-channel ones.
TEST(ScanLoop, ReadsGreyAndFourChannelFramesToo)
{
    const cv::Mat colour = frameWithCode("any layout", {240, 160});
    cv::Mat grey;
    cv::Mat withAlpha;
    cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
    cv::cvtColor(colour, withAlpha, cv::COLOR_BGR2BGRA);
    for (const cv::Mat& frame : {grey, withAlpha}) {
        ScriptedRun scan;
        scan.frames = {frame, frame, frame};
        scan.run();
        EXPECT_EQ(linesAfterBanner(scan.out.str()), "any layout\nany layout\n") << frame.channels() << " channels";
        EXPECT_EQ(scan.err.str(), "ERROR: frame is null...\n");
        EXPECT_EQ(scan.window.lastShown.type(), CV_8UC1);
    }
}

TEST(ScanLoop, ReportsACodeOnEveryFrameItStaysInView)
{
    ScriptedRun scan;
    scan.frames = {whiteFrame()};
    for (int i = 0; i < 5; ++i)
        scan.frames.push_back(frameWithCode("held in view", {240, 160}));
    scan.run();

    std::string fiveLines;
    for (int i = 0; i < 5; ++i)
        fiveLines += "held in view\n";
    EXPECT_EQ(linesAfterBanner(scan.out.str()), fiveLines);
    EXPECT_EQ(scan.tone.beeps.size(), 5u);
    EXPECT_EQ(scan.window.waits, std::vector<int>(5, 10));
}

// A 640x480 frame with a QR Code holding `text` in the middle, its modules 5 pixels wide, seen
// through a lens out of focus by a blur disc of `defocus` pixels (0: in focus).
cv::Mat frameWithDefocusedCode(const std::string& text, double defocus)
{
    const cv::Mat code = testing::renderCode(BarcodeFormat::QRCode, text, {160, 160});
    cv::Mat grey = testing::placeOnWhite(code, kVga, {240, 160});
    if (defocus > 0)
        cv::filter2D(grey, grey, -1, testing::defocusKernel(defocus), {-1, -1}, 0, cv::BORDER_REPLICATE);
    return testing::asColourFrame(grey);
}

// What decodeImage prints for the frame's scan region, plain and sharpened.
struct RegionReads {
    std::string plain;
    std::string sharpened;
};

RegionReads readRegion(const cv::Mat& frame)
{
    cv::Mat grey;
    cv::Mat region;
    cv::Mat blurred;
    cv::Mat sharpened;
    convertToGrey(frame, grey);
    copyRegion(grey, scanRegion(frame.size()), region);
    sharpenRegion(region, blurred, sharpened);
    testing::SilentTone tone;
    std::ostringstream plainOut;
    std::ostringstream sharpenedOut;
    decodeImage(makeReader(), region, plainOut, tone);
    decodeImage(makeReader(), sharpened, sharpenedOut, tone);
    return {plainOut.str(), sharpenedOut.str()};
}

// The decoder gets the plain region on the first frame it decodes, the sharpened one on the second,
// and so on: a code that reads only sharpened (a 10-pixel blur disc spreads each 5-pixel module over
// its neighbours; zxing-cpp 1.4 and 2.3 alike read such a code sharpened only, from discs of 9.5 to
// 11 pixels) gives a line on every second frame, one that reads plain on every frame. Each frame's
// code holds its own number, so the lines name the frames that read. The preview shows the plain
// frame, sharpened frames too.
TEST(ScanLoop, DecodesThePlainAndTheSharpenedRegionOnAlternateFrames)
{
    const struct {
        const char* name;
        double defocus;
        bool readsPlain;
        std::string lines;
    } cases[] = {
        {"in focus", 0, true, "frame 1\nframe 2\nframe 3\nframe 4\nframe 5\nframe 6\n"},
        {"out of focus", 10, false, "frame 2\nframe 4\nframe 6\n"},
    };
    for (const auto& c : cases) {
        ScriptedRun scan;
        scan.frames = {whiteFrame()};
        for (int i = 1; i <= 6; ++i) {
            const std::string text = "frame " + std::to_string(i);
            const cv::Mat frame = frameWithDefocusedCode(text, c.defocus);
            const RegionReads reads = readRegion(frame);
            ASSERT_EQ(reads.plain, c.readsPlain ? text + "\n" : "") << c.name << ": the fixture reads plain otherwise";
            ASSERT_EQ(reads.sharpened, text + "\n") << c.name << ": the fixture does not read sharpened";
            scan.frames.push_back(frame);
        }
        const cv::Mat lastFrame = scan.frames.back();
        scan.run();
        EXPECT_EQ(linesAfterBanner(scan.out.str()), c.lines) << c.name;
        EXPECT_EQ(scan.tone.beeps.size(), static_cast<std::size_t>(std::count(c.lines.begin(), c.lines.end(), '\n'))) << c.name;
        EXPECT_EQ(scan.window.shown, 6) << c.name;

        cv::Mat grey;
        convertToGrey(lastFrame, grey);
        const cv::Mat plainPreview = makePreview(grey, previewGeometry(kVga, scanRegion(kVga)));
        ASSERT_EQ(scan.window.lastShown.size(), plainPreview.size()) << c.name;
        EXPECT_EQ(cv::countNonZero(scan.window.lastShown != plainPreview), 0) << c.name << ": the sharpened frame's preview differs";
    }
}

// The sharpening pass: an 11x11 Gaussian blur of sigma 10 with reflect-101 borders, then
// 5 x region - 4 x blurred saturated to 0..255, both in images of the region's size and type. On a
// region of noise, where every pixel differs from its neighbours and the borders weigh in, each
// pixel is checked against the same formula worked out here; the blur is also checked against a
// Gaussian computed in double precision (OpenCV's 8-bit blur rounds its kernel to fixed point, so
// it may differ by a level or so, while a 9x9 or 13x13 kernel or another border differs by 9 to 35).
TEST(Sharpening, GivesTheRegionsSizeAndTypeAndThePassesExactPixels)
{
    cv::Mat region(37, 53, CV_8UC1);
    cv::RNG(7).fill(region, cv::RNG::UNIFORM, 0, 256);
    cv::Mat blurred;
    cv::Mat sharpened;
    sharpenRegion(region, blurred, sharpened);
    ASSERT_EQ(blurred.size(), region.size());
    ASSERT_EQ(blurred.type(), CV_8UC1);
    ASSERT_EQ(sharpened.size(), region.size());
    ASSERT_EQ(sharpened.type(), CV_8UC1);

    cv::Mat expectedBlur;
    cv::GaussianBlur(region, expectedBlur, cv::Size(11, 11), 10, 10, cv::BORDER_REFLECT_101);
    EXPECT_EQ(cv::countNonZero(blurred != expectedBlur), 0) << "the blur is not 11x11, sigma 10, reflect-101";

    const auto reflect101 = [](int i, int n) { return i < 0 ? -i : i >= n ? 2 * (n - 1) - i : i; };
    double weights[11];
    double weightSum = 0;
    for (int k = -5; k <= 5; ++k)
        weightSum += weights[k + 5] = std::exp(-k * k / (2.0 * 10 * 10));
    int saturatedLow = 0;
    int saturatedHigh = 0;
    for (int y = 0; y < region.rows; ++y)
        for (int x = 0; x < region.cols; ++x) {
            double gaussian = 0;
            for (int dy = -5; dy <= 5; ++dy)
                for (int dx = -5; dx <= 5; ++dx)
                    gaussian += weights[dy + 5] * weights[dx + 5]
                              * region.at<std::uint8_t>(reflect101(y + dy, region.rows), reflect101(x + dx, region.cols));
            gaussian /= weightSum * weightSum;
            ASSERT_NEAR(blurred.at<std::uint8_t>(y, x), gaussian, 2.0) << "blur at " << x << "," << y;

            const int unclipped = 5 * region.at<std::uint8_t>(y, x) - 4 * blurred.at<std::uint8_t>(y, x);
            saturatedLow += unclipped < 0;
            saturatedHigh += unclipped > 255;
            ASSERT_EQ(sharpened.at<std::uint8_t>(y, x), std::clamp(unclipped, 0, 255)) << "at " << x << "," << y;
        }
    EXPECT_GT(saturatedLow, 0) << "the noise never took the pass below 0";
    EXPECT_GT(saturatedHigh, 0) << "the noise never took the pass above 255";
}

TEST(ScanLoop, NeverDecodesTheFirstFrame)
{
    ScriptedRun scan;
    scan.frames = {frameWithCode("only in the first frame", {240, 160}), whiteFrame(), frameWithCode("second", {240, 160})};
    scan.run();
    EXPECT_EQ(linesAfterBanner(scan.out.str()), "second\n");
}

// The code sits in the left margin, outside the scan region; the same frame decoded whole reads it,
// so only the region keeps it from being reported.
TEST(ScanLoop, IgnoresCodesOutsideTheScanRegion)
{
    const cv::Mat frame = frameWithCode("outside", {2, 180}, 100);
    cv::Mat grey;
    convertToGrey(frame, grey);
    std::ostringstream wholeFrame;
    testing::RecordingTone tone;
    decodeImage(makeReader(), grey, wholeFrame, tone);
    ASSERT_EQ(wholeFrame.str(), "outside\n");

    ScriptedRun scan;
    scan.frames = {whiteFrame(), frame, frame};
    scan.run();
    EXPECT_EQ(linesAfterBanner(scan.out.str()), "");
    EXPECT_TRUE(scan.tone.beeps.empty());
}

struct KeyCase {
    int key;
    bool stops;
};

void PrintTo(const KeyCase& keyCase, std::ostream* os) { *os << "key " << keyCase.key; }

class KeyHandling : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyHandling, OnlyALowByteOf27Stops)
{
    ScriptedRun scan;
    scan.frames = {whiteFrame(), whiteFrame(), whiteFrame(), whiteFrame()};
    scan.keys = {GetParam().key};
    scan.run();
    EXPECT_EQ(scan.window.shown, GetParam().stops ? 1 : 3);
    EXPECT_EQ(scan.status, GetParam().stops ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(Keys, KeyHandling,
                         ::testing::Values(KeyCase{27, true}, KeyCase{0x11B, true}, KeyCase{0x10001B, true},
                                           KeyCase{static_cast<int>(0xFFFFFF1B), true}, KeyCase{'q', false},
                                           KeyCase{' ', false}, KeyCase{0x1C, false}, KeyCase{0x3B, false},
                                           KeyCase{0x9B, false}, KeyCase{0x1B00, false}, KeyCase{-1, false}));

// One frame's steps run in order: the frame is decoded and its read reported, then the key is
// waited for, and only then is the next frame read. ESC therefore comes after the frame in view has
// been reported, and leaves the camera's next frame unread.
TEST(ScanLoop, EscapeEndsTheRunAfterTheFrameInViewIsReported)
{
    ScriptedRun scan;
    scan.frames = {whiteFrame(), frameWithCode("in view at ESC", {240, 160}), frameWithCode("next", {240, 160})};
    scan.keys = {27};
    scan.run();
    EXPECT_EQ(scan.status, 0);
    EXPECT_EQ(linesAfterBanner(scan.out.str()), "in view at ESC\n");
    EXPECT_EQ(scan.tone.beeps.size(), 1u);
    EXPECT_EQ(scan.frames.size(), 1u) << "frames read after ESC";
}

struct ExitCase {
    const char* name;
    std::deque<cv::Mat> frames;
    std::deque<int> keys;
    std::string err;
    int status;
    std::string unreadInput;
    int windowsOpened;
};

void PrintTo(const ExitCase& exitCase, std::ostream* os) { *os << exitCase.name; }

class Exits : public ::testing::TestWithParam<ExitCase> {};

TEST_P(Exits, PrintTheirLineReadOneCharacterAndEndWithTheirStatus)
{
    const ExitCase& exit = GetParam();
    ScriptedRun scan;
    scan.frames = exit.frames;
    scan.keys = exit.keys;
    scan.run();

    EXPECT_EQ(linesAfterBanner(scan.out.str()), "");
    EXPECT_EQ(scan.err.str(), exit.err);
    EXPECT_EQ(scan.status, exit.status);
    EXPECT_EQ(scan.unreadInput(), exit.unreadInput);
    EXPECT_EQ(scan.window.opened, exit.windowsOpened);
}

INSTANTIATE_TEST_SUITE_P(
    EveryWay, Exits,
    ::testing::Values(
        ExitCase{"NoCamera", {}, {}, "ERROR: frame is null...\n", 1, "y", 0},
        ExitCase{"RegionTooSmallToCreate", {whiteFrame({1, 1})}, {}, "ERROR: allocating image\n", -1, "y", 0},
        ExitCase{"NoSecondFrame", {whiteFrame()}, {}, "ERROR: frame is null...\n", 1, "y", 1},
        ExitCase{"CameraStopsMidRun", {whiteFrame(), whiteFrame(), whiteFrame()}, {}, "ERROR: frame is null...\n", 1, "y", 1},
        ExitCase{"FrameSizeChanges", {whiteFrame(), whiteFrame(), whiteFrame({320, 240})}, {}, "ERROR: frame is null...\n", 1, "y", 1},
        // One row shorter still holds the region: only the size check ends the run before the code.
        ExitCase{"FrameHeightChanges", {whiteFrame(), whiteFrame(), whiteFrame({640, 479}), frameWithCode("never read", {240, 160})},
                 {}, "ERROR: frame is null...\n", 1, "y", 1},
        ExitCase{"SecondFrameOfAnotherSize", {whiteFrame(), whiteFrame({1280, 720})}, {}, "ERROR: frame is null...\n", 1, "y", 1},
        ExitCase{"Escape", {whiteFrame(), whiteFrame(), whiteFrame()}, {-1, 27}, "", 0, "xy", 1}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST(ScanLoop, WithoutADisplaySaysSoAndEnds)
{
    ScriptedRun scan;
    scan.frames = {whiteFrame(), whiteFrame()};
    scan.displayReachable = false;
    scan.run();
    EXPECT_EQ(linesAfterBanner(scan.out.str()), "");
    EXPECT_EQ(scan.err.str(), "ERROR: cannot open the preview window\n");
    EXPECT_EQ(scan.status, 1);
    EXPECT_EQ(scan.unreadInput(), "y");
    EXPECT_EQ(scan.frames.size(), 1u) << "the camera is left alone once the window cannot open";
}

// Standard output that takes the banner and then fills up, or that takes nothing at all: the run
// names the failure, beeps for nothing and stops reading the camera.
TEST(ScanLoop, OutputThatCannotBeWrittenEndsTheRunWithoutABeep)
{
    ScriptedRun probe;
    probe.run();
    const std::size_t banner = probe.out.str().size();

    for (const std::size_t capacity : {banner, std::size_t{0}}) {
        ScriptedRun scan;
        scan.frames = {whiteFrame(), frameWithCode("lost", {240, 160}), frameWithCode("never read", {240, 160})};
        testing::FillingDisk disk(capacity);
        std::ostream out(&disk);
        scan.run(&out);
        EXPECT_EQ(scan.err.str(), "ERROR: writing standard output\n") << capacity;
        EXPECT_EQ(scan.status, 1);
        EXPECT_EQ(scan.unreadInput(), "y");
        EXPECT_TRUE(scan.tone.beeps.empty());
        EXPECT_EQ(disk.written, probe.out.str().substr(0, capacity));
        EXPECT_EQ(scan.frames.size(), capacity ? 1u : 3u) << "frames read after the output failed";
        EXPECT_EQ(scan.window.opened, capacity ? 1 : 0);
        EXPECT_EQ(scan.camerasOpened, capacity ? 1 : 0) << "a camera opened for output that cannot be written";
    }
}

TEST(ScanLoop, WaitForTheCharacterEndsAtOnceAtEndOfInput)
{
    ScriptedRun scan;
    scan.in.str("");
    scan.run();
    EXPECT_EQ(scan.status, 1);
    EXPECT_EQ(scan.err.str(), "ERROR: frame is null...\n");
}

// A decoder that reads as the library does, but holds every region of one marked grey level until
// the test lets it go: slower than any limit, with nothing left to timing. Each call records how
// many given-up decodes were running as it began.
class HoldingDecoder {
public:
    static constexpr std::uint8_t kHeldGrey = 7;

    HoldingDecoder() = default;
    HoldingDecoder(const HoldingDecoder&) = delete;
    HoldingDecoder& operator=(const HoldingDecoder&) = delete;
    // Lets every held decode go, and waits (generously) for the given-up ones to end.
    ~HoldingDecoder()
    {
        release();
        EXPECT_TRUE(waitForGivenUpDecodes(std::chrono::steady_clock::now() + std::chrono::minutes(2)));
    }

    SymbolReader reader() const
    {
        return [state = state_](const cv::Mat& region, const ReaderOptions& options) -> std::optional<std::string> {
            std::unique_lock<std::mutex> lock(state->lock);
            state->givenUpAtCalls.push_back(givenUpDecodesRunning());
            if (region.at<std::uint8_t>(0, 0) != kHeldGrey) {
                lock.unlock();
                return readWithLibrary(region, options);
            }
            ++state->holding;
            state->released.wait(lock, [&] { return state->open; });
            --state->holding;
            return std::nullopt;
        };
    }
    void release()
    {
        const std::lock_guard<std::mutex> lock(state_->lock);
        state_->open = true;
        state_->released.notify_all();
    }
    int holding() const
    {
        const std::lock_guard<std::mutex> lock(state_->lock);
        return state_->holding;
    }
    std::vector<int> givenUpAtCalls() const
    {
        const std::lock_guard<std::mutex> lock(state_->lock);
        return state_->givenUpAtCalls;
    }

private:
    struct State {
        std::mutex lock;
        std::condition_variable released;
        bool open = false;
        int holding = 0;
        std::vector<int> givenUpAtCalls;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

cv::Mat heldFrame() { return cv::Mat(kVga, CV_8UC3, cv::Scalar::all(HoldingDecoder::kHeldGrey)); }

// Plays back its frames, then the last one for as long as it is read; or, with `stopAfter`, reports
// that it stopped once that many frames have been read.
class RepeatingCamera final : public Camera {
public:
    RepeatingCamera(std::vector<cv::Mat> frames, int stopAfter = -1) : frames_(std::move(frames)), stopAfter_(stopAfter) {}
    bool read(cv::Mat& frame) override
    {
        if (stopAfter_ >= 0 && read_ >= stopAfter_)
            return false;
        frame = frames_[std::min<std::size_t>(static_cast<std::size_t>(read_), frames_.size() - 1)];
        ++read_;
        return true;
    }

private:
    std::vector<cv::Mat> frames_;
    int stopAfter_;
    int read_ = 0;
};

// Counts what it shows and answers each key wait with what `key` says, given what was shown so far.
class AnsweringWindow final : public PreviewWindow {
public:
    explicit AnsweringWindow(std::function<int()> key) : key_(std::move(key)) {}
    void show(const cv::Mat&) override { ++shown; }
    int waitKey(int milliseconds) override
    {
        waits.push_back(milliseconds);
        return key_();
    }
    int shown = 0;
    std::vector<int> waits;

private:
    std::function<int()> key_;
};

// A run on a camera that repeats its last frame, whose window answers keys as `key` says (given
// the run's window and tone), decoding with `limits`.
struct HeldRun {
    std::vector<cv::Mat> frames;
    int stopAfter = -1;
    std::function<int(const AnsweringWindow&, const testing::RecordingTone&)> key;
    DecodeLimits limits;
    std::istringstream in{"xy"};
    std::ostringstream out;
    std::ostringstream err;
    testing::RecordingTone tone;
    AnsweringWindow* window = nullptr; // while the run lasts
    int status = 0;

    HeldRun& run()
    {
        const Devices devices{
            [this] { return std::make_unique<RepeatingCamera>(frames, stopAfter); },
            [this](const std::string&) -> std::unique_ptr<PreviewWindow> {
                auto opened = std::make_unique<AnsweringWindow>([this] { return key(*window, tone); });
                window = opened.get();
                return opened;
            },
            tone,
        };
        status = runScanner(devices, {out, err, in}, limits);
        return *this;
    }
};

// Limits a held decode always passes, the machine's speed aside: the held region never answers.
DecodeLimits heldLimits(const HoldingDecoder& decoder, int maxGivenUp = 8)
{
    return {std::chrono::milliseconds(10), std::chrono::milliseconds(200), maxGivenUp, decoder.reader()};
}

// A decode that does not answer within the limit is given up: nothing is printed for its frame,
// the preview goes on showing the camera's frames meanwhile, keys are polled every 10 ms, and the
// newest frame is decoded next, so a code shown after it reads at once.
TEST(SlowDecodes, AreGivenUpAndTheNextFrameIsDecoded)
{
    HoldingDecoder decoder;
    int waitsWhileHeld = 0;
    int shownAtGiveUp = -1;
    HeldRun scan;
    scan.frames = {whiteFrame(), heldFrame(), frameWithCode("after the held frame", {240, 160})};
    scan.key = [&](const AnsweringWindow& window, const testing::RecordingTone& tone) {
        if (decoder.holding() > 0 && givenUpDecodesRunning() == 0)
            ++waitsWhileHeld;
        if (givenUpDecodesRunning() == 1 && shownAtGiveUp < 0)
            shownAtGiveUp = window.shown;
        return tone.beeps.empty() ? -1 : 27;
    };
    scan.limits = heldLimits(decoder);
    scan.run();

    EXPECT_EQ(scan.status, 0);
    EXPECT_EQ(linesAfterBanner(scan.out.str()), "after the held frame\n");
    EXPECT_EQ(scan.tone.beeps.size(), 1u);
    EXPECT_EQ(scan.err.str(), "");
    EXPECT_GE(shownAtGiveUp, 2) << "the preview stopped while the decode was held";
    EXPECT_GE(waitsWhileHeld, 1) << "no key was polled while the decode was held";
    EXPECT_EQ(givenUpDecodesRunning(), 1) << "the held decode was not left running";
    EXPECT_EQ(decoder.holding(), 1);
}

// ESC is answered while a decode is held, and a camera that stops then takes the lost-frame exit;
// neither waits for the decode, which is left running.
TEST(SlowDecodes, NeitherEscNorTheLostFrameExitWaitsForThem)
{
    const struct {
        const char* name;
        int stopAfter;
        int key;
        std::string err;
        int status;
    } cases[] = {
        {"ESC", -1, 27, "", 0},
        {"camera stops", 4, -1, "ERROR: frame is null...\n", 1},
    };
    for (const auto& c : cases) {
        HoldingDecoder decoder;
        HeldRun scan;
        scan.frames = {whiteFrame(), heldFrame()};
        scan.stopAfter = c.stopAfter;
        bool keyWhileHeld = false;
        scan.key = [&](const AnsweringWindow&, const testing::RecordingTone&) {
            keyWhileHeld = keyWhileHeld || decoder.holding() > 0;
            return decoder.holding() > 0 ? c.key : -1;
        };
        // Long enough that only ESC or the camera can end the wait.
        scan.limits = heldLimits(decoder);
        scan.limits.limit = std::chrono::hours(1);
        scan.run();
        EXPECT_EQ(scan.status, c.status) << c.name;
        EXPECT_EQ(scan.err.str(), c.err) << c.name;
        EXPECT_EQ(linesAfterBanner(scan.out.str()), "") << c.name;
        EXPECT_TRUE(keyWhileHeld) << c.name;
        EXPECT_EQ(givenUpDecodesRunning(), 1) << c.name;
    }
}

// While the most given-up decodes allowed still run, frames are shown but not decoded; once one
// ends, decoding goes on.
TEST(SlowDecodes, WhileTheMostAllowedStillRunFramesAreNotDecoded)
{
    HoldingDecoder decoder;
    HeldRun scan;
    scan.frames = {whiteFrame(), heldFrame(), frameWithCode("after the release", {240, 160})};
    int pollsAtCap = 0;
    scan.key = [&](const AnsweringWindow&, const testing::RecordingTone& tone) {
        // Three frames gone by without a decode, then the held one is let go.
        if (givenUpDecodesRunning() == 1 && ++pollsAtCap == 3)
            decoder.release();
        return tone.beeps.empty() ? -1 : 27;
    };
    scan.limits = heldLimits(decoder, 1);
    scan.run();
    EXPECT_EQ(scan.status, 0);
    EXPECT_EQ(linesAfterBanner(scan.out.str()), "after the release\n");
    EXPECT_GE(pollsAtCap, 3);
    const std::vector<int> calls = decoder.givenUpAtCalls();
    EXPECT_TRUE(std::all_of(calls.begin(), calls.end(), [](int running) { return running == 0; }))
        << "a decode began while the given-up one still ran";
}

struct ThrowingCase {
    const char* name;
    std::function<void()> fail;
    std::string lines;
    std::string err;
    int status;
};

// A logic error thrown by the decoder, of whatever kind, is a frame that does not read, and nothing
// is said of it; memory running out inside the decoder is the allocation exit. The decoder throws
// on the first frame it decodes and reads the next two.
TEST(DecoderErrors, ALogicErrorIsAFrameWithoutAReadAndRunningOutOfMemoryTheAllocationExit)
{
    struct Custom : std::logic_error {
        Custom() : std::logic_error("custom") {}
    };
    const ThrowingCase cases[] = {
        {"out_of_range", [] { throw std::out_of_range("index"); }, "thrown\nthrown\n", "ERROR: frame is null...\n", 1},
        {"invalid_argument", [] { throw std::invalid_argument("argument"); }, "thrown\nthrown\n", "ERROR: frame is null...\n", 1},
        {"length_error", [] { throw std::length_error("length"); }, "thrown\nthrown\n", "ERROR: frame is null...\n", 1},
        {"a logic error of its own", [] { throw Custom(); }, "thrown\nthrown\n", "ERROR: frame is null...\n", 1},
        {"bad_alloc", [] { throw std::bad_alloc(); }, "", "ERROR: allocating image\n", -1},
    };
    for (const auto& c : cases) {
        ScriptedRun scan;
        scan.frames = {whiteFrame(), frameWithCode("thrown", {240, 160}), frameWithCode("thrown", {240, 160}),
                       frameWithCode("thrown", {240, 160})};
        auto calls = std::make_shared<int>(0);
        scan.limits.read = [calls, fail = c.fail](const cv::Mat& region, const ReaderOptions& options) {
            if ((*calls)++ == 0)
                fail();
            return readWithLibrary(region, options);
        };
        // Nothing is said of a logic error, on the run's standard error or the process's.
        std::ostringstream processErr;
        std::streambuf* const realErr = std::cerr.rdbuf(processErr.rdbuf());
        scan.run();
        std::cerr.rdbuf(realErr);
        EXPECT_EQ(processErr.str(), "") << c.name;
        EXPECT_EQ(linesAfterBanner(scan.out.str()), c.lines) << c.name;
        EXPECT_EQ(scan.err.str(), c.err) << c.name;
        EXPECT_EQ(scan.status, c.status) << c.name;
        EXPECT_EQ(scan.unreadInput(), "y") << c.name;
    }
}

// Errors of other kinds are not the decoder's to swallow: they leave the run.
TEST(DecoderErrors, OtherErrorsAreNotSwallowed)
{
    ScriptedRun scan;
    scan.frames = {whiteFrame(), whiteFrame(), whiteFrame()};
    scan.limits.read = [](const cv::Mat&, const ReaderOptions&) -> std::optional<std::string> {
        throw std::runtime_error("not the decoder's");
    };
    EXPECT_THROW(scan.run(), std::runtime_error);
    EXPECT_EQ(scan.err.str(), "");
}

} // namespace
} // namespace quodline
