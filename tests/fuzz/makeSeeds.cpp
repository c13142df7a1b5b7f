// Writes fuzzing seeds in the fuzz target's input layout: generated codes of several symbologies
// on a white margin, so that mutations start from regions the decoder gets far into.
#include "support/codes.h"

#include <fstream>
#include <string>

namespace {

void writeSeed(const std::string& path, const cv::Mat& grey, int padding)
{
    std::ofstream file(path, std::ios::binary);
    const char header[5] = {static_cast<char>(grey.cols & 0xFF), static_cast<char>(grey.cols >> 8),
                            static_cast<char>(grey.rows & 0xFF), static_cast<char>(grey.rows >> 8),
                            static_cast<char>(padding)};
    file.write(header, sizeof header);
    for (int y = 0; y < grey.rows; ++y) {
        file.write(reinterpret_cast<const char*>(grey.ptr(y)), grey.cols);
        file.write(std::string(static_cast<std::size_t>(padding), '\x7f').data(), padding);
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    using ZXing::BarcodeFormat;
    const std::string dir = argv[1];
    int index = 0;
    for (const auto& [format, text, size] : {std::tuple{BarcodeFormat::QRCode, "fuzz me", cv::Size(80, 80)},
                                             std::tuple{BarcodeFormat::DataMatrix, "fuzz me", cv::Size(60, 60)},
                                             std::tuple{BarcodeFormat::Aztec, "fuzz me", cv::Size(60, 60)},
                                             std::tuple{BarcodeFormat::EAN13, "5901234123457", cv::Size(200, 20)},
                                             std::tuple{BarcodeFormat::Code128, "fuzz me", cv::Size(200, 20)},
                                             std::tuple{BarcodeFormat::ITF, "00123456789012", cv::Size(200, 20)}}) {
        const cv::Mat code = quodline::testing::renderCode(format, text, size);
        const cv::Mat region = quodline::testing::placeOnWhite(code, {code.cols + 10, code.rows + 10}, {5, 5});
        writeSeed(dir + "/seed" + std::to_string(index), region, index % 3 * 3);
        ++index;
    }
    return 0;
}
