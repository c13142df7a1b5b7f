#include "devices/HighGuiWindow.h"

#include <opencv2/highgui.hpp>

#include <utility>

namespace quodline {

// GUI_NORMAL keeps Qt's toolbar and status bar away, so the window is exactly the preview's size.
HighGuiWindow::HighGuiWindow(std::string title) : title_(std::move(title))
{
    cv::namedWindow(title_, cv::WINDOW_AUTOSIZE | cv::WINDOW_GUI_NORMAL);
}

HighGuiWindow::~HighGuiWindow() { cv::destroyWindow(title_); }

void HighGuiWindow::show(const cv::Mat& image) { cv::imshow(title_, image); }

int HighGuiWindow::waitKey(int milliseconds) { return cv::waitKey(milliseconds); }

} // namespace quodline
