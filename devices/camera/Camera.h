#pragma once

#include <opencv2/core/mat.hpp>

namespace quodline {

// A source of colour frames, in the capture's own channel order.
class Camera {
public:
    virtual ~Camera() = default;
    // Fills `frame` with the next frame; false when there is none (no camera, or it stopped).
    virtual bool read(cv::Mat& frame) = 0;
};

} // namespace quodline
