#pragma once

#include <opencv2/core/mat.hpp>

#include <zbar.h>

#include <optional>
#include <string>

namespace quodline::bench {

// ZBar, the decoder users would otherwise pick, set up for the symbologies it shares with
// Quodline: QR Code, UPC-A, UPC-E, EAN-8, EAN-13, Code 128, Code 39 and ITF (no Data Matrix, no Aztec).
class ZBarReader {
public:
    ZBarReader();
    // The first symbol ZBar finds in a packed 8-bit grey image, or nothing.
    std::optional<std::string> read(const cv::Mat& grey);

private:
    zbar::ImageScanner scanner_;
};

} // namespace quodline::bench
