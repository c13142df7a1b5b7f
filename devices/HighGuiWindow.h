#pragma once

#include "devices/PreviewWindow.h"

#include <string>

namespace quodline {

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

    void show(const cv::Mat& image) override;
    int waitKey(int milliseconds) override;

private:
    std::string title_;
};

} // namespace quodline
