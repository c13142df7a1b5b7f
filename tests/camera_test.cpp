// The camera's two choices: which mode to ask for of those it lists, and which of the frames
// waiting in its buffers a read takes. Both are shown with plain values and a scripted capture
// whose frames carry capture times, on a clock the script moves: nothing here times the machine.
#include "devices/CaptureModes.h"
#include "devices/OpenCVCamera.h"

#include <gtest/gtest.h>

#include <linux/videodev2.h>

#include <deque>
#include <optional>
#include <vector>

namespace quodline {
namespace {

constexpr std::uint32_t kYuyv = V4L2_PIX_FMT_YUYV;
constexpr std::uint32_t kMjpeg = V4L2_PIX_FMT_MJPEG;
constexpr std::uint32_t kH264 = V4L2_PIX_FMT_H264;

const std::vector<CaptureMode> kVgaCamera = {
    {kYuyv, 640, 480, 30}, {kYuyv, 640, 480, 15}, {kYuyv, 320, 240, 30}, {kYuyv, 160, 120, 30}};
const std::vector<CaptureMode> k720pCamera = {
    {kYuyv, 640, 480, 30}, {kYuyv, 1280, 720, 10}, {kMjpeg, 640, 480, 30}, {kMjpeg, 1280, 720, 30}};
std::vector<CaptureMode> with(std::vector<CaptureMode> modes, const std::vector<CaptureMode>& more)
{
    modes.insert(modes.end(), more.begin(), more.end());
    return modes;
}
const std::vector<CaptureMode> k1080pCamera = with(k720pCamera, {{kYuyv, 1920, 1080, 5}, {kMjpeg, 1920, 1080, 30}});

struct ModeCase {
    const char* camera;
    std::vector<CaptureMode> offered;
    std::optional<CaptureMode> chosen;
};

TEST(CameraMode, AsksForTheLargestModeAtTwentyFiveFpsOrMoreWhoseWindowFitsASmallScreen)
{
    const ModeCase cases[] = {
        {"VGA only: keeps 640x480, uncompressed", kVgaCamera, CaptureMode{kYuyv, 640, 480, 30}},
        {"720p: MJPEG, as YUYV streams 1280x720 at 10 fps only", k720pCamera, CaptureMode{kMjpeg, 1280, 720, 30}},
        {"1080p: 1280x720, as a 1536x864 window does not fit 1366x768", k1080pCamera, CaptureMode{kMjpeg, 1280, 720, 30}},
        {"listed in another order", {k1080pCamera.rbegin(), k1080pCamera.rend()}, CaptureMode{kMjpeg, 1280, 720, 30}},
        {"only other sizes: the largest that fits",
         {{kYuyv, 320, 240, 30}, {kYuyv, 800, 600, 30}, {kYuyv, 1024, 768, 30}, {kYuyv, 1600, 1200, 30}},
         CaptureMode{kYuyv, 1024, 768, 30}},
        {"the same size uncompressed and compressed: uncompressed",
         {{kMjpeg, 1280, 720, 30}, {kYuyv, 1280, 720, 30}}, CaptureMode{kYuyv, 1280, 720, 30}},
        {"several rates of one size: the one nearest 30",
         {{kMjpeg, 1280, 720, 60}, {kMjpeg, 1280, 720, 30}, {kMjpeg, 1280, 720, 15}}, CaptureMode{kMjpeg, 1280, 720, 30}},
        {"nothing at 25 fps: the fastest that fits",
         {{kYuyv, 1280, 720, 10}, {kYuyv, 640, 480, 20}}, CaptureMode{kYuyv, 640, 480, 20}},
        {"nothing fits the screen: the smallest", {{kMjpeg, 2560, 1440, 30}, {kMjpeg, 1920, 1080, 30}},
         CaptureMode{kMjpeg, 1920, 1080, 30}},
        {"a format the capture cannot convert is never asked for", {{kH264, 1280, 720, 30}, {kYuyv, 640, 480, 30}},
         CaptureMode{kYuyv, 640, 480, 30}},
        {"only such formats: nothing", {{kH264, 1280, 720, 30}}, std::nullopt},
        {"a camera that lists nothing: nothing", {}, std::nullopt},
    };
    for (const ModeCase& c : cases) {
        const std::optional<CaptureMode> chosen = chooseCaptureMode(c.offered);
        EXPECT_EQ(chosen.has_value(), c.chosen.has_value()) << c.camera;
        if (chosen && c.chosen) {
            EXPECT_EQ(*chosen, *c.chosen) << c.camera << ": " << describe(*chosen);
        }
    }
}

TEST(CameraMode, ProbingACameraThatIsNotThereListsNothing)
{
    EXPECT_TRUE(probeCaptureModes("/nonexistent/video0").empty());
    EXPECT_TRUE(probeCaptureModes("/dev/null").empty()); // a device that is not V4L2
}

// A V4L2 capture as OpenCV drives it, scripted: each frame has its capture time and the time it
// is done in the driver's buffer. A grab waits (moves the clock) until the next frame is done.
struct ScriptedFrame {
    double capturedMs;
    double doneMs;
    bool decodes = true;
};

class ScriptedCapture final : public cv::VideoCapture {
public:
    ScriptedCapture(std::deque<ScriptedFrame>& frames, double& nowMs, std::vector<double>& decoded)
        : frames_(frames), now_(nowMs), decoded_(decoded)
    {
    }
    bool isOpened() const override { return true; }
    bool grab() override
    {
        if (frames_.empty())
            return false;
        current_ = frames_.front();
        frames_.pop_front();
        now_ = std::max(now_, current_.doneMs);
        return true;
    }
    bool retrieve(cv::OutputArray image, int) override
    {
        if (!current_.decodes)
            return false;
        decoded_.push_back(current_.capturedMs);
        cv::Mat(4, 4, CV_8UC3, cv::Scalar::all(128)).copyTo(image);
        return true;
    }
    double get(int property) const override { return property == cv::CAP_PROP_POS_MSEC ? current_.capturedMs : 0; }

private:
    std::deque<ScriptedFrame>& frames_;
    double& now_;
    std::vector<double>& decoded_;
    ScriptedFrame current_{0, 0};
};

// A 30 fps camera whose frames take 5 ms from capture to the driver's buffer.
struct ScriptedCamera {
    static constexpr double kPeriod = 1000.0 / 30;
    static constexpr double kTransfer = 5;
    std::deque<ScriptedFrame> frames;
    double nowMs = 1000; // the stream starts
    std::vector<double> decoded; // the capture times of the frames decoded, in order
    OpenCVCamera camera{std::make_unique<ScriptedCapture>(frames, nowMs, decoded), 30, [this] { return nowMs; }};

