#include "support/codes.h"

#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>

#include <opencv2/imgproc.hpp>

namespace quodline::testing {

cv::Mat renderCode(ZXing::BarcodeFormat format, const std::string& text, cv::Size size, ZXing::CharacterSet encoding)
{
    const ZXing::BitMatrix bits = ZXing::MultiFormatWriter(format).setEncoding(encoding).encode(text, size.width, size.height);
    const ZXing::Matrix<std::uint8_t> pixels = ZXing::ToMatrix<std::uint8_t>(bits, 0, 255);
    return cv::Mat(pixels.height(), pixels.width(), CV_8UC1, const_cast<std::uint8_t*>(pixels.data())).clone();
}

cv::Mat placeOnWhite(const cv::Mat& image, cv::Size canvas, cv::Point topLeft)
{
    cv::Mat result(canvas, CV_8UC1, cv::Scalar(255));
    image.copyTo(result(cv::Rect(topLeft, image.size())));
    return result;
}

cv::Mat asColourFrame(const cv::Mat& grey)
{
    cv::Mat frame;
    cv::cvtColor(grey, frame, cv::COLOR_GRAY2BGR);
    return frame;
}

} // namespace quodline::testing
