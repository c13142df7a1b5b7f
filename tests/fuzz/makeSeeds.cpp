// Writes fuzzing seeds in the fuzz target's input layout, so that mutations start from regions the
// decoder gets far into: generated codes of several symbologies on a white margin, and, given a
// folder of photos, regions cut from each photo at several scales, some with noise. Real photos
// take the detectors down paths that clean generated codes never reach.
//
//   makeSeeds DIR [PHOTO_FOLDER]
#include "support/codes.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <filesystem>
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

// The largest side a photo seed gets: the target takes up to 640, but smaller seeds run faster,
// and so the fuzzer tries more of them.
constexpr int kMaxPhotoSide = 320;

cv::Mat fitted(const cv::Mat& grey, double scale)
{
    const double fit = std::min(scale, static_cast<double>(kMaxPhotoSide) / std::max(grey.cols, grey.rows));
    cv::Mat resized;
    cv::resize(grey, resized, {}, fit, fit, cv::INTER_AREA);
    return resized;
}

int writePhotoSeeds(const std::string& dir, const std::filesystem::path& photos, int index)
{
    cv::RNG noiseSource(12345);
    std::vector<std::filesystem::path> paths;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(photos))
        if (entry.is_regular_file() && (entry.path().extension() == ".png" || entry.path().extension() == ".webp"
                                        || entry.path().extension() == ".jpg"))
            paths.push_back(entry.path());
    std::sort(paths.begin(), paths.end());
    for (const auto& path : paths) {
        const cv::Mat grey = cv::imread(path.string(), cv::IMREAD_GRAYSCALE);
        if (grey.cols < 8 || grey.rows < 8)
            continue; // some are one-pixel images that do not load
        // The centred two thirds, as the scanner cuts them; the whole photo at two scales; and the
        // whole photo again with sensor-like noise.
        const cv::Rect centre(grey.cols / 6, grey.rows / 6, grey.cols * 2 / 3, grey.rows * 2 / 3);
        cv::Mat noisy = fitted(grey, 1.0);
        cv::Mat noise(noisy.size(), CV_16SC1);
        noiseSource.fill(noise, cv::RNG::NORMAL, 0, 12);
        cv::Mat noisyWide;
        noisy.convertTo(noisyWide, CV_16SC1);
        cv::add(noisyWide, noise, noisyWide);
        noisyWide.convertTo(noisy, CV_8UC1);
        for (const cv::Mat& region : {fitted(grey(centre), 1.0), fitted(grey, 1.0), fitted(grey, 0.5), noisy}) {
            writeSeed(dir + "/photo" + std::to_string(index), region, index % 4);
            ++index;
        }
    }
    return index;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 3)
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
    if (argc == 3 && std::filesystem::is_directory(argv[2]))
        writePhotoSeeds(dir, argv[2], index);
    return 0;
}
