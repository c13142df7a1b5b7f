// The camera's two choices: which mode to ask for of those it lists, and which of the frames
// waiting in its buffers a read takes. Both are shown with plain values and a scripted capture
// whose frames carry capture times, on a clock the script moves: nothing here times the machine.
// What a camera lists, and the mode it then streams in, are shown on the webcam stand-in
// (tests/e2e/fakeWebcam.cpp), which ctest preloads into these tests as camera 0.
#include "devices/camera/V4L2CaptureModes.h"
#include "devices/camera/OpenCVCamera.h"
#include "devices/window/HighGuiWindow.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <linux/videodev2.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace quodline {

void PrintTo(const CaptureMode& mode, std::ostream* out) { *out << describe(mode); }

namespace {

constexpr std::uint32_t kYuyv = V4L2_PIX_FMT_YUYV;
constexpr std::uint32_t kMjpeg = V4L2_PIX_FMT_MJPEG;
constexpr std::uint32_t kJpeg = V4L2_PIX_FMT_JPEG;
constexpr std::uint32_t kGrey = V4L2_PIX_FMT_GREY;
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
        {"25 fps is fast enough", {{kYuyv, 1280, 720, 25}, {kYuyv, 640, 480, 30}}, CaptureMode{kYuyv, 1280, 720, 25}},
        {"20 fps is not", {{kYuyv, 1280, 720, 20}, {kYuyv, 640, 480, 30}}, CaptureMode{kYuyv, 640, 480, 30}},
        {"a frame wider than the screen whose window fits", {{kMjpeg, 1600, 900, 30}, {kMjpeg, 1280, 720, 30}},
         CaptureMode{kMjpeg, 1600, 900, 30}},
        {"a 1024x768 window fits exactly", {{kMjpeg, 1280, 960, 30}, {kMjpeg, 1280, 720, 30}},
         CaptureMode{kMjpeg, 1280, 960, 30}},
        {"a 1152x864 window is too tall", {{kMjpeg, 1440, 1080, 30}, {kMjpeg, 1280, 720, 30}},
         CaptureMode{kMjpeg, 1280, 720, 30}},
        {"a slow mode that fits beats a fast one that does not", {{kMjpeg, 1920, 1080, 30}, {kYuyv, 1280, 720, 10}},
         CaptureMode{kYuyv, 1280, 720, 10}},
        {"JPEG, as some cameras name MJPEG, is compressed too", {{kJpeg, 1280, 720, 30}, {kYuyv, 1280, 720, 30}},
         CaptureMode{kYuyv, 1280, 720, 30}},
        {"a grey camera is asked for its best mode", {{kGrey, 640, 360, 30}, {kGrey, 1280, 720, 30}},
         CaptureMode{kGrey, 1280, 720, 30}},
    };
    for (const ModeCase& c : cases) {
        const std::optional<CaptureMode> chosen = chooseCaptureMode(c.offered);
        EXPECT_EQ(chosen.has_value(), c.chosen.has_value()) << c.camera;
        if (chosen && c.chosen) {
            EXPECT_EQ(*chosen, *c.chosen) << c.camera << ": " << describe(*chosen);
        }
    }
}

// The screen the window appears on decides which modes fit: a 1080p webcam's modes on the screens
// people have, and where the screen is not known.
TEST(CameraMode, TheWindowMustFitTheScreenItAppearsOn)
{
    const struct {
        const char* screen;
        std::optional<ScreenSize> size;
        CaptureMode chosen;
    } cases[] = {
        {"1366x768: a 1536x864 window does not fit", ScreenSize{1366, 768}, {kMjpeg, 1280, 720, 30}},
        {"1920x1080: 1536x864 fits", ScreenSize{1920, 1080}, {kMjpeg, 1920, 1080, 30}},
        {"2560x1440", ScreenSize{2560, 1440}, {kMjpeg, 1920, 1080, 30}},
        {"1280x800: a 1024x576 window fits", ScreenSize{1280, 800}, {kMjpeg, 1280, 720, 30}},
        {"1280x1024: 1536 is too wide", ScreenSize{1280, 1024}, {kMjpeg, 1280, 720, 30}},
        {"800x600: only 640x480 fits", ScreenSize{800, 600}, {kYuyv, 640, 480, 30}},
        {"unknown: as on 1366x768", std::nullopt, {kMjpeg, 1280, 720, 30}},
    };
    for (const auto& c : cases) {
        const std::optional<CaptureMode> chosen = chooseCaptureMode(k1080pCamera, c.size);
        ASSERT_TRUE(chosen.has_value()) << c.screen;
        EXPECT_EQ(*chosen, c.chosen) << c.screen << ": " << describe(*chosen);
        const std::optional<CaptureMode> listedBackwards = chooseCaptureMode({k1080pCamera.rbegin(), k1080pCamera.rend()}, c.size);
        EXPECT_EQ(listedBackwards, c.chosen) << c.screen << ", listed in another order";
    }
}

