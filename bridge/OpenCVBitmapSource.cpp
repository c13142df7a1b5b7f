/*
 * Gives a decoder a borrowed grey image, either in place through a view or as copies of its rows.
 * The copies are taken through rowStart, which steps by the image's own stride, and keep only the
 * pixels. Cropping and rotation always throw.
 */
#include "bridge/OpenCVBitmapSource.h"

#include <cassert>
#include <cstring>

namespace quodline {

OpenCVBitmapSource::OpenCVBitmapSource(const cv::Mat& image) : image_(&image)
{
    // An empty image passes whatever its type, having no pixels to misread.
    assert(image.empty() || image.type() == CV_8UC1);
}

int OpenCVBitmapSource::getWidth() const { return image_->cols; }

int OpenCVBitmapSource::getHeight() const { return image_->rows; }

ZXing::ImageView OpenCVBitmapSource::view() const
{
    return {image_->data, getWidth(), getHeight(), ZXing::ImageFormat::Lum, static_cast<int>(image_->step[0])};
}

const std::uint8_t* OpenCVBitmapSource::rowStart(int y) const
{
    // With a step of 640, row 3 starts at byte 1920, even if the image is only 600 pixels wide.
    return image_->data + static_cast<std::size_t>(y) * image_->step[0];
}

std::uint8_t* OpenCVBitmapSource::getRow(int y, std::uint8_t* row) const
{
    std::memcpy(row, rowStart(y), static_cast<std::size_t>(getWidth()));
    return row;
}

std::unique_ptr<std::uint8_t[]> OpenCVBitmapSource::getRow(int y) const
{
    auto row = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(getWidth()));
    getRow(y, row.get());
    return row;
}

std::unique_ptr<std::uint8_t[]> OpenCVBitmapSource::getMatrix() const
{
    const auto width = static_cast<std::size_t>(getWidth());
    const int height = getHeight();
    auto matrix = std::make_unique<std::uint8_t[]>(width * static_cast<std::size_t>(height));
    // The target advances by width, not step: at 600 pixels wide, row 3 lands at byte 1800.
    for (int y = 0; y < height; ++y)
        getRow(y, matrix.get() + static_cast<std::size_t>(y) * width);
    return matrix;
}

void OpenCVBitmapSource::crop(int, int, int, int) const
{
    throw IllegalArgumentException("This luminance source does not support cropping.");
}

void OpenCVBitmapSource::rotateCounterClockwise() const
{
    throw IllegalArgumentException("This luminance source does not support rotation.");
}

} // namespace quodline
