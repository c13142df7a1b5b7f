#pragma once

#include <opencv2/core/mat.hpp>

namespace quodline {

// The on-screen preview and the keyboard that reaches it.
class PreviewWindow {
public:
    virtual ~PreviewWindow() = default;
    // Shows `image`; the window keeps its own copy, so the image may go once this returns.
    virtual void show(const cv::Mat& image) = 0;
    // Waits up to `milliseconds` for a key and returns its code, or -1 when none was pressed.
    virtual int waitKey(int milliseconds) = 0;
};

} // namespace quodline