// Of an X screen's monitors, the window's is the one with the pointer, else the primary one.
TEST(WindowScreen, TheMonitorWithThePointerElseThePrimary)
{
    const MonitorArea laptop{0, 0, 1366, 768, false};
    const MonitorArea desk{1366, 0, 2560, 1440, true};
    const struct {
        const char* where;
        std::vector<MonitorArea> monitors;
        std::optional<ScreenPoint> pointer;
        std::optional<ScreenSize> screen;
    } cases[] = {
        {"pointer on the laptop's panel", {laptop, desk}, ScreenPoint{100, 700}, ScreenSize{1366, 768}},
        {"pointer on the desk monitor", {laptop, desk}, ScreenPoint{1366, 0}, ScreenSize{2560, 1440}},
        {"pointer below the laptop's panel, on no monitor: the primary", {laptop, desk}, ScreenPoint{100, 800},
         ScreenSize{2560, 1440}},
        {"pointer on another screen: the primary", {laptop, desk}, std::nullopt, ScreenSize{2560, 1440}},
        {"no primary: the first", {desk, laptop}, std::nullopt, ScreenSize{2560, 1440}},
        {"no monitors: not known", {}, ScreenPoint{0, 0}, std::nullopt},
    };
    for (const auto& c : cases) {
        const std::optional<ScreenSize> screen = windowMonitor(c.monitors, c.pointer);
        ASSERT_EQ(screen.has_value(), c.screen.has_value()) << c.where;
        if (screen) {
            EXPECT_TRUE(screen->width == c.screen->width && screen->height == c.screen->height)
                << c.where << ": " << screen->width << "x" << screen->height;
        }
    }
}

