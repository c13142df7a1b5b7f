// How long one frame's decode takes on scenes made to be hard for the decoder's finders: a screen's
// pixel grid and its moire as a webcam sees it, periodic textures, small tiles repeated over the
// region (a tiled background, a patterned cloth or wallpaper), fine noise, and a QR Code shown on a
// screen. The loop gives a decode up past its limit (DecodeLimits), so the worst frame no longer
// holds the window and ESC; it still costs a core for its whole length, and the frames after it go
// undecoded while the most given-up decodes allowed are running. The last line names the worst
// decode with the program's options on the installed zxing-cpp.
//
// Each scene but the fuzzer's find is a scan region of a 1280x720 frame (853x480), decoded plain and sharpened, as the
// loop alternates them, with the program's options and, where the installed zxing-cpp has it,
// with its inverted retry turned on (its default from 2.0). Each measurement runs in a child
// process with a deadline, so a decode that takes minutes is reported as over it, not waited for.
//
//   quodline_hard_scenes [REPEATS] [DEADLINE_SECONDS]
#include "scanner/decodeImage.h"
#include "scanner/decodeThread.h"
#include "scanner/scanLoop.h"
#include "support/codes.h"
#include "support/scriptedDevices.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#if __has_include(<ZXing/Version.h>)
#include <ZXing/Version.h>
#else
#include <ZXing/ZXVersion.h>
#endif

#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace quodline::bench {
namespace {

const cv::Size kRegion{853, 480};

// A screen seen by a camera: bright pixels separated by dark gaps (the black matrix between a
// panel's pixels), `pitch` camera pixels apart, turned by `degrees`; a pitch that is not a whole
// number of camera pixels beats against the sensor's own grid as moire.
cv::Mat screenGrid(double pitch, double degrees, const cv::Mat& content = {})
{
    cv::Mat scene(kRegion, CV_8UC1);
    const double angle = degrees * CV_PI / 180;
    const double c = std::cos(angle), s = std::sin(angle);
    for (int y = 0; y < scene.rows; ++y)
        for (int x = 0; x < scene.cols; ++x) {
            const double u = (x * c + y * s) / pitch, v = (-x * s + y * c) / pitch;
            const double fu = u - std::floor(u), fv = v - std::floor(v);
            const bool gap = fu > 0.75 || fv > 0.75;
            int level = 230;
            if (!content.empty()) {
                const int cx = std::clamp(static_cast<int>(std::floor(u) * pitch), 0, content.cols - 1);
                const int cy = std::clamp(static_cast<int>(std::floor(v) * pitch), 0, content.rows - 1);
                level = content.at<std::uint8_t>(cy, cx) ? 230 : 25;
            }
            scene.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>(gap ? 15 : level);
        }
    // The lens softens the grid a little, as at the distance a code on a screen is held.
    cv::GaussianBlur(scene, scene, {0, 0}, 0.35 * pitch);
    return scene;
}

// Two line gratings of nearly the same pitch laid over each other: broad moire bands.
cv::Mat moire(double pitch, double degrees)
{
    cv::Mat scene(kRegion, CV_8UC1);
    const double angle = degrees * CV_PI / 180;
    for (int y = 0; y < scene.rows; ++y)
        for (int x = 0; x < scene.cols; ++x) {
            const double a = std::sin(2 * CV_PI * x / pitch);
            const double b = std::sin(2 * CV_PI * (x * std::cos(angle) + y * std::sin(angle)) / (pitch * 1.03));
            scene.at<std::uint8_t>(y, x) = cv::saturate_cast<std::uint8_t>(128 + 60 * a + 60 * b);
        }
    return scene;
}

cv::Mat checkerboard(int period)
{
    cv::Mat scene(kRegion, CV_8UC1);
    for (int y = 0; y < scene.rows; ++y)
        for (int x = 0; x < scene.cols; ++x)
            scene.at<std::uint8_t>(y, x) = ((x / period + y / period) % 2) ? 0 : 255;
    return scene;
}

// A short run of bytes repeated through the whole region, rows running on: the shape of the
// fuzzer's find that held zxing-cpp 2.3's QR finder for minutes on its inverted pass.
cv::Mat repeatedBytes(const std::vector<std::uint8_t>& pattern, cv::Size size, int stride)
{
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(stride) * static_cast<std::size_t>(size.height));
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = pattern[i % pattern.size()];
    return cv::Mat(size, CV_8UC1, bytes.data(), static_cast<std::size_t>(stride)).clone();
}

// A small tile repeated over the whole region, as a tiled background is: `side` pixels square, of
// random levels (two levels where `binary`), the same tile for the same seed.
cv::Mat tiled(int side, bool binary, unsigned seed)
{
    cv::Mat tile(side, side, CV_8UC1);
    cv::RNG random(seed);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
            tile.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>(binary ? (random.uniform(0, 2) ? 230 : 30) : random.uniform(0, 256));
    cv::Mat scene;
    cv::repeat(tile, kRegion.height / side + 1, kRegion.width / side + 1, scene);
    return scene(cv::Rect({0, 0}, kRegion)).clone();
}

