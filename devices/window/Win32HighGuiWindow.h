#pragma once

#include "devices/camera/CaptureModes.h"
#include "devices/window/PreviewWindow.h"

#include <optional>
#include <string>

namespace quodline {

// An OpenCV HighGUI window on Windows (its Win32 window), which takes the size of the image shown
// in it. Opening one throws cv::Exception where no window can be made.
class Win32HighGuiWindow final : public PreviewWindow {
public:
    explicit Win32HighGuiWindow(std::string title);
    ~Win32HighGuiWindow() override;
    Win32HighGuiWindow(const Win32HighGuiWindow&) = delete;
    Win32HighGuiWindow& operator=(const Win32HighGuiWindow&) = delete;

    // The screen the window opens on: the primary monitor, where Windows places a window at its
    // default position, in the pixels the window is sized in (scaled ones where the desktop
    // scales programs that do not say they handle scaling, as this one does not). Nothing where
    // it cannot be known.
    static std::optional<ScreenSize> screenSize();

    void show(const cv::Mat& image) override;
    int waitKey(int milliseconds) override;

private:
    std::string title_;
};

} // namespace quodline
