// The screen the camera's mode is chosen for (HighGuiWindow::screenSize), asked of real window
// systems of each kind: an X server (Xvfb) whose RandR lists no monitors, and Wayland compositors
// with the outputs of a table (turned a quarter, at a scale, several of them), each a compositor of
// this test's own made with libwayland-server on a thread of the test, which sends an output's
// description as a compositor does; a display that takes the connection and never answers; and a
// socket handed down in WAYLAND_SOCKET, which only Qt may use. Each screen is then the one a 1080p
// webcam's mode is chosen for. And the window system the window goes to when the program is handed
// its Wayland connection.
#include "devices/camera/V4L2CaptureModes.h"
#include "devices/window/HighGuiWindow.h"

#include <gtest/gtest.h>

#include <wayland-server.h>

#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quodline {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The environment of one case: a private runtime folder, and no display but the one the case sets.
class ScreenEnvironment {
public:
    ScreenEnvironment()
    {
        char pattern[] = "/tmp/quodline-screen-XXXXXX";
        runtime_ = mkdtemp(pattern) ? pattern : "";
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "WAYLAND_SOCKET", "QT_QPA_PLATFORM", "XDG_RUNTIME_DIR"}) {
            const char* value = std::getenv(name);
            saved_.push_back({name, value ? std::optional<std::string>(value) : std::nullopt});
            unsetenv(name);
        }
        setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    }
    ~ScreenEnvironment()
    {
        for (const auto& [name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        std::error_code ignored;
        std::filesystem::remove_all(runtime_, ignored);
    }
    ScreenEnvironment(const ScreenEnvironment&) = delete;
    ScreenEnvironment& operator=(const ScreenEnvironment&) = delete;
    const std::string& runtime() const { return runtime_; }

private:
    std::string runtime_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// One output as a compositor describes it: its current mode in its own pixels, its transform
// (WL_OUTPUT_TRANSFORM_*) and its scale.
struct Output {
    int width;
    int height;
    int transform = WL_OUTPUT_TRANSFORM_NORMAL;
    int scale = 1;
};

// A compositor with `outputs` and nothing else, serving its clients on a thread of its own from its
// socket WAYLAND_DISPLAY names, until it is destroyed.
class Compositor {
public:
    explicit Compositor(std::vector<Output> outputs) : outputs_(std::move(outputs)), display_(wl_display_create())
    {
        if (!display_)
            return;
        for (Output& output : outputs_)
            wl_global_create(display_, &wl_output_interface, 2, &output, bindOutput);
        const char* socket = wl_display_add_socket_auto(display_);
        if (!socket)
            return;
        setenv("WAYLAND_DISPLAY", socket, 1);
        serving_ = std::thread([this] {
            wl_event_loop* loop = wl_display_get_event_loop(display_);
            while (!stop_) {
                wl_event_loop_dispatch(loop, 20);
                wl_display_flush_clients(display_);
            }
        });
    }
    ~Compositor()
    {
        stop_ = true;
        if (serving_.joinable())
            serving_.join();
        if (display_) {
            wl_display_destroy_clients(display_);
            wl_display_destroy(display_);
        }
    }
    Compositor(const Compositor&) = delete;
    Compositor& operator=(const Compositor&) = delete;
    bool serving() const { return serving_.joinable(); }

private:
    // What a compositor sends a client that binds an output of version 2.
    static void bindOutput(wl_client* client, void* data, std::uint32_t version, std::uint32_t id)
    {
        const Output& output = *static_cast<const Output*>(data);
        wl_resource* resource = wl_resource_create(client, &wl_output_interface, static_cast<int>(version), id);
        if (!resource) {
            wl_client_post_no_memory(client);
            return;
        }
        wl_resource_set_implementation(resource, &kOutputRequests, nullptr, nullptr);
        wl_output_send_geometry(resource, 0, 0, 300, 200, WL_OUTPUT_SUBPIXEL_UNKNOWN, "Quodline", "test output",
                                output.transform);
        // A mode that is not the current one comes first, as a monitor lists its modes.
        wl_output_send_mode(resource, 0, 640, 480, 60000);
        wl_output_send_mode(resource, WL_OUTPUT_MODE_CURRENT | WL_OUTPUT_MODE_PREFERRED, output.width, output.height, 60000);
        if (version >= WL_OUTPUT_SCALE_SINCE_VERSION)
            wl_output_send_scale(resource, output.scale);
        if (version >= WL_OUTPUT_DONE_SINCE_VERSION)
            wl_output_send_done(resource);
    }
    static void release(wl_client*, wl_resource* resource) { wl_resource_destroy(resource); }
    static constexpr struct wl_output_interface kOutputRequests = {release};

    std::vector<Output> outputs_;
    wl_display* display_;
    std::thread serving_;
    std::atomic<bool> stop_{false};
};

// The modes of a 1080p webcam (MJPEG up to 1920x1080 at 30 fps, YUYV fast only at 640x480).
const std::vector<CaptureMode> k1080pWebcam = {
    {V4L2_PIX_FMT_YUYV, 640, 480, 30},    {V4L2_PIX_FMT_YUYV, 1280, 720, 10},  {V4L2_PIX_FMT_YUYV, 1920, 1080, 5},
    {V4L2_PIX_FMT_MJPEG, 640, 480, 30},   {V4L2_PIX_FMT_MJPEG, 1280, 720, 30}, {V4L2_PIX_FMT_MJPEG, 1920, 1080, 30},
};

std::string sizeOf(const std::optional<ScreenSize>& screen)
{
    return screen ? std::to_string(screen->width) + "x" + std::to_string(screen->height) : "unknown";
}

TEST(ScreenSize, AWaylandOutputIsTakenInItsLogicalSizeTheSmallestOfSeveral)
{
    struct Case {
        const char* what;
        std::vector<Output> outputs;
        std::string screen;
        int modeWidth; // of the 1080p webcam's mode for that screen
    };
    const Case cases[] = {
        {"one output", {{1920, 1080}}, "1920x1080", 1920},
        {"turned a quarter: its sides swap", {{1920, 1080, WL_OUTPUT_TRANSFORM_90}}, "1080x1920", 1280},
        {"turned three quarters and flipped", {{1920, 1080, WL_OUTPUT_TRANSFORM_FLIPPED_270}}, "1080x1920", 1280},
        {"upside down: as it is", {{1920, 1080, WL_OUTPUT_TRANSFORM_180}}, "1920x1080", 1920},
        {"at scale 2", {{3840, 2160, WL_OUTPUT_TRANSFORM_NORMAL, 2}}, "1920x1080", 1920},
        {"at scale 2, turned", {{3840, 2160, WL_OUTPUT_TRANSFORM_270, 2}}, "1080x1920", 1280},
        {"several: the smallest, wherever it is listed", {{2560, 1440}, {1280, 1024}, {1920, 1080}}, "1280x1024", 1280},
        {"several: the smallest in logical size", {{3840, 2160, WL_OUTPUT_TRANSFORM_NORMAL, 2}, {2560, 1440}}, "1920x1080",
         1920},
    };
    for (const Case& c : cases) {
        const ScreenEnvironment environment;
        setenv("QT_QPA_PLATFORM", "wayland", 1);
        const Compositor compositor(c.outputs);
        ASSERT_TRUE(compositor.serving()) << c.what;
        const std::optional<ScreenSize> screen = HighGuiWindow::screenSize();
        EXPECT_EQ(sizeOf(screen), c.screen) << c.what;
        const std::optional<CaptureMode> mode = chooseCaptureMode(k1080pWebcam, screen);
        ASSERT_TRUE(mode) << c.what;
        EXPECT_EQ(mode->width, c.modeWidth) << c.what << ": " << describe(*mode);
    }
}

// What the three questions of a start (the platform, the screen, whether a window can appear)
// answered, asked over one hold as the program asks them, and how long they took together.
struct StartAnswers {
    std::string platform; // desktopPlatform's, "" for none
    std::string screen;
    bool reachable;
    milliseconds taken;
};
StartAnswers askAsAStartDoes()
{
    const DisplayHold hold;
    const auto start = Clock::now();
    const char* platform = HighGuiWindow::desktopPlatform();
    StartAnswers answers{platform ? platform : "", "", false, {}};
    if (platform)
        setenv("QT_QPA_PLATFORM", platform, 1);
    answers.screen = sizeOf(HighGuiWindow::screenSize());
    answers.reachable = HighGuiWindow::displayReachable();
    answers.taken = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    return answers;
}

// A generous bound on the questions to a display that never answers: it breaks a wait without
// end, and a busy machine keeps it.
constexpr milliseconds kHangBound = HighGuiWindow::kDisplayAnswerLimit + std::chrono::seconds(10);

TEST(ScreenSize, AWaylandSocketThatNeverAnswersIsNoDisplay)
{
    // A Wayland socket that takes the connection and never reads from it (a compositor that has
    // hung): no platform is chosen for it, the screen is unknown, no window can appear, and the
    // questions cost the start the answer limit, once. The same with Wayland named.
    for (const char* named : {"", "wayland"}) {
        const ScreenEnvironment environment;
        if (*named)
            setenv("QT_QPA_PLATFORM", named, 1);
        const int listening = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listening, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = environment.runtime() + "/wayland-silent";
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(listen(listening, 4), 0);
        setenv("WAYLAND_DISPLAY", "wayland-silent", 1);
        const StartAnswers answers = askAsAStartDoes();
        close(listening);
        EXPECT_EQ(answers.platform, "") << named;
        EXPECT_EQ(answers.screen, "unknown") << named;
        EXPECT_FALSE(answers.reachable) << named;
        EXPECT_GE(answers.taken, HighGuiWindow::kDisplayAnswerLimit) << named << ": given up before the limit";
        EXPECT_LT(answers.taken, kHangBound) << named << ": the questions took " << answers.taken.count() << " ms";
    }
    // The mode is then the one for a small laptop's screen.
    EXPECT_EQ(chooseCaptureMode(k1080pWebcam, std::nullopt), (CaptureMode{V4L2_PIX_FMT_MJPEG, 1280, 720, 30}));
}

TEST(ScreenSize, ASocketHandedDownInWaylandSocketIsLeftToQt)
{
    // A compositor that starts the program may hand it a connected socket in WAYLAND_SOCKET, which
    // serves one connection: the probe must neither talk over it nor close it, and leaves the
    // setting for Qt, though a compositor answers on WAYLAND_DISPLAY too.
    const ScreenEnvironment environment;
    setenv("QT_QPA_PLATFORM", "wayland", 1);
    const Compositor compositor({{1920, 1080}});
    ASSERT_TRUE(compositor.serving());
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    setenv("WAYLAND_SOCKET", std::to_string(ends[1]).c_str(), 1);
    const std::optional<ScreenSize> screen = HighGuiWindow::screenSize();
    EXPECT_EQ(sizeOf(screen), "unknown");
    EXPECT_NE(fcntl(ends[1], F_GETFD), -1) << "the handed-down socket was closed";
    const char* left = std::getenv("WAYLAND_SOCKET");
    EXPECT_EQ(left ? std::string(left) : "", std::to_string(ends[1])) << "WAYLAND_SOCKET was taken away";
    pollfd sent{ends[0], POLLIN, 0};
    EXPECT_EQ(poll(&sent, 1, 100), 0) << "the probe talked over the handed-down socket";
    close(ends[0]);
    close(ends[1]);
}

// An X server of its own (Xvfb) with one screen of `size`, its extensions as `arguments` say.
// Started with -noreset unless `resets`.
class XServer {
public:
    XServer(const std::string& size, const std::vector<std::string>& arguments, bool resets = false)
    {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            if (dup2(ends[1], 3) < 0)
                _exit(126);
            // -noreset: without it the server resets as its last client goes, as a desktop's, never
            // without clients, does not.
            std::vector<std::string> words = {"Xvfb", "-displayfd", "3", "-screen", "0", size + "x24", "-nolisten", "tcp"};
            if (!resets)
                words.push_back("-noreset");
            words.insert(words.end(), arguments.begin(), arguments.end());
            std::vector<char*> argv;
            for (std::string& word : words)
                argv.push_back(word.data());
            argv.push_back(nullptr);
            const int devNull = open("/dev/null", O_WRONLY);
            if (devNull >= 0)
                dup2(devNull, STDERR_FILENO);
            execvp("Xvfb", argv.data());
            _exit(127);
        }
        close(ends[1]);
        // Xvfb writes its display's number once it takes connections.
        std::string number;
        pollfd ready{ends[0], POLLIN, 0};
        for (char digit = 0; poll(&ready, 1, 30000) == 1 && read(ends[0], &digit, 1) == 1 && digit != '\n';)
            number += digit;
        close(ends[0]);
        if (!number.empty())
            display_ = ":" + number;
    }
    ~XServer()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            kill(pid_, SIGCONT); // a stopped server takes its SIGTERM once it runs again
            waitpid(pid_, nullptr, 0);
        }
    }
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;
    const std::string& display() const { return display_; }
    // Stops the server (SIGSTOP): it still takes connections, and answers none of them.
    bool stop() const { return pid_ > 0 && kill(pid_, SIGSTOP) == 0; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

TEST(DesktopPlatform, AClientHandedItsWaylandConnectionHasItsWindowOnWayland)
{
    // Started by a compositor that hands it its connection in WAYLAND_SOCKET, with no X server and
    // no compositor's socket in the runtime folder (wayland-0 or another): the window goes to
    // Wayland over that connection, unread and left open for Qt.
    const ScreenEnvironment environment;
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    setenv("WAYLAND_SOCKET", std::to_string(ends[1]).c_str(), 1);
    const char* platform = HighGuiWindow::desktopPlatform();
    EXPECT_EQ(platform ? std::string(platform) : "none", "wayland");
    setenv("QT_QPA_PLATFORM", "wayland", 1);
    EXPECT_TRUE(HighGuiWindow::displayReachable()) << "no window over the handed-down connection";
    EXPECT_NE(fcntl(ends[1], F_GETFD), -1) << "the handed-down socket was closed";
    pollfd sent{ends[0], POLLIN, 0};
    EXPECT_EQ(poll(&sent, 1, 100), 0) << "the handed-down socket was talked over";
    close(ends[0]);
    close(ends[1]);
}

TEST(ScreenSize, AnXScreenWhoseRandRListsNoMonitorsIsTakenWhole)
{
    // An X server without RandR (as some remote and virtual displays are) has no monitors to
    // choose among: the window's screen is the X screen itself, not an unknown one.
    struct Case {
        const char* what;
        std::vector<std::string> arguments;
        std::string screen;
        int modeWidth;
    };
    const Case cases[] = {
        {"without RandR, 1920x1080", {"-extension", "RANDR"}, "1920x1080", 1920},
        {"with RandR's monitor, 1920x1080", {}, "1920x1080", 1920},
    };
    for (const Case& c : cases) {
        const ScreenEnvironment environment;
        const XServer server("1920x1080", c.arguments);
        ASSERT_FALSE(server.display().empty()) << c.what << ": Xvfb did not start";
        setenv("DISPLAY", server.display().c_str(), 1);
        const std::optional<ScreenSize> screen = HighGuiWindow::screenSize();
        EXPECT_EQ(sizeOf(screen), c.screen) << c.what;
        const std::optional<CaptureMode> mode = chooseCaptureMode(k1080pWebcam, screen);
        ASSERT_TRUE(mode) << c.what;
        EXPECT_EQ(mode->width, c.modeWidth) << c.what << ": " << describe(*mode);
    }
}

// While it lives, this thread and the processes and threads it starts run on one core only, the one
// it ran on, as on a kiosk's single-core board.
class OnOneCore {
public:
    OnOneCore()
    {
        CPU_ZERO(&saved_);
        pinned_ = sched_getaffinity(0, sizeof saved_, &saved_) == 0;
        const int core = sched_getcpu();
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(core < 0 ? 0 : core, &one);
        pinned_ = pinned_ && sched_setaffinity(0, sizeof one, &one) == 0;
    }
    ~OnOneCore()
    {
        if (pinned_)
            sched_setaffinity(0, sizeof saved_, &saved_);
    }
    OnOneCore(const OnOneCore&) = delete;
    OnOneCore& operator=(const OnOneCore&) = delete;

private:
    cpu_set_t saved_;
    bool pinned_ = false;
};

TEST(ScreenSize, ALoneXServerIsAskedOverOneConnection)
{
    // An X server that resets as its last client goes, with no client but the questions, as xinit,
    // startx and xvfb-run start one: each start, on a server of its own, finds X, its screen and a
    // display for the window. A question asked while the server reset after another's connection
    // had gone would find no screen, or no display. On one core with the server, the server takes
    // up a connection's end only once the next question waits for its answer, so such a reset would
    // meet that question nearly every time rather than now and then.
    const OnOneCore oneCore;
    for (int start = 1; start <= 5; ++start) {
        const ScreenEnvironment environment;
        const XServer server("1920x1080", {}, true);
        ASSERT_FALSE(server.display().empty()) << "start " << start << ": Xvfb did not start";
        setenv("DISPLAY", server.display().c_str(), 1);
        const StartAnswers answers = askAsAStartDoes();
        EXPECT_EQ(answers.platform, "xcb") << "start " << start;
        EXPECT_EQ(answers.screen, "1920x1080") << "start " << start;
        EXPECT_TRUE(answers.reachable) << "start " << start;
    }
    // Every question of a hold goes over the connection of its first, not one of its own: here
    // DISPLAY names another display, which has no server, once the first has been asked.
    const ScreenEnvironment environment;
    const XServer server("1920x1080", {}, true);
    ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
    setenv("DISPLAY", server.display().c_str(), 1);
    const DisplayHold hold;
    EXPECT_STREQ(HighGuiWindow::desktopPlatform(), "xcb");
    setenv("DISPLAY", ":4093", 1);
    EXPECT_EQ(sizeOf(HighGuiWindow::screenSize()), "1920x1080");
    EXPECT_TRUE(HighGuiWindow::displayReachable());
}

TEST(ScreenSize, AnXServerThatNeverAnswersIsNoDisplay)
{
    // An X server that has been stopped takes the connection and never answers it: no platform,
    // no screen, no window, within the answer limit. Nor is Wayland chosen where none answers.
    const ScreenEnvironment environment;
    const XServer server("1920x1080", {});
    ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
    setenv("DISPLAY", server.display().c_str(), 1);
    ASSERT_TRUE(server.stop());
    const StartAnswers answers = askAsAStartDoes();
    EXPECT_EQ(answers.platform, "");
    EXPECT_EQ(answers.screen, "unknown");
    EXPECT_FALSE(answers.reachable);
    EXPECT_GE(answers.taken, HighGuiWindow::kDisplayAnswerLimit) << "given up before the limit";
    EXPECT_LT(answers.taken, kHangBound) << "the questions took " << answers.taken.count() << " ms";
}

} // namespace
} // namespace quodline