    // Frames `first` to `last` of the camera's stream, captured one period apart from time 0.
    void stream(int first, int last)
    {
        for (int i = first; i <= last; ++i)
            frames.push_back({1000 + i * kPeriod, 1000 + i * kPeriod + kTransfer});
    }
    double captureTime(int frame) const { return 1000 + frame * kPeriod; }
    // Reads one frame, as the loop does.
    void read()
    {
        cv::Mat frame;
        EXPECT_TRUE(camera.read(frame));
    }
};

TEST(CameraFreshness, AfterABeepTheNewestWaitingFrameIsTakenAndTheOlderOnesAreNotDecoded)
{
    ScriptedCamera scripted;
    scripted.stream(0, 12);
    scripted.read();                                 // frame 0, taken as it arrives
    scripted.read();                                 // frame 1, likewise
    scripted.nowMs = scripted.captureTime(5) + 10;   // a read's beep held the loop: frames 2 to 5 wait
    scripted.decoded.clear();
    scripted.read();
    ASSERT_EQ(scripted.decoded.size(), 1u) << "stale frames were decoded";
    EXPECT_EQ(scripted.decoded[0], scripted.captureTime(5));
    scripted.read(); // the loop keeps up again: the next frame, as it arrives
    EXPECT_EQ(scripted.decoded.back(), scripted.captureTime(6));
}

TEST(CameraFreshness, WhenEveryWaitingFrameIsStaleTheNextOneIsAwaited)
{
    // The driver ran out of buffers during a long hold: the frames it kept are all old, and the
    // frame now arriving is the one to take.
    ScriptedCamera scripted;
    scripted.stream(0, 1);
    scripted.read();
    scripted.frames.push_back({scripted.captureTime(2), scripted.captureTime(2) + 5});
    scripted.frames.push_back({scripted.captureTime(3), scripted.captureTime(3) + 5});
    scripted.frames.push_back({scripted.captureTime(9), scripted.captureTime(9) + 5});
    scripted.nowMs = scripted.captureTime(9) - 10;
    scripted.decoded.clear();
    scripted.read();
    EXPECT_EQ(scripted.decoded, std::vector<double>{scripted.captureTime(9)});
}

TEST(CameraFreshness, ADriverWithoutCaptureTimesHasEachFrameTakenInTurn)
{
    ScriptedCamera scripted;
    for (int i = 0; i < 4; ++i)
        scripted.frames.push_back({0, i * 10.0});
    scripted.nowMs = 500;
    for (int i = 0; i < 4; ++i)
        scripted.read();
    EXPECT_EQ(scripted.decoded.size(), 4u);
}

TEST(CameraFreshness, PassesOverNoMoreFramesThanTheDriverCanHold)
{
    // Capture times far in the past (a driver on another clock that drifted): no endless skipping.
    ScriptedCamera scripted;
    scripted.stream(0, 0);
    scripted.read();
    for (int i = 1; i <= 3 * OpenCVCamera::kBufferCount; ++i)
        scripted.frames.push_back({scripted.captureTime(i), scripted.captureTime(i) + 5});
    scripted.nowMs = 1e6;
    scripted.decoded.clear();
    scripted.read();
    EXPECT_EQ(scripted.decoded, std::vector<double>{scripted.captureTime(OpenCVCamera::kBufferCount + 1)});
}

TEST(CameraFreshness, OnlyUndecodableFramesForTheLimitCountAsAStoppedCamera)
{
    ScriptedCamera scripted;
    const double limitMs = std::chrono::duration<double, std::milli>(OpenCVCamera::kUnusableLimit).count();
    const int framesInLimit = static_cast<int>(limitMs / ScriptedCamera::kPeriod);
    for (int i = 0; i < framesInLimit + 5; ++i)
        scripted.frames.push_back({scripted.captureTime(i), scripted.captureTime(i) + 5, false});
    cv::Mat frame;
    EXPECT_FALSE(scripted.camera.read(frame));
    EXPECT_GE(scripted.nowMs, scripted.captureTime(0) + limitMs) << "gave up before the limit";
    EXPECT_LE(scripted.nowMs, scripted.captureTime(0) + limitMs + 2 * ScriptedCamera::kPeriod) << "kept on past it";
}

TEST(CameraFreshness, ABadFrameIsSkippedForTheOneAfterIt)
{
    ScriptedCamera scripted;
    scripted.frames.push_back({scripted.captureTime(0), scripted.captureTime(0) + 5, false});
    scripted.frames.push_back({scripted.captureTime(1), scripted.captureTime(1) + 5});
    scripted.read();
    EXPECT_EQ(scripted.decoded, std::vector<double>{scripted.captureTime(1)});
}

TEST(CameraFreshness, ACameraThatStopsEndsTheRead)
{
    ScriptedCamera scripted;
    cv::Mat frame;
    EXPECT_FALSE(scripted.camera.read(frame));
}

} // namespace
} // namespace quodline