// A tile of dark dots on a light ground with a thin cross-hatch, softened as a lens would: a
// wallpaper's or a cloth's print.
cv::Mat dottedTiles(int side)
{
    cv::Mat tile(side, side, CV_8UC1, cv::Scalar(220));
    cv::circle(tile, {side / 2, side / 2}, side / 4, cv::Scalar(40), cv::FILLED);
    cv::line(tile, {0, 0}, {side - 1, 0}, cv::Scalar(90));
    cv::line(tile, {0, 0}, {0, side - 1}, cv::Scalar(90));
    cv::Mat scene;
    cv::repeat(tile, kRegion.height / side + 1, kRegion.width / side + 1, scene);
    scene = scene(cv::Rect({0, 0}, kRegion)).clone();
    cv::GaussianBlur(scene, scene, {0, 0}, 0.6);
    return scene;
}

// A picture placed in the middle of a white region of the scan region's size.
cv::Mat onWhiteRegion(const cv::Mat& picture)
{
    return testing::placeOnWhite(picture, kRegion, {(kRegion.width - picture.cols) / 2, (kRegion.height - picture.rows) / 2});
}

cv::Mat noise(double sigma)
{
    cv::Mat scene(kRegion, CV_8UC1, cv::Scalar(128));
    cv::Mat grain(kRegion, CV_16SC1);
    cv::randn(grain, 0, sigma);
    cv::Mat widened;
    scene.convertTo(widened, CV_16SC1);
    widened += grain;
    widened.convertTo(scene, CV_8UC1);
    return scene;
}

cv::Mat qrOnScreen(double pitch)
{
    const cv::Mat code = testing::renderCode(ZXing::BarcodeFormat::QRCode, "https://example.org/on-a-screen", {300, 300});
    return screenGrid(pitch, 0, testing::placeOnWhite(code, kRegion, {(kRegion.width - 300) / 2, 90}));
}

struct Scene {
    std::string name;
    cv::Mat region;
};

std::vector<Scene> scenes()
{
    const std::vector<std::uint8_t> fuzzPattern{0xF0, 0x00, 0x23, 0xFF, 0x2C, 0x01, 0x01, 0x01, 0x01, 0xEA, 0x23, 0xFF};
    // The fuzzer's later find, which holds zxing-cpp 2.3's QR Code finder for seconds with the
    // program's options: 40 bytes through a 531x334 picture in rows of 580.
    const std::vector<std::uint8_t> pairingPattern{0x30, 0x5F, 0x5F, 0x63, 0x78, 0x78, 0x61, 0x62, 0x69, 0x76,
                                                   0x31, 0x32, 0x30, 0x5F, 0x5F, 0x73, 0x69, 0x5F, 0x63, 0x6C,
                                                   0x61, 0x73, 0x73, 0x5F, 0x74, 0x79, 0x2A, 0x70, 0x65, 0x5F,
                                                   0x02, 0x12, 0x69, 0x6E, 0x01, 0x01, 0x07, 0x00, 0x0C, 0x7F};
    return {
        {"screen grid, 2.3 px pitch", screenGrid(2.3, 0)},
        {"screen grid, 3.1 px pitch, 2 deg", screenGrid(3.1, 2)},
        {"screen grid, 4.6 px pitch, 7 deg", screenGrid(4.6, 7)},
        {"moire, 3 px gratings, 4 deg", moire(3, 4)},
        {"moire, 6 px gratings, 1 deg", moire(6, 1)},
        {"checkerboard, 2 px", checkerboard(2)},
        {"checkerboard, 5 px", checkerboard(5)},
        {"repeated 12 bytes, 494x564 in 570-byte rows (the fuzzer's find)", repeatedBytes(fuzzPattern, {494, 564}, 570)},
        {"repeated 12 bytes, 929-byte rows", repeatedBytes(fuzzPattern, kRegion, 929)},
        {"repeated 12 bytes, packed rows", repeatedBytes(fuzzPattern, kRegion, kRegion.width)},
        {"repeated 40 bytes, 531x334 in 580-byte rows (the fuzzer's later find)", repeatedBytes(pairingPattern, {531, 334}, 580)},
        {"the same in the middle of a white region", onWhiteRegion(repeatedBytes(pairingPattern, {531, 334}, 580))},
        {"repeated 40 bytes, packed rows", repeatedBytes(pairingPattern, kRegion, kRegion.width)},
        {"tiled: a 4x4 tile of two levels", tiled(4, true, 1)},
        {"tiled: a 7x7 tile of two levels", tiled(7, true, 2)},
        {"tiled: a 12x12 tile of two levels", tiled(12, true, 3)},
        {"tiled: a 5x5 tile of random levels", tiled(5, false, 4)},
        {"tiled: a 16x16 tile of random levels", tiled(16, false, 5)},
        {"tiled: 10 px dots with a cross-hatch", dottedTiles(10)},
        {"tiled: 20 px dots with a cross-hatch", dottedTiles(20)},
        {"fine noise, sigma 20", noise(20)},
        {"fine noise, sigma 60", noise(60)},
        {"QR Code on a screen, 2.3 px pitch", qrOnScreen(2.3)},
        {"QR Code on a screen, 3.1 px pitch", qrOnScreen(3.1)},
    };
}

