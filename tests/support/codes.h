#pragma once

#include <ZXing/BarcodeFormat.h>
#include <ZXing/CharacterSet.h>

#include <opencv2/core.hpp>

#include <string>

namespace quodline::testing {

// A generated barcode as a grey image: black modules on white, with the writer's quiet zone.
// `text` is UTF-8; `encoding` picks the bytes a QR Code or Aztec code stores for it.
cv::Mat renderCode(ZXing::BarcodeFormat format, const std::string& text, cv::Size size,
                   ZXing::CharacterSet encoding = ZXing::CharacterSet::Unknown);

// A white grey canvas of `canvas` size with `image` pasted at `topLeft`.
cv::Mat placeOnWhite(const cv::Mat& image, cv::Size canvas, cv::Point topLeft);

// The grey image as a three-channel frame, the way a camera delivers it.
cv::Mat asColourFrame(const cv::Mat& grey);

// The blur of a lens out of focus: a uniform disc of `diameter` pixels, its edge pixels weighed by
// the share of their area inside it, summing to 1. Filtering with it (cv::filter2D) defocuses.
cv::Mat defocusKernel(double diameter);

} // namespace quodline::testing
