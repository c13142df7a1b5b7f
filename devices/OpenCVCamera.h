#pragma once

#include "devices/Camera.h"

#include <opencv2/videoio.hpp>

namespace quodline {

// A V4L2 camera through OpenCV's capture. Frames arrive as the capture delivers them (BGR).
class OpenCVCamera final : public Camera {
public:
    explicit OpenCVCamera(int index);
    bool read(cv::Mat& frame) override;

private:
    cv::VideoCapture capture_;
};

} // namespace quodline
