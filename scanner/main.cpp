#include "devices/camera/OpenCVCamera.h"
#include "devices/camera/PipeWireCamera.h"
#include "devices/sound/PlayerProcessTone.h"
#include "devices/window/HighGuiWindow.h"
#include "scanner/decoderProcess.h"
#include "scanner/scanLoop.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/core/utils/logger.hpp>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>

#include <fcntl.h>
#include <unistd.h>

namespace {

// A standard descriptor that was closed would be handed to the next file opened (the sound
// device, the camera, the display's socket) and the banner and reads would be written into that.
// Each closed one is held by /dev/null opened read-only: writes to it fail, as they would have,
// and a read finds end of input.
void holdClosedStandardDescriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        const int placeholder = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (placeholder != -1 && placeholder != fd) {
            dup2(placeholder, fd);
            close(placeholder);
        }
    }
}

// Camera 0, the computer's first camera: /dev/video0 wherever it streams, as a webcam does. Where it
// cannot (missing; a laptop's or a Raspberry Pi's raw sensor node, which only the desktop's camera
// stack makes a picture of; a webcam another program holds), the first camera that PipeWire shares,
// as the desktop's own apps see it. Either is asked for its best mode for a window on the screen the
// preview will appear on, which is asked first: the window opens after the camera.
std::unique_ptr<quodline::Camera> openFirstCamera()
{
    // Qt 5 shows the window on X unless told otherwise, or on Wayland when the session says it is
    // one. The window goes to X wherever an X server answers, and to Wayland where only a
    // compositor does (a desktop without Xwayland); a platform the user has named always wins.
    // Chosen after the banner, since a display may take seconds to answer, and before the screen
    // is asked, which is asked of the window system chosen.
    if (const char* platform = quodline::HighGuiWindow::desktopPlatform())
        setenv("QT_QPA_PLATFORM", platform, 1);
    const std::optional<quodline::ScreenSize> screen = quodline::HighGuiWindow::screenSize();
    auto webcam = std::make_unique<quodline::OpenCVCamera>(0, screen);
    if (webcam->serves())
        return webcam;
    webcam.reset(); // the device is let go before PipeWire is asked for it
    return std::make_unique<quodline::PipeWireCamera>(screen);
}

} // namespace

int main()
{
    holdClosedStandardDescriptors();
    // Standard error carries the program's own error lines only, and the run keeps to one thread:
    // OpenCV's worker pool costs several times the CPU per frame for no gain at camera sizes.
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    cv::setNumThreads(0);
    // The same for Qt under the preview window, which would warn there about things such as a
    // missing XDG_RUNTIME_DIR. Rules the user has set still win.
    setenv("QT_LOGGING_RULES", "*=false", 0);
    // OpenCV waits 10 s for a frame from a camera that has stalled, and the window freezes all that
    // time. Two seconds still leave a camera time to send its first frame after it starts.
    setenv("OPENCV_VIDEOIO_V4L_SELECT_TIMEOUT", "2", 0);

    int status = 0;
    {
        // The questions to the display share its connection until the window has its own.
        std::optional<quodline::DisplayHold> displayHold(std::in_place);
        quodline::PlayerProcessTone tone;
        // Each region is decoded in the decoder's own process, which a decode that is given up
        // kills; without it, in the program.
        const auto decoder = std::make_shared<quodline::DecoderProcess>(quodline::DecoderProcess::findDecoder());
        const quodline::Devices devices{
            openFirstCamera,
            [&displayHold](const std::string& title) -> std::unique_ptr<quodline::PreviewWindow> {
                if (!quodline::HighGuiWindow::displayReachable())
                    return nullptr;
                auto window = std::make_unique<quodline::HighGuiWindow>(title);
                displayHold.reset();
                return window;
            },
            tone,
        };
        // A read's content is the code's, and anyone can print a code: on a terminal its controls
        // are shown rather than obeyed. Pipes and files get the exact bytes.
        const auto outForm = isatty(STDOUT_FILENO) ? quodline::OutputForm::terminal : quodline::OutputForm::exact;
        status = quodline::runScanner(devices, {std::cout, std::cerr, std::cin, outForm},
                                      quodline::DecoderProcess::limitsFor(decoder));
    }
    // The devices are closed (the tone's player and the decoder's process ended) before the program ends.
    quodline::exitProgram(status);
}
