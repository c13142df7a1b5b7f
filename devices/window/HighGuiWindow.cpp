#include "devices/window/HighGuiWindow.h"

#include <opencv2/highgui.hpp>

#include <wayland-client.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h> // xcb_poll_for_reply: a reply waited for with a deadline

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <utility>

namespace quodline {

namespace {

bool xServerReachable()
{
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    const bool reachable = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    return reachable;
}

// A compositor answers where its socket takes a connection, as Qt's own connect would find: a
// socket left behind by a compositor that has gone refuses it. A socket handed down in WAYLAND_SOCKET
// is taken on trust, since only one connection may use it and that one is Qt's.
bool waylandReachable()
{
    const char* handedDown = std::getenv("WAYLAND_SOCKET");
    if (handedDown && *handedDown)
        return true;
    const char* name = std::getenv("WAYLAND_DISPLAY");
    std::string socketPath = name && *name ? name : "wayland-0";
    if (socketPath.front() != '/') {
        const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR");
        if (!runtimeDir || !*runtimeDir)
            return false;
        socketPath = std::string(runtimeDir) + "/" + socketPath;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    const int connection = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connection == -1)
        return false;
    const bool reachable = connect(connection, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(connection);
    return reachable;
}

bool platformReachable(const std::string& platform)
{
    if (platform == "xcb")
        return xServerReachable();
    if (platform.rfind("wayland", 0) == 0)
        return waylandReachable();
    return true; // offscreen, eglfs, vnc and the like need no server
}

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

std::optional<ScreenSize> xScreenSize(Clock::time_point deadline)
{
    int screenNumber = 0;
    const std::unique_ptr<xcb_connection_t, XDisconnect> connection(xcb_connect(nullptr, &screenNumber));
    if (xcb_connection_has_error(connection.get()))
        return std::nullopt;
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection.get()));
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i)
        xcb_screen_next(&screens);
    if (screens.rem <= 0)
        return std::nullopt;
    const xcb_screen_t& screen = *screens.data;
    const std::vector<MonitorArea> monitors = xMonitors(connection.get(), screen.root, deadline);
    if (monitors.empty())
        return ScreenSize{screen.width_in_pixels, screen.height_in_pixels};
    std::optional<ScreenPoint> pointer;
    const auto where = awaitReply<xcb_query_pointer_reply_t>(
        connection.get(), xcb_query_pointer(connection.get(), screen.root).sequence, deadline);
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

// The compositor's outputs, bound for their descriptions; everything is let go with it.
class WaylandOutputs {
public:
    WaylandOutputs() : display_(wl_display_connect(nullptr)) {}
    ~WaylandOutputs()
    {
        for (const auto& output : outputs_)
            wl_output_destroy(output->output);
        if (registry_)
            wl_registry_destroy(registry_);
        if (display_)
            wl_display_disconnect(display_);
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
        if (!roundTrip(deadline) || !roundTrip(deadline))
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
    // wl_display_roundtrip waits without end for a compositor that does not answer.
    bool roundTrip(Clock::time_point deadline)
    {
        bool answered = false;
        const std::unique_ptr<wl_callback, void (*)(wl_callback*)> sync(wl_display_sync(display_), wl_callback_destroy);
        if (!sync || wl_callback_add_listener(sync.get(), &kSyncListener, &answered) != 0)
            return false;
        for (;;) {
            if (wl_display_dispatch_pending(display_) == -1)
                return false;
            if (answered)
                return true;
            if (wl_display_prepare_read(display_) != 0)
                continue;
            if (wl_display_flush(display_) == -1 && errno != EAGAIN) {
                wl_display_cancel_read(display_);
                return false;
            }
            if (!readableBefore(wl_display_get_fd(display_), deadline)) {
                wl_display_cancel_read(display_);
                return false;
            }
            if (wl_display_read_events(display_) == -1)
                return false;
        }
    }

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
    static void synced(void* data, wl_callback*, std::uint32_t) { *static_cast<bool*>(data) = true; }

    static constexpr wl_registry_listener kRegistryListener{announced, withdrawn};
    static constexpr wl_callback_listener kSyncListener{synced};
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

std::optional<ScreenSize> waylandScreenSize(Clock::time_point deadline)
{
    // A socket handed down in WAYLAND_SOCKET may serve one connection, and that one is Qt's.
    const char* handedDown = std::getenv("WAYLAND_SOCKET");
    if (handedDown && *handedDown)
        return std::nullopt;
    WaylandOutputs outputs;
    return outputs.smallest(deadline);
}

} // namespace

const char* HighGuiWindow::desktopPlatform()
{
    const char* chosen = std::getenv("QT_QPA_PLATFORM");
    if (chosen && *chosen)
        return nullptr;
    if (xServerReachable())
        return "xcb";
    if (waylandReachable())
        return "wayland";
    return nullptr;
}

// Qt tries the platforms named in QT_QPA_PLATFORM in turn (a name may carry options after a
// colon), X11 (xcb) when none is named.
bool HighGuiWindow::displayReachable()
{
    const char* platforms = std::getenv("QT_QPA_PLATFORM");
    std::istringstream names(platforms && *platforms ? platforms : "xcb");
    for (std::string name; std::getline(names, name, ';');)
        if (platformReachable(name.substr(0, name.find(':'))))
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
    const Clock::time_point deadline = Clock::now() + kScreenProbeLimit;
    const char* platforms = std::getenv("QT_QPA_PLATFORM");
    std::istringstream names(platforms && *platforms ? platforms : "xcb");
    for (std::string name; std::getline(names, name, ';');) {
        const std::string platform = name.substr(0, name.find(':'));
        if (!platformReachable(platform))
            continue;
        if (platform == "xcb")
            return xScreenSize(deadline);
        if (platform.rfind("wayland", 0) == 0)
            return waylandScreenSize(deadline);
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
