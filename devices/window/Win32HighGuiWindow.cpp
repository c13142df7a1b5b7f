/*
 * Puts the preview in a HighGUI window that is found by its title from creation to destruction,
 * and measures the primary monitor without needing that window.
 */
#include "devices/window/Win32HighGuiWindow.h"

#include <opencv2/highgui.hpp>

#include <windows.h>

#include <utility>

namespace quodline {

std::optional<ScreenSize> Win32HighGuiWindow::screenSize()
{
    MONITORINFO monitor{};
    // GetMonitorInfoW fails unless the size is set beforehand.
    monitor.cbSize = sizeof monitor;
    if (!GetMonitorInfoW(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &monitor))
        return std::nullopt;
    const RECT& area = monitor.rcMonitor;
    if (area.right <= area.left || area.bottom <= area.top)
        return std::nullopt;
    // Right and bottom are exclusive, so edges 0 and 1920 give a width of 1920.
    return ScreenSize{static_cast<int>(area.right - area.left), static_cast<int>(area.bottom - area.top)};
}

Win32HighGuiWindow::Win32HighGuiWindow(std::string title) : title_(std::move(title))
{
    cv::namedWindow(title_, cv::WINDOW_AUTOSIZE);
}

Win32HighGuiWindow::~Win32HighGuiWindow() { cv::destroyWindow(title_); }

void Win32HighGuiWindow::show(const cv::Mat& image) { cv::imshow(title_, image); }

// HighGUI handles window events in here, so a shown image may not be painted until this runs.
int Win32HighGuiWindow::waitKey(int milliseconds) { return cv::waitKey(milliseconds); }

} // namespace quodline
