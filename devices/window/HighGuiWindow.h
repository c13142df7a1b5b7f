#pragma once

#include "devices/camera/CaptureModes.h"
#include "devices/window/PreviewWindow.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quodline {

// One monitor of an X screen, in the screen's pixels.
struct MonitorArea {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool primary = false;
};
struct ScreenPoint {
    int x = 0;
    int y = 0;
};

// The monitor a new window opens on, as window managers place one: the monitor with the pointer,
// else the primary one, else the first. Nothing without monitors.
std::optional<ScreenSize> windowMonitor(const std::vector<MonitorArea>& monitors, std::optional<ScreenPoint> pointer);

// An OpenCV HighGUI window that takes the size of the image shown in it.
class HighGuiWindow final : public PreviewWindow {
public:
    explicit HighGuiWindow(std::string title);
    ~HighGuiWindow() override;
    HighGuiWindow(const HighGuiWindow&) = delete;
    HighGuiWindow& operator=(const HighGuiWindow&) = delete;

    // Whether a window could appear at all: Qt, under HighGUI, aborts the whole process when it
    // finds no display, so this looks for one first, the way Qt will.
    static bool displayReachable();

    // The Qt platform for the window where the user has named none in QT_QPA_PLATFORM: X where an
    // X server answers, otherwise Wayland where a compositor answers. Null where the user has named
    // one, or where neither answers.
    static const char* desktopPlatform();

    // The screen the window will appear on, in the units its size is given in, asked of the window
    // system it goes to (the first of QT_QPA_PLATFORM's that answers, X when none is named): on X,
    // windowMonitor of the screen's RandR monitors, or the whole screen where RandR lists none; on
    // Wayland, an output in its logical size (its mode over its scale), the smallest where there
    // are several, since the compositor alone places the window. Nothing where it cannot be known,
    // or the window system does not answer within kScreenProbeLimit. Asked before the camera is
    // opened, since the camera's mode depends on it and the window opens after it.
    static std::optional<ScreenSize> screenSize();
    static constexpr std::chrono::milliseconds kScreenProbeLimit{500};

    void show(const cv::Mat& image) override;
    int waitKey(int milliseconds) override;

private:
    std::string title_;
};

} // namespace quodline
