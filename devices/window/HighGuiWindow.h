#pragma once

#include "devices/camera/CaptureModes.h"
#include "devices/window/PreviewWindow.h"

#include <chrono>
#include <memory>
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

struct DisplayConnections;

// While one is held, the questions below (displayReachable, desktopPlatform, screenSize) share one
// connection to each display, made at the first question and let go with the hold. An X server
// started without -noreset (by xinit, startx or xvfb-run, with this program as its only client)
// resets whenever its last client goes, and a question asked of it in mid-reset finds no screen:
// the program holds one from its first question until the window has a connection of its own.
// Without one, each question makes its own connections and lets them go. One at a time.
class DisplayHold {
public:
    DisplayHold();
    ~DisplayHold();
    DisplayHold(const DisplayHold&) = delete;
    DisplayHold& operator=(const DisplayHold&) = delete;

private:
    std::unique_ptr<DisplayConnections> connections_;
};

// An OpenCV HighGUI window that takes the size of the image shown in it.
class HighGuiWindow final : public PreviewWindow {
public:
    explicit HighGuiWindow(std::string title);
    ~HighGuiWindow() override;
    HighGuiWindow(const HighGuiWindow&) = delete;
    HighGuiWindow& operator=(const HighGuiWindow&) = delete;

    // A display answers where it has taken the connection and answered it (X's connection setup,
    // Wayland's first round trip) within this limit; one that takes the connection and then says
    // nothing (a stopped server, a stalled remote session) counts as none. Five seconds leave a
    // remote display over SSH, whose answer takes about two round trips of the network, room for
    // round trips of two seconds; a display slower than that could not show a live preview anyway.
    static constexpr std::chrono::milliseconds kDisplayAnswerLimit{5000};

    // Whether a window could appear at all: Qt, under HighGUI, aborts the whole process when it
    // finds no display, and waits without end on one that never answers, so this looks for one
    // first, the way Qt will, and waits for its answer up to kDisplayAnswerLimit.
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
    // where the window system does not answer its connection (kDisplayAnswerLimit), or does not
    // answer the questions asked over it within kScreenProbeLimit. Asked before the camera is
    // opened, since the camera's mode depends on it and the window opens after it.
    static std::optional<ScreenSize> screenSize();
    static constexpr std::chrono::milliseconds kScreenProbeLimit{500};

    void show(const cv::Mat& image) override;
    int waitKey(int milliseconds) override;

private:
    std::string title_;
};

} // namespace quodline
