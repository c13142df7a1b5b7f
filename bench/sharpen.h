#pragma once

#include <opencv2/core/mat.hpp>

namespace quodline::bench {

// An unsharp mask over the region: 5 x region - 4 x (11x11 Gaussian, sigma 10, reflect-101),
// saturated to 0..255, into `sharpened`.
void sharpenRegion(const cv::Mat& region, cv::Mat& sharpened);

} // namespace quodline::bench