struct Timing {
    bool finished = false;
    double medianMs = 0;
    double worstMs = 0;
    bool read = false;
};

// Decodes `region` `repeats` times in a child process and reports the median and worst time,
// or that the child had not finished by the deadline (then it is killed).
Timing timeDecodes(const ReaderOptions& reader, const cv::Mat& region, int repeats, int deadlineSeconds)
{
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) {
        std::perror("pipe");
        std::exit(1);
    }
    const pid_t child = fork();
    if (child < 0) {
        std::perror("fork");
        std::exit(1);
    }
    if (child == 0) {
        close(pipeEnds[0]);
        testing::SilentTone tone;
        std::vector<double> ms;
        bool readOne = false;
        for (int i = 0; i < repeats; ++i) {
            std::ostringstream out;
            const auto started = std::chrono::steady_clock::now();
            readOne = decodeImage(reader, region, out, tone) == ReadReport::printed;
            ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
        }
        std::sort(ms.begin(), ms.end());
        const double result[3] = {ms[ms.size() / 2], ms.back(), readOne ? 1.0 : 0.0};
        const bool written = write(pipeEnds[1], result, sizeof result) == static_cast<ssize_t>(sizeof result);
        _exit(written ? 0 : 1);
    }
    close(pipeEnds[1]);
    Timing timing;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(deadlineSeconds);
    int status = 0;
    pid_t ended = 0;
    while ((ended = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        usleep(10'000);
    if (ended == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    } else if (ended == child && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        double result[3];
        if (read(pipeEnds[0], result, sizeof result) == static_cast<ssize_t>(sizeof result))
            timing = {true, result[0], result[1], result[2] != 0};
    }
    close(pipeEnds[0]);
    return timing;
}

std::string cell(const Timing& timing, int deadlineSeconds)
{
    char text[64];
    if (!timing.finished)
        std::snprintf(text, sizeof text, "over %d s", deadlineSeconds);
    else
        std::snprintf(text, sizeof text, "%.1f / %.1f%s", timing.medianMs, timing.worstMs, timing.read ? " (read)" : "");
    return text;
}

} // namespace
} // namespace quodline::bench

int main(int argc, char** argv)
{
    using namespace quodline;
    using namespace quodline::bench;
    const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    const int deadlineSeconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 30;
    const ReaderOptions programs = makeReader();
    ReaderOptions invertedRetry = makeReader();
    const std::optional<ReaderOptions> inverted =
        setInvertedRetry(invertedRetry, true) ? std::optional<ReaderOptions>(invertedRetry) : std::nullopt;

    std::printf("decode time of one region, ms, median / worst of %d (a child per cell, killed after %d s)\n", repeats,
                deadlineSeconds);
    std::printf("| scene | plain | sharpened | plain, inverted retry | sharpened, inverted retry |\n|---|---|---|---|---|\n");
    // The worst single decode with the program's options: what a given-up decode can cost.
    double worstMs = 0;
    bool worstOverDeadline = false;
    std::string worstScene = "none";
    const auto timed = [&](const Scene& scene, const char* pass, const cv::Mat& region) {
        const Timing timing = timeDecodes(programs, region, repeats, deadlineSeconds);
        const double ms = timing.finished ? timing.worstMs : deadlineSeconds * 1000.0;
        if (ms > worstMs) {
            worstMs = ms;
            worstOverDeadline = !timing.finished;
            worstScene = scene.name + ", " + pass;
        }
        return cell(timing, deadlineSeconds);
    };
    for (const auto& scene : scenes()) {
        cv::Mat blurred, sharpened;
        sharpenRegion(scene.region, blurred, sharpened);
        std::string row = "| " + scene.name + " | " + timed(scene, "plain", scene.region) + " | "
                        + timed(scene, "sharpened", sharpened) + " | ";
        if (inverted)
            row += cell(timeDecodes(*inverted, scene.region, repeats, deadlineSeconds), deadlineSeconds) + " | "
                 + cell(timeDecodes(*inverted, sharpened, repeats, deadlineSeconds), deadlineSeconds) + " |";
        else
            row += "no such option | no such option |";
        std::printf("%s\n", row.c_str());
        std::fflush(stdout);
    }
    const std::string worst = worstOverDeadline ? "over " + std::to_string(deadlineSeconds) + " s"
                                                : std::to_string(static_cast<long long>(std::lround(worstMs))) + " ms";
    std::printf("\nworst decode with the program's options, zxing-cpp %d.%d.%d: %s (%s); the loop gives a decode up "
                "after %lld ms\n",
                ZXING_VERSION_MAJOR, ZXING_VERSION_MINOR, ZXING_VERSION_PATCH, worst.c_str(), worstScene.c_str(),
                static_cast<long long>(DecodeLimits{}.limit.count()));
}
