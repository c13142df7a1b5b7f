// Arbitrary regions through the decoding step and the bridge's reads.
//
// Input: width (2 bytes), height (2 bytes), extra row padding (1 byte), then pixels. Sizes are
// bounded so that each run stays quick; pixels shorter than the region repeat from the start.
#include "bridge/OpenCVBitmapSource.h"
#include "scanner/decodeImage.h"
#include "support/scriptedDevices.h"

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <vector>

namespace {

constexpr int kMaxSide = 640;

int side(const std::uint8_t* bytes) { return (bytes[0] | bytes[1] << 8) % (kMaxSide + 1); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 5)
        return 0;
    const int width = side(data);
    const int height = side(data + 2);
    const std::size_t stride = static_cast<std::size_t>(width) + data[4];
    const std::uint8_t* pixels = data + 5;
    const std::size_t pixelCount = size - 5;

    std::vector<std::uint8_t> buffer(stride * static_cast<std::size_t>(height));
    for (std::size_t i = 0; i < buffer.size(); ++i)
        buffer[i] = pixelCount ? pixels[i % pixelCount] : 0;
    const cv::Mat region = width && height ? cv::Mat(height, width, CV_8UC1, buffer.data(), stride) : cv::Mat();

    const quodline::OpenCVBitmapSource source(region);
    const auto matrix = source.getMatrix();
    for (int y = 0; y < source.getHeight(); ++y)
        source.getRow(y);

    static const quodline::ReaderOptions reader = quodline::makeReader();
    static quodline::testing::SilentTone tone;
    std::ostringstream out;
    quodline::decodeImage(reader, region, out, tone);
    return 0;
}
