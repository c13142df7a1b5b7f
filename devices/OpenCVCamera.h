#pragma once

#include "devices/Camera.h"

#include <opencv2/videoio.hpp>

#include <chrono>

namespace quodline {

// A V4L2 camera through OpenCV's capture. Frames arrive as the capture delivers them (BGR).
class OpenCVCamera final : public Camera {
public:
    // How many frames the driver may hold for the program. Each one held is a frame older than the
    // camera's latest by the time it is read; see docs/performance.md for the measurements.
    static constexpr int kBufferCount = 1;
    // A camera whose frames cannot be used for this long in a row counts as stopped.
    static constexpr std::chrono::seconds kUnusableLimit{1};

    explicit OpenCVCamera(int index);

    // The next usable frame. A frame the imaging library cannot use (an MJPEG frame that does not
    // decode) is skipped, and the one after it taken; false once the camera delivers nothing, or
    // only unusable frames for kUnusableLimit.
    bool read(cv::Mat& frame) override;

private:
    cv::VideoCapture capture_;
};

} // namespace quodline
