#include "devices/HighGuiWindow.h"

#include <opencv2/highgui.hpp>

#include <xcb/xcb.h>

#include <sys/stat.h>

#include <cstdlib>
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

bool waylandReachable()
{
    const char* name = std::getenv("WAYLAND_DISPLAY");
    std::string socket = name && *name ? name : "wayland-0";
    if (socket.front() != '/') {
        const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR");
        if (!runtimeDir || !*runtimeDir)
            return false;
        socket = std::string(runtimeDir) + "/" + socket;
    }
    struct stat status {};
    return stat(socket.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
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
