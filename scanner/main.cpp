#include "devices/AlsaTone.h"
#include "devices/HighGuiWindow.h"
#include "devices/OpenCVCamera.h"
#include "scanner/scanLoop.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/core/utils/logger.hpp>

#include <cstdlib>
#include <iostream>

int main()
{
    // Standard error carries the program's own error lines only, and the run keeps to one thread:
    // OpenCV's worker pool costs several times the CPU per frame for no gain at camera sizes.
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    cv::setNumThreads(0);
    // The same for Qt under the preview window, which would warn there about things such as a
    // missing XDG_RUNTIME_DIR. Rules the user has set still win.
    setenv("QT_LOGGING_RULES", "*=false", 0);

    quodline::AlsaTone tone;
    const quodline::Devices devices{
        [] { return std::make_unique<quodline::OpenCVCamera>(0); },
        [](const std::string& title) -> std::unique_ptr<quodline::PreviewWindow> {
            if (!quodline::HighGuiWindow::displayReachable())
                return nullptr;
            return std::make_unique<quodline::HighGuiWindow>(title);
        },
        tone,
    };
    return quodline::runScanner(devices, {std::cout, std::cerr, std::cin});
}
