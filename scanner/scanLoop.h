#pragma once

#include "devices/camera/Camera.h"
#include "devices/sound/Tone.h"
#include "devices/window/PreviewWindow.h"
#include "scanner/decodeImage.h"
#include "scanner/decodeThread.h"

#include <opencv2/core/types.hpp>

#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <string>

namespace quodline {

// What a run talks to. The program wires in the real camera, window and speaker; tests wire in
// scripted ones. openWindow gives nothing when no window can be shown (no display).
struct Devices {
    std::function<std::unique_ptr<Camera>()> openCamera;
    std::function<std::unique_ptr<PreviewWindow>(const std::string& title)> openWindow;
    Tone& tone;
};

struct Console {
    std::ostream& out;
    std::ostream& err;
    std::istream& in;
    // terminal when `out` is one: reads are then shown with their controls made visible.
    OutputForm outForm = OutputForm::exact;
};

// How the preview, four fifths of the frame, shows the scan region. The outline's far lines lie
// on column outline.x + outline.width and row outline.y + outline.height, both drawn.
struct PreviewGeometry {
    cv::Size size;
    cv::Rect outline;
};

// The centred two thirds of the frame in each direction.
cv::Rect scanRegion(cv::Size frame);
PreviewGeometry previewGeometry(cv::Size frame, cv::Rect region);

// The steps of one frame, in the order the loop runs them. Frames of one, three or four channels
// are taken; three and four channels are weighed with the first as red.
void convertToGrey(const cv::Mat& frame, cv::Mat& grey);
void copyRegion(const cv::Mat& grey, cv::Rect region, cv::Mat& regionImage);
cv::Mat makePreview(const cv::Mat& grey, const PreviewGeometry& geometry);
// The sharpening pass, run on every second frame before decoding: `blurred` is the region under an
// 11x11 Gaussian of sigma 10 (reflect-101 at the edges), and `sharpened` is 5 x region - 4 x blurred,
// saturated to 0..255; both have the region's size and type.
void sharpenRegion(const cv::Mat& region, cv::Mat& blurred, cv::Mat& sharpened);

// The whole run, from the banner to the exit status: scans frame after frame until ESC is pressed
// in the preview window or the camera stops delivering. The decoder gets the plain region on the
// first frame it decodes and every second one after it, the sharpened region on the others. A
// decode runs while the loop waits for it; one that takes past `limits.patience` no longer holds the
// loop, which shows the camera's frames and polls keys meanwhile, and one past `limits.limit` is
// given up: nothing is printed for its frame, and the newest frame is decoded next.
int runScanner(const Devices& devices, const Console& console, const DecodeLimits& limits = {});

// Ends the program with `status` once the run is over and its devices are closed: standard output
// and error are flushed, and where a given-up decode is still running the program ends at once,
// without destroying the statics that the decoder may still be using.
[[noreturn]] void exitProgram(int status);

} // namespace quodline
