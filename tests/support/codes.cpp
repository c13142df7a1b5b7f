/*
 * Turns text into one-channel 8-bit barcode images and derives pasted, three-channel and
 * blur-kernel matrices for tests. The functions share no state, and each returns a matrix that
 * owns its pixels.
 */
#include "support/codes.h"

#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>

#include <opencv2/imgproc.hpp>

#include <cmath>

namespace quodline::testing {

cv::Mat renderCode(ZXing::BarcodeFormat format, const std::string& text, cv::Size size, ZXing::CharacterSet encoding)
{
    const ZXing::BitMatrix bits = ZXing::MultiFormatWriter(format).setEncoding(encoding).encode(text, size.width, size.height);
    const ZXing::Matrix<std::uint8_t> pixels = ZXing::ToMatrix<std::uint8_t>(bits, 0, 255);
    // The cv::Mat constructor only borrows the memory of `pixels`, which dies on return, so the
    // clone is required.
    return cv::Mat(pixels.height(), pixels.width(), CV_8UC1, const_cast<std::uint8_t*>(pixels.data())).clone();
}

cv::Mat placeOnWhite(const cv::Mat& image, cv::Size canvas, cv::Point topLeft)
{
    cv::Mat result(canvas, CV_8UC1, cv::Scalar(255));
    // Copies through a view into `result`; `image` must be CV_8UC1, or copyTo reallocates the view
    // and the canvas stays white. The rectangle must lie inside the canvas.
    image.copyTo(result(cv::Rect(topLeft, image.size())));
    return result;
}

cv::Mat asColourFrame(const cv::Mat& grey)
{
    cv::Mat frame;
    cv::cvtColor(grey, frame, cv::COLOR_GRAY2BGR);
    return frame;
}

cv::Mat defocusKernel(double diameter)
{
    // Each pixel's share of the disc, from a grid of samples across it.
    constexpr int kSamples = 16;
    const double radius = diameter / 2;
    // Reaches the last pixel the disc touches: diameter 3 gives half 1 and a 3x3 kernel, diameter
    // 4 gives half 2 and 5x5.
    const int half = static_cast<int>(std::ceil(radius - 0.5));
    cv::Mat kernel(2 * half + 1, 2 * half + 1, CV_32F, cv::Scalar(0));
    for (int y = -half; y <= half; ++y)
        for (int x = -half; x <= half; ++x) {
            int inside = 0;
            for (int sy = 0; sy < kSamples; ++sy)
                for (int sx = 0; sx < kSamples; ++sx) {
                    // Samples sit at sub-cell centres, from x - 0.46875 to x + 0.46875.
                    const double dx = x - 0.5 + (sx + 0.5) / kSamples;
                    const double dy = y - 0.5 + (sy + 0.5) / kSamples;
                    inside += dx * dx + dy * dy <= radius * radius ? 1 : 0;
                }
            kernel.at<float>(y + half, x + half) = static_cast<float>(inside);
        }
    const double total = cv::sum(kernel)[0];
    if (total == 0) // a disc smaller than a sample: no blur
        kernel.at<float>(half, half) = 1;
    else
        kernel /= total;
    return kernel;
}

} // namespace quodline::testing
