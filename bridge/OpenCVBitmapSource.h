#pragma once

#include <ZXing/ImageView.h>

#include <opencv2/core/mat.hpp>

#include <cstdint>
#include <memory>
#include <stdexcept>

namespace quodline {

// Raised for an operation that a luminance source does not offer.
class IllegalArgumentException : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// Shows an 8-bit, single-channel OpenCV image to the barcode decoder, each grey byte taken as the
// luminance of its pixel (0 black, 255 white).
//
// The source borrows the image: nothing is copied when it is made, and the image must outlive it.
// Rows may be padded (a region of a larger image), so row r starts at data + r * step. Width and
// height are read from the image on every call rather than remembered.
class OpenCVBitmapSource {
public:
    explicit OpenCVBitmapSource(const cv::Mat& image);

    int getWidth() const;
    int getHeight() const;

    // The view the decoder reads: the image's own bytes and row stride, no copy.
    ZXing::ImageView view() const;

    // Copies image row y (0 <= y < getHeight(), not checked) into `row`, which holds getWidth()
    // bytes, and returns `row`.
    std::uint8_t* getRow(int y, std::uint8_t* row) const;
    // The same row in a new buffer of getWidth() bytes.
    std::unique_ptr<std::uint8_t[]> getRow(int y) const;
    // The whole image packed into getWidth() * getHeight() bytes, without the padding of its rows.
    std::unique_ptr<std::uint8_t[]> getMatrix() const;

    // Cropping and rotation are not offered: a region is decoded as it stands.
    bool isCropSupported() const { return false; }
    [[noreturn]] void crop(int left, int top, int width, int height) const;
    bool isRotateSupported() const { return false; }
    [[noreturn]] void rotateCounterClockwise() const;

private:
    const std::uint8_t* rowStart(int y) const;

    const cv::Mat* image_;
};

} // namespace quodline
