#include "devices/window/HighGuiWindow.h"

#include <opencv2/highgui.hpp>

#include <wayland-client.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h> // xcb_poll_for_reply: a reply waited for with a deadline

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

namespace quodline {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline` for poll, at least 0.
int millisecondsUntil(Clock::time_point deadline)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<decltype(left)>(left, 0, 60'000));
}

// Whether `descriptor` has something to read before `deadline`; false on a timeout or an error.
bool readableBefore(int descriptor, Clock::time_point deadline)
{
    for (;;) {
        const int wait = millisecondsUntil(deadline);
        if (wait == 0)
            return false;
        pollfd readable{descriptor, POLLIN, 0};
        const int ready = poll(&readable, 1, wait);
        if (ready > 0)
            return true;
        if (ready == 0 || errno != EINTR)
            return false;
    }
}

struct FreeDeleter {
    void operator()(void* memory) const { std::free(memory); }
};
template <typename Reply>
using XReply = std::unique_ptr<Reply, FreeDeleter>;

struct XDisconnect {
    void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};
using XConnection = std::unique_ptr<xcb_connection_t, XDisconnect>;

struct WaylandDisconnect {
    void operator()(wl_display* display) const { wl_display_disconnect(display); }
};
using WaylandConnection = std::unique_ptr<wl_display, WaylandDisconnect>;

// An X connection being made on a thread of its own, and what became of it.
struct XConnecting {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    bool abandoned = false; // nothing waits for it any more
    xcb_connection_t* connection = nullptr;
    int screen = 0;
};

// The X server DISPLAY names, connected to and its setup answered before `deadline`; null where
// there is none or it did not answer. xcb_connect waits without end for a server that takes the
// connection and never answers it (a stopped one, a stalled remote one), and nothing cuts that wait
// short: the connection is made on a thread of its own, waited for until the deadline and left to
// itself after it. A connection that comes after all is let go as it comes.
XConnection connectX(int& screen, Clock::time_point deadline)
{
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display)
        return nullptr;
    const auto connecting = std::make_shared<XConnecting>();
    try {
        std::thread([connecting, name = std::string(display)] {
            int screenNumber = 0;
            xcb_connection_t* connection = xcb_connect(name.c_str(), &screenNumber);
            const std::lock_guard lock(connecting->mutex);
            if (connecting->abandoned) {
                xcb_disconnect(connection);
                return;
            }
            connecting->connection = connection;
            connecting->screen = screenNumber;
            connecting->done = true;
            connecting->finished.notify_one();
        }).detach();
    } catch (const std::system_error&) {
        return nullptr; // no thread to wait on: as good as no answer
    }
    std::unique_lock lock(connecting->mutex);
    if (!connecting->finished.wait_until(lock, deadline, [&connecting] { return connecting->done; })) {
        connecting->abandoned = true;
        return nullptr;
    }
    XConnection connection(connecting->connection);
    if (xcb_connection_has_error(connection.get()))
        return nullptr;
    screen = connecting->screen;
    return connection;
}

// The compositor's socket, where libwayland looks for it: WAYLAND_DISPLAY (wayland-0 where unset),
// in XDG_RUNTIME_DIR unless it is a path. Empty where there can be none.
std::string waylandSocketPath()
{
    const char* name = std::getenv("WAYLAND_DISPLAY");
    std::string socketPath = name && *name ? name : "wayland-0";
    if (socketPath.front() != '/') {
        const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR");
        if (!runtimeDir || !*runtimeDir)
            return {};
        socketPath = std::string(runtimeDir) + "/" + socketPath;
    }
    return socketPath;
}

// wl_display_roundtrip waits without end for a compositor that does not answer: this waits until
// `deadline`, and says whether the compositor answered.
bool waylandRoundTrip(wl_display* display, Clock::time_point deadline)
{
    bool answered = false;
    static constexpr wl_callback_listener kSyncListener{
        [](void* data, wl_callback*, std::uint32_t) { *static_cast<bool*>(data) = true; }};
    const std::unique_ptr<wl_callback, void (*)(wl_callback*)> sync(wl_display_sync(display), wl_callback_destroy);
    if (!sync || wl_callback_add_listener(sync.get(), &kSyncListener, &answered) != 0)
        return false;
    for (;;) {
        if (wl_display_dispatch_pending(display) == -1)
            return false;
        if (answered)
            return true;
        if (wl_display_prepare_read(display) != 0)
            continue;
        if (wl_display_flush(display) == -1 && errno != EAGAIN) {
            wl_display_cancel_read(display);
            return false;
        }
        if (!readableBefore(wl_display_get_fd(display), deadline)) {
            wl_display_cancel_read(display);
            return false;
        }
        if (wl_display_read_events(display) == -1)
            return false;
    }
}

// The compositor, connected to and answering a first round trip before `deadline`; null where
// there is none (a socket left behind by a compositor that has gone refuses the connection) or it
// did not answer. The socket is connected without waiting: wl_display_connect's own connect would
// wait without end on a compositor that has stopped taking connections, its queue of them full.
WaylandConnection connectWayland(Clock::time_point deadline)
{
    const std::string socketPath = waylandSocketPath();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.empty() || socketPath.size() >= sizeof address.sun_path)
        return nullptr;
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    const int socketFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (socketFd == -1)
        return nullptr;
    // A local socket connects at once or not at all (EAGAIN where the queue is full).
    if (connect(socketFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0
        || fcntl(socketFd, F_SETFL, fcntl(socketFd, F_GETFL) & ~O_NONBLOCK) != 0) {
        close(socketFd);
        return nullptr;
    }
    WaylandConnection display(wl_display_connect_to_fd(socketFd)); // closes the socket where it fails
    if (!display || !waylandRoundTrip(display.get(), deadline))
        return nullptr;
    return display;
}

// A socket handed down in WAYLAND_SOCKET may serve one connection, and that one is Qt's.
bool waylandSocketHandedDown()
{
    const char* handedDown = std::getenv("WAYLAND_SOCKET");
    return handedDown && *handedDown;
}

} // namespace

// Each display is connected to at its first question, and one that did not answer is not asked
// again: the questions of one start take the answer limit once.
struct DisplayConnections {
    std::optional<XConnection> x; // null where it did not answer
    int xScreen = 0;
    std::optional<WaylandConnection> wayland;

    xcb_connection_t* xServer()
    {
        if (!x)
            x = connectX(xScreen, Clock::now() + HighGuiWindow::kDisplayAnswerLimit);
        xcb_connection_t* connection = x->get();
        return connection && xcb_connection_has_error(connection) == 0 ? connection : nullptr;
    }
    wl_display* compositor()
    {
        if (!wayland)
            wayland = connectWayland(Clock::now() + HighGuiWindow::kDisplayAnswerLimit);
        return wayland->get();
    }
};

namespace {

DisplayConnections* heldConnections = nullptr; // the DisplayHold's, while there is one

// The hold's connections, or `own` where there is no hold.
DisplayConnections& connectionsOr(DisplayConnections& own) { return heldConnections ? *heldConnections : own; }

// A compositor answers where its socket takes a connection and it answers a round trip on it, as
// Qt's own connect would find. A socket handed down in WAYLAND_SOCKET is taken on trust.
bool waylandReachable(DisplayConnections& connections)
{
    return waylandSocketHandedDown() || connections.compositor() != nullptr;
}

bool platformReachable(const std::string& platform, DisplayConnections& connections)
{
    if (platform == "xcb")
        return connections.xServer() != nullptr;
    if (platform.rfind("wayland", 0) == 0)
        return waylandReachable(connections);
    return true; // offscreen, eglfs, vnc and the like need no server
}

// The reply to request `sequence`, or null when it is an error, the connection broke or the
// server did not answer before `deadline`: xcb's own reply calls wait without end.
template <typename Reply>
XReply<Reply> awaitReply(xcb_connection_t* connection, unsigned int sequence, Clock::time_point deadline)
{
    if (xcb_flush(connection) <= 0)
        return nullptr;
    for (;;) {
        void* reply = nullptr;
        xcb_generic_error_t* error = nullptr;
        if (xcb_poll_for_reply(connection, sequence, &reply, &error)) {
            std::free(error);
            return XReply<Reply>(static_cast<Reply*>(reply));
        }
        if (xcb_connection_has_error(connection) || !readableBefore(xcb_get_file_descriptor(connection), deadline))
            return nullptr;
    }
}

// The X screen's monitors as RandR 1.5 lists them (empty where it lists none or is older).
std::vector<MonitorArea> xMonitors(xcb_connection_t* connection, xcb_window_t root, Clock::time_point deadline)
{
    // xcb looks up an extension's opcode with a wait of its own: the lookup is sent ahead, and the
    // bounded wait for the extension's presence behind it leaves its answer read.
    xcb_prefetch_extension_data(connection, &xcb_randr_id);
    static constexpr char kRandR[] = "RANDR";
    const auto present = awaitReply<xcb_query_extension_reply_t>(
        connection, xcb_query_extension(connection, sizeof kRandR - 1, kRandR).sequence, deadline);
    if (!present || !present->present)
        return {};
    const auto version = awaitReply<xcb_randr_query_version_reply_t>(
        connection, xcb_randr_query_version(connection, 1, 5).sequence, deadline);
    if (!version || (version->major_version == 1 && version->minor_version < 5))
        return {};
    const auto listed = awaitReply<xcb_randr_get_monitors_reply_t>(
        connection, xcb_randr_get_monitors(connection, root, 1).sequence, deadline);
    std::vector<MonitorArea> monitors;
    if (!listed)
        return monitors;
    for (auto each = xcb_randr_get_monitors_monitors_iterator(listed.get()); each.rem > 0; xcb_randr_monitor_info_next(&each))
        monitors.push_back({each.data->x, each.data->y, each.data->width, each.data->height, each.data->primary != 0});
    return monitors;
}

std::optional<ScreenSize> xScreenSize(xcb_connection_t* connection, int screenNumber, Clock::time_point deadline)
{
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i)
        xcb_screen_next(&screens);
    if (screens.rem <= 0)
        return std::nullopt;
    const xcb_screen_t& screen = *screens.data;
    const std::vector<MonitorArea> monitors = xMonitors(connection, screen.root, deadline);
    if (monitors.empty())
        return ScreenSize{screen.width_in_pixels, screen.height_in_pixels};
    std::optional<ScreenPoint> pointer;
    const auto where = awaitReply<xcb_query_pointer_reply_t>(
        connection, xcb_query_pointer(connection, screen.root).sequence, deadline);
    if (where && where->same_screen)
        pointer = ScreenPoint{where->root_x, where->root_y};
    return windowMonitor(monitors, pointer);
}

// A Wayland output as its events describe it.
struct WaylandOutput {
    wl_output* output = nullptr;
    int width = 0; // of the current mode, in the output's own pixels
    int height = 0;
    int scale = 1;
    bool turned = false; // a quarter turn: the logical width is the mode's height
};

// The compositor's outputs, bound over `display` for their descriptions; they are let go with it.
class WaylandOutputs {
public:
    explicit WaylandOutputs(wl_display* display) : display_(display) {}
    ~WaylandOutputs()
    {
        for (const auto& output : outputs_)
            wl_output_destroy(output->output);
        if (registry_)
            wl_registry_destroy(registry_);
    }
    WaylandOutputs(const WaylandOutputs&) = delete;
    WaylandOutputs& operator=(const WaylandOutputs&) = delete;

    // The smallest output's logical size; nothing where the compositor does not answer in time.
    std::optional<ScreenSize> smallest(Clock::time_point deadline)
    {
        if (!display_)
            return std::nullopt;
        registry_ = wl_display_get_registry(display_);
        if (!registry_ || wl_registry_add_listener(registry_, &kRegistryListener, this) != 0)
            return std::nullopt;
        // The first round trip brings the outputs, the second what each one is.
        if (!waylandRoundTrip(display_, deadline) || !waylandRoundTrip(display_, deadline))
            return std::nullopt;
        std::optional<ScreenSize> smallest;
        for (const auto& output : outputs_) {
            if (output->width <= 0 || output->height <= 0)
                continue;
            const int scale = std::max(output->scale, 1);
            ScreenSize logical{output->width / scale, output->height / scale};
            if (output->turned)
                std::swap(logical.width, logical.height);
            const auto area = [](const ScreenSize& size) { return static_cast<long long>(size.width) * size.height; };
            if (!smallest || area(logical) < area(*smallest))
                smallest = logical;
        }
        return smallest;
    }

private:
    static void announced(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t version)
    {
        auto& self = *static_cast<WaylandOutputs*>(data);
        if (std::strcmp(interface, wl_output_interface.name) != 0)
            return;
        // Version 2 adds the scale; nothing later is needed.
        const std::uint32_t bound = std::min<std::uint32_t>(version, 2);
        auto output = std::make_unique<WaylandOutput>();
        output->output = static_cast<wl_output*>(wl_registry_bind(registry, name, &wl_output_interface, bound));
        if (!output->output)
            return;
        if (wl_output_add_listener(output->output, &kOutputListener, output.get()) != 0) {
            wl_output_destroy(output->output);
            return;
        }
        self.outputs_.push_back(std::move(output));
    }
    static void withdrawn(void*, wl_registry*, std::uint32_t) {}
    static void geometry(void* data, wl_output*, std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                         const char*, const char*, std::int32_t transform)
    {
        static_cast<WaylandOutput*>(data)->turned = transform % 2 == 1; // 90 and 270 degrees, flipped or not
    }
    static void mode(void* data, wl_output*, std::uint32_t flags, std::int32_t width, std::int32_t height, std::int32_t)
    {
        if ((flags & WL_OUTPUT_MODE_CURRENT) == 0)
            return;
        auto& output = *static_cast<WaylandOutput*>(data);
        output.width = width;
        output.height = height;
    }
    static void done(void*, wl_output*) {}
    static void scaled(void* data, wl_output*, std::int32_t factor) { static_cast<WaylandOutput*>(data)->scale = factor; }

    static constexpr wl_registry_listener kRegistryListener{announced, withdrawn};
    static const wl_output_listener kOutputListener;

    wl_display* display_;
    wl_registry* registry_ = nullptr;
    std::vector<std::unique_ptr<WaylandOutput>> outputs_;
};

// The events of a version 2 output; the later ones (its name and description) are never sent.
const wl_output_listener WaylandOutputs::kOutputListener = [] {
    wl_output_listener listener{};
    listener.geometry = geometry;
    listener.mode = mode;
    listener.done = done;
    listener.scale = scaled;
    return listener;
}();

std::optional<ScreenSize> waylandScreenSize(DisplayConnections& connections, Clock::time_point deadline)
{
    if (waylandSocketHandedDown())
        return std::nullopt;
    WaylandOutputs outputs(connections.compositor());
    return outputs.smallest(deadline);
}

} // namespace

DisplayHold::DisplayHold() : connections_(std::make_unique<DisplayConnections>())
{
    heldConnections = connections_.get();
}

DisplayHold::~DisplayHold()
{
    if (heldConnections == connections_.get())
        heldConnections = nullptr;
}

const char* HighGuiWindow::desktopPlatform()
{
    const char* chosen = std::getenv("QT_QPA_PLATFORM");
    if (chosen && *chosen)
        return nullptr;
    DisplayConnections own;
    DisplayConnections& connections = connectionsOr(own);
    if (connections.xServer())
        return "xcb";
    if (waylandReachable(connections))
        return "wayland";
    return nullptr;
}

// Qt tries the platforms named in QT_QPA_PLATFORM in turn (a name may carry options after a
// colon), X11 (xcb) when none is named.
bool HighGuiWindow::displayReachable()
{
    DisplayConnections own;
    DisplayConnections& connections = connectionsOr(own);
    const char* platforms = std::getenv("QT_QPA_PLATFORM");
    std::istringstream names(platforms && *platforms ? platforms : "xcb");
    for (std::string name; std::getline(names, name, ';');)
        if (platformReachable(name.substr(0, name.find(':')), connections))
            return true;
    return false;
}

std::optional<ScreenSize> windowMonitor(const std::vector<MonitorArea>& monitors, std::optional<ScreenPoint> pointer)
{
    const auto holdsPointer = [&pointer](const MonitorArea& monitor) {
        return pointer && pointer->x >= monitor.x && pointer->x < monitor.x + monitor.width && pointer->y >= monitor.y
            && pointer->y < monitor.y + monitor.height;
    };
    auto chosen = std::find_if(monitors.begin(), monitors.end(), holdsPointer);
    if (chosen == monitors.end())
        chosen = std::find_if(monitors.begin(), monitors.end(), [](const MonitorArea& monitor) { return monitor.primary; });
    if (chosen == monitors.end())
        chosen = monitors.begin();
    if (chosen == monitors.end())
        return std::nullopt;
    return ScreenSize{chosen->width, chosen->height};
}

std::optional<ScreenSize> HighGuiWindow::screenSize()
{
    DisplayConnections own;
    DisplayConnections& connections = connectionsOr(own);
    const char* platforms = std::getenv("QT_QPA_PLATFORM");
    std::istringstream names(platforms && *platforms ? platforms : "xcb");
    for (std::string name; std::getline(names, name, ';');) {
        const std::string platform = name.substr(0, name.find(':'));
        if (!platformReachable(platform, connections))
            continue;
        // The questions' limit runs from the answered connection, which has a limit of its own.
        const Clock::time_point deadline = Clock::now() + kScreenProbeLimit;
        if (platform == "xcb")
            return xScreenSize(connections.xServer(), connections.xScreen, deadline);
        if (platform.rfind("wayland", 0) == 0)
            return waylandScreenSize(connections, deadline);
        return std::nullopt; // offscreen and the like: no screen to fit
    }
    return std::nullopt;
}

// GUI_NORMAL keeps Qt's toolbar and status bar away, so the window is exactly the preview's size.
HighGuiWindow::HighGuiWindow(std::string title) : title_(std::move(title))
{
    cv::namedWindow(title_, cv::WINDOW_AUTOSIZE | cv::WINDOW_GUI_NORMAL);
}

HighGuiWindow::~HighGuiWindow() { cv::destroyWindow(title_); }

void HighGuiWindow::show(const cv::Mat& image) { cv::imshow(title_, image); }

int HighGuiWindow::waitKey(int milliseconds) { return cv::waitKey(milliseconds); }

} // namespace quodline