// A compositor that takes the connection and never answers, as a stopped one does: the screen is
// not known, and the start goes on with the small screen's modes rather than wait.
TEST(WindowScreen, ACompositorThatDoesNotAnswerLeavesTheScreenUnknown)
{
    std::string folder = (std::filesystem::temp_directory_path() / "quodline-screen-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(folder.data()), nullptr);
    const std::string socketPath = folder + "/wayland-silent";
    const int listening = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_NE(listening, -1);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    ASSERT_EQ(bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listening, 8), 0);

    const struct {
        const char* name;
        const char* value;
    } settings[] = {{"XDG_RUNTIME_DIR", folder.c_str()}, {"WAYLAND_DISPLAY", "wayland-silent"}, {"QT_QPA_PLATFORM", "wayland"}};
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    for (const auto& setting : settings) {
        const char* before = std::getenv(setting.name);
        saved.emplace_back(setting.name, before ? std::optional<std::string>(before) : std::nullopt);
        setenv(setting.name, setting.value, 1);
    }
    const std::optional<ScreenSize> screen = HighGuiWindow::screenSize();
    for (const auto& [name, value] : saved) {
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
    close(listening);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    EXPECT_FALSE(screen.has_value()) << screen->width << "x" << screen->height;
}

TEST(CameraMode, ProbingACameraThatIsNotThereListsNothing)
{
    EXPECT_TRUE(probeCaptureModes("/nonexistent/video0").empty());
    EXPECT_TRUE(probeCaptureModes("/dev/null").empty()); // a device that is not V4L2
}

// Camera 0 as the webcam stand-in presents it, with one of its named mode sets, playing a grey
// recording long enough for any test here.
class StandInWebcam {
public:
    explicit StandInWebcam(const std::string& modeSet)
    {
        std::string folder = (std::filesystem::temp_directory_path() / "quodline-camera-test-XXXXXX").string();
        if (!mkdtemp(folder.data()))
            throw std::system_error(errno, std::generic_category(), "mkdtemp");
        folder_ = folder;
        const auto frame = [this](int index) {
            char name[32];
            std::snprintf(name, sizeof name, "frame%04d.png", index);
            return folder_ / name;
        };
        cv::imwrite(frame(0).string(), cv::Mat(480, 640, CV_8UC3, cv::Scalar::all(200)));
        for (int i = 1; i < 900; ++i) // 15 s at 60 fps: the recording never runs out during a test
            std::filesystem::create_hard_link(frame(0), frame(i));
        setenv("QUODLINE_FAKE_CAMERA", (folder_ / "frame%04d.png").c_str(), 1);
        setenv("QUODLINE_FAKE_CAMERA_MODES", modeSet.c_str(), 1);
        setenv("QUODLINE_FAKE_CAMERA_LOG", (folder_ / "camera.log").c_str(), 1);
    }
    ~StandInWebcam()
    {
        for (const char* name : {"QUODLINE_FAKE_CAMERA", "QUODLINE_FAKE_CAMERA_MODES", "QUODLINE_FAKE_CAMERA_LOG"})
            unsetenv(name);
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    StandInWebcam(const StandInWebcam&) = delete;
    StandInWebcam& operator=(const StandInWebcam&) = delete;

    // Whether the stand-in is loaded: ctest preloads it, a run of this binary by hand may not.
    static bool preloaded()
    {
        std::ifstream maps("/proc/self/maps");
        for (std::string line; std::getline(maps, line);)
            if (line.find("libquodline_fake_webcam") != std::string::npos)
                return true;
        return false;
    }

    // "MJPG 1280x720 30", the format, size and rate of the last stream the camera started.
    std::string streamedMode() const
    {
        std::ifstream log(folder_ / "camera.log");
        std::string mode;
        for (std::string line; std::getline(log, line);) {
            std::istringstream words(line);
            std::string event, fourcc, size, fps;
            if (words >> event >> fourcc >> size >> fps && event == "mode")
                mode = fourcc + " " + size + " " + fps;
        }
        return mode;
    }

private:
    std::filesystem::path folder_;
};

// Each size of `sizes` at each rate of `rates`, in that order.
std::vector<CaptureMode> eachAt(std::uint32_t fourcc, const std::vector<std::pair<int, int>>& sizes,
                                const std::vector<double>& rates)
{
    std::vector<CaptureMode> modes;
    for (const auto& [width, height] : sizes)
        for (const double fps : rates)
            modes.push_back({fourcc, width, height, fps});
    return modes;
}

struct ProbeCase {
    const char* modeSet;
    const char* camera;
    std::vector<CaptureMode> listed;
    CaptureMode chosen;
};

TEST(CameraMode, ProbingListsEachFormatSizeAndRateTheCameraNamesAndTheBestOfThemIsChosen)
{
    if (!StandInWebcam::preloaded())
        GTEST_SKIP() << "the webcam stand-in is not preloaded (ctest preloads it)";
    const ProbeCase cases[] = {
        {"720p60", "two rates of one size",
         {{kYuyv, 640, 480, 30}, {kYuyv, 1280, 720, 10}, {kMjpeg, 640, 480, 30}, {kMjpeg, 1280, 720, 60},
          {kMjpeg, 1280, 720, 24}},
         {kMjpeg, 1280, 720, 60}},
        {"jpeg", "JPEG, as older webcams name their frames", eachAt(kJpeg, {{320, 240}, {640, 480}}, {30}),
         {kJpeg, 640, 480, 30}},
        {"grey", "a monochrome camera", eachAt(kGrey, {{640, 360}, {1280, 720}}, {30}), {kGrey, 1280, 720, 30}},
        {"no-rates", "sizes for which it names no rate", eachAt(kYuyv, {{640, 480}, {1280, 720}}, {0}),
         {kYuyv, 1280, 720, 0}},
        {"stepwise", "ranges of sizes and rates: their ends, the common sizes on their steps, and 30 fps",
         eachAt(kYuyv, {{32, 32}, {1600, 1200}, {640, 480}, {800, 600}, {1024, 768}, {1280, 720}, {1600, 900}}, {90, 1, 30}),
         {kYuyv, 1600, 900, 30}},
    };
    for (const ProbeCase& c : cases) {
        const StandInWebcam webcam(c.modeSet);
        const std::vector<CaptureMode> listed = probeCaptureModes("/dev/video0");
        EXPECT_EQ(listed, c.listed) << c.camera;
        const std::optional<CaptureMode> chosen = chooseCaptureMode(listed);
        ASSERT_TRUE(chosen.has_value()) << c.camera;
        EXPECT_EQ(*chosen, c.chosen) << c.camera << ": " << describe(*chosen);
    }
}

TEST(CameraMode, TheCameraStreamsInTheModeChosenAtTheRateChosen)
{
    if (!StandInWebcam::preloaded())
        GTEST_SKIP() << "the webcam stand-in is not preloaded (ctest preloads it)";
    const struct {
        const char* modeSet;
        std::optional<ScreenSize> screen;
        const char* streamed;
        cv::Size frame;
    } cases[] = {
        {"720p60", std::nullopt, "MJPG 1280x720 60", {1280, 720}}, // the capture's own request, 30 fps, gets 24
        {"jpeg", std::nullopt, "JPEG 640x480 30", {640, 480}},
        {"grey", std::nullopt, "GREY 1280x720 30", {1280, 720}},
        {"no-rates", std::nullopt, "YUYV 1280x720 30", {1280, 720}},
        {"1080p", std::nullopt, "MJPG 1280x720 30", {1280, 720}},
        {"1080p", ScreenSize{1920, 1080}, "MJPG 1920x1080 30", {1920, 1080}},
    };
    for (const auto& c : cases) {
        const StandInWebcam webcam(c.modeSet);
        {
            OpenCVCamera camera(0, c.screen);
            cv::Mat frame;
            ASSERT_TRUE(camera.read(frame)) << c.modeSet;
            EXPECT_EQ(frame.size(), c.frame) << c.modeSet;
        }
        EXPECT_EQ(webcam.streamedMode(), c.streamed) << c.modeSet;
    }
}

// A V4L2 capture as OpenCV drives it, scripted: each frame has its capture time and the time it
// is done in the driver's buffer. A grab waits (moves the clock) until the next frame is done.
struct ScriptedFrame {
    double capturedMs;
    double doneMs;
    bool decodes = true;
    bool empty = false;  // retrieved, but as an empty image
    bool throws = false; // the imaging library throws on it (an MJPEG frame that does not decode)
};

class ScriptedCapture final : public cv::VideoCapture {
public:
    // saidFps: the rate the capture says the camera streams at (0: it does not say).
    ScriptedCapture(std::deque<ScriptedFrame>& frames, double& nowMs, std::vector<double>& decoded, double saidFps = 0)
        : frames_(frames), now_(nowMs), decoded_(decoded), saidFps_(saidFps)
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
        if (current_.throws)
            CV_Error(cv::Error::StsError, "a corrupt frame");
        if (current_.empty) {
            image.release();
            return true;
        }
        decoded_.push_back(current_.capturedMs);
        cv::Mat(4, 4, CV_8UC3, cv::Scalar::all(128)).copyTo(image);
        return true;
    }
    double get(int property) const override
    {
        if (property == cv::CAP_PROP_FPS)
            return saidFps_;
        return property == cv::CAP_PROP_POS_MSEC ? current_.capturedMs : 0;
    }

private:
    std::deque<ScriptedFrame>& frames_;
    double& now_;
    std::vector<double>& decoded_;
    double saidFps_;
    ScriptedFrame current_{0, 0};
};

// A 30 fps camera whose frames take 5 ms from capture to the driver's buffer, its rate given to
// the camera; or one that streams at streamFps, says saidFps (0: nothing) and is given givenFps
// (0: the camera takes the rate the capture says).
struct ScriptedCamera {
    static constexpr double kPeriod = 1000.0 / 30;
    static constexpr double kTransfer = 5;
    explicit ScriptedCamera(double streamFps = 30, double saidFps = 0, double givenFps = 30)
        : period(1000.0 / streamFps),
          camera(std::make_unique<ScriptedCapture>(frames, nowMs, decoded, saidFps), givenFps, [this] { return nowMs; })
    {
    }
    std::deque<ScriptedFrame> frames;
    double nowMs = 1000; // the stream starts
    std::vector<double> decoded; // the capture times of the frames decoded, in order
    double period;
    OpenCVCamera camera;

    // Frames `first` to `last` of the camera's stream, captured one period apart from time 0.
    void stream(int first, int last)
    {
        for (int i = first; i <= last; ++i)
            frames.push_back({captureTime(i), captureTime(i) + kTransfer});
    }
    double captureTime(int frame) const { return 1000 + frame * period; }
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

TEST(CameraFreshness, AFrameIsPassedOverOnceItWaitedAFramePeriodBeyondTheQuickestDelay)
{
    constexpr double kPeriod = ScriptedCamera::kPeriod;
    struct Take {
        double capturedMs;
        double nowMs;
        bool passedOver;
    };
    const struct {
        const char* frames;
        std::vector<Take> takes;
    } cases[] = {
        {"each taken as it arrives", {{1000, 1005, false}, {1000 + kPeriod, 1005 + kPeriod, false}}},
        {"late by most of a period (jitter): taken", {{1000, 1005, false}, {1000 + kPeriod, 1005 + 1.8 * kPeriod, false}}},
        {"late by more than a period: passed over", {{1000, 1005, false}, {1000 + kPeriod, 1005 + 2.2 * kPeriod, true}}},
        {"the quickest delay is the least seen, not the first",
         {{1000, 1030, false}, {1000 + kPeriod, 1005 + kPeriod, false}, {1000 + 2 * kPeriod, 1005 + 3.5 * kPeriod, true}}},
        {"a driver without capture times (0): taken, however long the loop took",
         {{0, 1000, false}, {0, 1100, false}, {0, 5000, false}}},
    };
    for (const auto& c : cases) {
        FrameFreshness freshness(kPeriod);
        for (const Take& take : c.takes)
            EXPECT_EQ(freshness.passOver(take.capturedMs, take.nowMs), take.passedOver)
                << c.frames << ": the frame captured at " << take.capturedMs << " ms, taken at " << take.nowMs << " ms";
    }
}

TEST(CameraFreshness, TheCamerasOwnRateSetsHowLongAFrameMayWait)
{
    // Frame 0 is taken as it arrives; frame 1 is taken `lateMs` after it arrived. Passed over, the
    // read takes frame 2 instead, waiting for it if need be.
    const struct {
        const char* camera;
        double streamFps;
        double saidFps;
        double lateMs;
        int taken;
    } cases[] = {
        {"15 fps, late by less than its period: the newest it has", 15, 15, 50, 1},
        {"15 fps, late by more than its period: a newer one waits", 15, 15, 80, 2},
        {"30 fps, late by more than its period", 30, 30, 40, 2},
        {"a camera that does not say: 30 fps", 30, 0, 40, 2},
        {"a camera that does not say, late by less than 30 fps's period", 30, 0, 25, 1},
    };
    for (const auto& c : cases) {
        ScriptedCamera scripted(c.streamFps, c.saidFps, 0);
        scripted.stream(0, 3);
        scripted.read();
        scripted.nowMs = scripted.captureTime(1) + ScriptedCamera::kTransfer + c.lateMs;
        scripted.read();
        EXPECT_EQ(scripted.decoded.back(), scripted.captureTime(c.taken)) << c.camera;
    }
}

TEST(CameraFreshness, AnEmptyOrUndecodableFrameIsSkippedAndOnlySuchFramesForTheLimitStopTheCamera)
{
    const double limitMs = std::chrono::duration<double, std::milli>(OpenCVCamera::kUnusableLimit).count();
    const struct {
        const char* frame;
        ScriptedFrame bad;
    } cases[] = {
        {"retrieved empty", {0, 0, true, true, false}},
        {"its decoding throws", {0, 0, true, false, true}},
        {"it does not retrieve", {0, 0, false, false, false}},
    };
    for (const auto& c : cases) {
        ScriptedCamera skipping;
        ScriptedFrame bad = c.bad;
        bad.capturedMs = skipping.captureTime(0);
        bad.doneMs = bad.capturedMs + ScriptedCamera::kTransfer;
        skipping.frames.push_back(bad);
        skipping.stream(1, 1);
        cv::Mat frame;
        EXPECT_TRUE(skipping.camera.read(frame)) << c.frame;
        EXPECT_FALSE(frame.empty()) << c.frame;
        EXPECT_EQ(skipping.decoded, std::vector<double>{skipping.captureTime(1)}) << c.frame;

        ScriptedCamera stopping;
        for (int i = 0; i < static_cast<int>(limitMs / ScriptedCamera::kPeriod) + 5; ++i) {
            bad.capturedMs = stopping.captureTime(i);
            bad.doneMs = bad.capturedMs + ScriptedCamera::kTransfer;
            stopping.frames.push_back(bad);
        }
        EXPECT_FALSE(stopping.camera.read(frame)) << c.frame;
        EXPECT_GE(stopping.nowMs, stopping.captureTime(0) + limitMs) << c.frame << ": gave up before the limit";
    }
}

TEST(CameraFreshness, ACameraThatStopsEndsTheRead)
{
    ScriptedCamera scripted;
    cv::Mat frame;
    EXPECT_FALSE(scripted.camera.read(frame));
}

// OpenCV's V4L2 capture streaming MJPEG, as it behaves: converting, it decodes each frame into the
// picture it returned last, which stays as it was when a frame does not decode; with its conversion
// off, it hands over each frame's bytes. Its frames carry no capture times.
class ScriptedMjpegCapture final : public cv::VideoCapture {
public:
    explicit ScriptedMjpegCapture(std::deque<std::vector<unsigned char>>& frames) : frames_(frames) {}
    bool isOpened() const override { return true; }
    bool set(int property, double value) override
    {
        if (property != cv::CAP_PROP_CONVERT_RGB)
            return false;
        converts_ = value != 0;
        return true;
    }
    double get(int property) const override
    {
        if (property == cv::CAP_PROP_FOURCC)
            return kMjpeg;
        return property == cv::CAP_PROP_CONVERT_RGB && converts_ ? 1 : 0;
    }
    bool grab() override
    {
        if (frames_.empty())
            return false;
        current_ = frames_.front();
        frames_.pop_front();
        return true;
    }
    bool retrieve(cv::OutputArray image, int) override
    {
        const cv::Mat bytes(1, static_cast<int>(current_.size()), CV_8UC1, current_.data());
        if (!converts_) {
            bytes.copyTo(image);
            return true;
        }
        cv::imdecode(bytes, cv::IMREAD_COLOR, &picture_);
        picture_.copyTo(image);
        return true;
    }

private:
    std::deque<std::vector<unsigned char>>& frames_;
    std::vector<unsigned char> current_;
    bool converts_ = true;
    cv::Mat picture_;
};

TEST(CameraFrames, AnMjpegFrameThatDoesNotDecodeIsSkippedNotReadAsTheFrameBefore)
{
    const auto jpeg = [](int level) {
        std::vector<unsigned char> bytes;
        cv::imencode(".jpg", cv::Mat(48, 64, CV_8UC3, cv::Scalar::all(level)), bytes);
        return bytes;
    };
    std::vector<unsigned char> headless = jpeg(120); // lost its first half, the header with it
    headless.erase(headless.begin(), headless.begin() + static_cast<std::ptrdiff_t>(headless.size() / 2));
    std::deque<std::vector<unsigned char>> frames{jpeg(40), headless, jpeg(200)};
    double nowMs = 1000;
    OpenCVCamera camera(std::make_unique<ScriptedMjpegCapture>(frames), 30, [&nowMs] { return nowMs; });
    cv::Mat frame;
    ASSERT_TRUE(camera.read(frame));
    EXPECT_NEAR(cv::mean(frame)[0], 40, 2);
    ASSERT_TRUE(camera.read(frame));
    EXPECT_NEAR(cv::mean(frame)[0], 200, 2) << "the frame that did not decode was read as the one before it";
    EXPECT_TRUE(frames.empty());
}

TEST(CameraFrames, AnMjpegFrameIsReadInColourAsEveryOtherFormatIs)
{
    // Decoded in colour, as a YUYV frame is converted, so that the program's own grey weights make
    // the same levels of it in the preview and for the decoder whatever the camera's format; the
    // JPEG decoder's grey would be a few levels off. Red and blue across, green down: every weight counts.
    cv::Mat colour(48, 64, CV_8UC3);
    for (int y = 0; y < colour.rows; ++y)
        for (int x = 0; x < colour.cols; ++x)
            colour.at<cv::Vec3b>(y, x) = {static_cast<unsigned char>(255 - x * 4), static_cast<unsigned char>(y * 5),
                                          static_cast<unsigned char>(x * 4)};
    std::vector<unsigned char> jpeg;
    cv::imencode(".jpg", colour, jpeg, {cv::IMWRITE_JPEG_QUALITY, 95});
    std::deque<std::vector<unsigned char>> frames{jpeg};
    double nowMs = 1000;
    OpenCVCamera camera(std::make_unique<ScriptedMjpegCapture>(frames), 30, [&nowMs] { return nowMs; });
    cv::Mat frame;
    ASSERT_TRUE(camera.read(frame));
    ASSERT_EQ(frame.type(), CV_8UC3) << "the frame was not decoded in colour";
    const cv::Mat expected = cv::imdecode(jpeg, cv::IMREAD_COLOR);
    ASSERT_EQ(frame.size(), expected.size());
    EXPECT_EQ(cv::norm(frame, expected, cv::NORM_INF), 0);
}

} // namespace
} // namespace quodline
