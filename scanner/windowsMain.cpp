// The program on Windows: the same run as on Linux, with Windows' own devices.
#include "devices/camera/DirectShowCamera.h"
#include "devices/console/WindowsConsole.h"
#include "devices/sound/BeepTone.h"
#include "devices/window/Win32HighGuiWindow.h"
#include "scanner/scanLoop.h"
#include "scanner/windowsDecoderProcess.h"

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/core/utils/logger.hpp>

#include <cstdio>
#include <iostream>
#include <memory>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace {

// The C runtime's text mode would write each line feed as CR LF, inside a code's content too: in
// binary mode the output holds a read's bytes exactly, each line ended by a line feed, as on Linux.
// The error lines are the same bytes as there too.
void writeBytesAsTheyAre()
{
    std::fflush(stdout);
    std::fflush(stderr);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

bool outputIsConsole()
{
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

} // namespace

int main()
{
    writeBytesAsTheyAre();
    // Standard error carries the program's own error lines only, and the run keeps to one thread:
    // OpenCV's worker pool costs several times the CPU per frame for no gain at camera sizes.
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    cv::setNumThreads(0);

    int status = 0;
    {
        quodline::BeepTone tone;
        // Each region is decoded in the decoder's own process, which a decode that is given up
        // ends; without it, in the program.
        const auto decoder =
            std::make_shared<quodline::WindowsDecoderProcess>(quodline::WindowsDecoderProcess::findDecoder());
        const quodline::Devices devices{
            [] { return std::make_unique<quodline::DirectShowCamera>(0, quodline::Win32HighGuiWindow::screenSize()); },
            [](const std::string& title) -> std::unique_ptr<quodline::PreviewWindow> {
                try {
                    return std::make_unique<quodline::Win32HighGuiWindow>(title);
                } catch (const cv::Exception&) {
                    return nullptr;
                }
            },
            tone,
        };
        // A read's content is the code's, and anyone can print a code: on a console its controls
        // are shown rather than obeyed (a console that takes terminal sequences would act on
        // them), and its UTF-8 text as its characters, whatever the console's code page. Pipes and
        // files get the exact bytes.
        if (outputIsConsole()) {
            quodline::ConsoleBuffer consoleBuffer(GetStdHandle(STD_OUTPUT_HANDLE));
            std::ostream console(&consoleBuffer);
            status = quodline::runScanner(devices, {console, std::cerr, std::cin, quodline::OutputForm::terminal},
                                         quodline::WindowsDecoderProcess::limitsFor(decoder));
        } else {
            status = quodline::runScanner(devices, {std::cout, std::cerr, std::cin, quodline::OutputForm::exact},
                                         quodline::WindowsDecoderProcess::limitsFor(decoder));
        }
    }
    // The devices are closed (the decoder's process ended) before the program ends.
    quodline::exitProgram(status);
}
