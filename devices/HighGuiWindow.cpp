#include "devices/HighGuiWindow.h"

#include <opencv2/highgui.hpp>

#include <xcb/xcb.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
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

// GUI_NORMAL keeps Qt's toolbar and status bar away, so the window is exactly the preview's size.
HighGuiWindow::HighGuiWindow(std::string title) : title_(std::move(title))
{
    cv::namedWindow(title_, cv::WINDOW_AUTOSIZE | cv::WINDOW_GUI_NORMAL);
}

HighGuiWindow::~HighGuiWindow() { cv::destroyWindow(title_); }

void HighGuiWindow::show(const cv::Mat& image) { cv::imshow(title_, image); }

int HighGuiWindow::waitKey(int milliseconds) { return cv::waitKey(milliseconds); }

} // namespace quodline
