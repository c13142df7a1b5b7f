// Writes a recording for the end-to-end tests and benchmarks: a folder of PNG frames frame0000.png,
// frame0001.png, ... that the webcam stand-in plays at the camera's frame rate, one a frame period.
//
//   makeRecording DIR grey N            N frames of flat grey 200
//   makeRecording DIR codes [TAIL]      a QR Code "first" held for a third of a second, then a Code 128
//                                       "second", with empty frames around, TAIL of them at the end
//                                       (30 by default: 2.3 s in all at 30 fps)
//   makeRecording DIR showcase N        N frames of a QR Code held in the scan region
//   makeRecording DIR hostile N         N frames of a QR Code holding terminal controls (listed below)
//   makeRecording DIR split N M         N frames of a QR Code "before", then M of one "after"
//   makeRecording DIR numbered I H A    I empty frames, then H frames each with a QR Code of its own
//                                       frame number ("frame 0042"), then A empty frames
//   makeRecording DIR textures C E      at 1280x720: 10 empty frames, a frame of a tiled print
//                                       (zxing-cpp 1.4 takes seconds over it, sharpened), a frame of
//                                       a fine periodic texture (2.3's QR Code finder takes seconds
//                                       over it), C frames of a QR Code "after the texture", then E
//                                       of the print and E of the texture again
//   makeRecording DIR print S N C       at 1280x720: 10 empty frames, N frames of a tiled print of
//                                       S-pixel tiles (at 10, 2.3 takes over a minute over each),
//                                       then C frames of a QR Code "after the print"
#include "support/codes.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using quodline::testing::asColourFrame;
using quodline::testing::placeOnWhite;
using quodline::testing::renderCode;

namespace {

const cv::Size kVga{640, 480};

fs::path framePath(const fs::path& dir, int index)
{
    char name[32];
    std::snprintf(name, sizeof name, "frame%04d.png", index);
    return dir / name;
}

// Repeated frames are hard links of one file: long recordings stay cheap to write.
void writeRepeated(const fs::path& dir, const cv::Mat& frame, int first, int count)
{
    const fs::path original = framePath(dir, first);
    cv::imwrite(original.string(), frame);
    for (int i = 1; i < count; ++i)
        fs::create_hard_link(original, framePath(dir, first + i));
}

// A window title, a clipboard write (OSC 52), a screen clear, DEL, and a C1 CSI in UTF-8, around
// UTF-8 text and a CRLF line break that must reach a terminal as they are.
const std::string kHostile = "\x1B]0;owned\x07\x1B]52;c;ZWNobyBvd25lZA==\x07\x1B[2J\x7F\xC2\x9B" "31m caf\xC3\xA9\r\nline two";

cv::Mat codeFrame(ZXing::BarcodeFormat format, const std::string& text, cv::Size size)
{
    const cv::Mat code = renderCode(format, text, size, ZXing::CharacterSet::UTF8);
    return asColourFrame(placeOnWhite(code, kVga, {(kVga.width - code.cols) / 2, (kVga.height - code.rows) / 2}));
}

// A 1280x720 frame holding the fuzzer's find that held zxing-cpp 2.3's QR Code finder for 7 s: a
// run of 40 bytes repeated through a 531x334 picture in rows of 580, in the middle of the scan
// region, white around it.
cv::Mat textureFrame()
{
    const std::uint8_t pattern[] = {0x30, 0x5F, 0x5F, 0x63, 0x78, 0x78, 0x61, 0x62, 0x69, 0x76,
                                    0x31, 0x32, 0x30, 0x5F, 0x5F, 0x73, 0x69, 0x5F, 0x63, 0x6C,
                                    0x61, 0x73, 0x73, 0x5F, 0x74, 0x79, 0x2A, 0x70, 0x65, 0x5F,
                                    0x02, 0x12, 0x69, 0x6E, 0x01, 0x01, 0x07, 0x00, 0x0C, 0x7F};
    const cv::Size size{531, 334};
    cv::Mat texture(size, CV_8UC1);
    for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x)
            texture.at<std::uint8_t>(y, x) = pattern[static_cast<std::size_t>(y * 580 + x) % sizeof pattern];
    return asColourFrame(placeOnWhite(texture, {1280, 720}, {(1280 - size.width) / 2, (720 - size.height) / 2}));
}

// A 1280x720 frame of a print of `kSide`-pixel tiles (20 by default), a dark dot on a light ground
// with a thin cross-hatch, softened a little as a lens would.
cv::Mat tiledPrintFrame(int kSide = 20)
{
    cv::Mat tile(kSide, kSide, CV_8UC1, cv::Scalar(220));
    cv::circle(tile, {kSide / 2, kSide / 2}, kSide / 4, cv::Scalar(40), cv::FILLED);
    cv::line(tile, {0, 0}, {kSide - 1, 0}, cv::Scalar(90));
    cv::line(tile, {0, 0}, {0, kSide - 1}, cv::Scalar(90));
    cv::Mat print;
    cv::repeat(tile, 720 / kSide + 1, 1280 / kSide + 1, print);
    print = print(cv::Rect(0, 0, 1280, 720)).clone();
    cv::GaussianBlur(print, print, {0, 0}, 0.6);
    return asColourFrame(print);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::cerr << "usage: makeRecording DIR grey N | codes [TAIL] | showcase N | hostile N | split N M | numbered I H A | textures C E | print S N C\n";
        return 2;
    }
    const fs::path dir = argv[1];
    const std::string kind = argv[2];
    const auto number = [&](int at) { return argc > at ? std::stoi(argv[at]) : 0; };
    const int count = number(3);
    fs::create_directories(dir);

    const cv::Mat white(kVga, CV_8UC3, cv::Scalar::all(255));
    if (kind == "grey") {
        writeRepeated(dir, cv::Mat(kVga, CV_8UC3, cv::Scalar::all(200)), 0, count);
    } else if (kind == "codes") {
        // The first frames only start the camera and size the images, so the codes come later; the
        // empty frames at the end leave time to read the last code before the recording runs out.
        writeRepeated(dir, white, 0, 10);
        writeRepeated(dir, codeFrame(ZXing::BarcodeFormat::QRCode, "first", {200, 200}), 10, 10);
        writeRepeated(dir, white, 20, 10);
        writeRepeated(dir, codeFrame(ZXing::BarcodeFormat::Code128, "second", {360, 120}), 30, 10);
        writeRepeated(dir, white, 40, argc > 3 ? count : 30);
    } else if (kind == "showcase") {
        writeRepeated(dir, codeFrame(ZXing::BarcodeFormat::QRCode, "Quodline", {220, 220}), 0, count);
    } else if (kind == "split") {
        writeRepeated(dir, codeFrame(ZXing::BarcodeFormat::QRCode, "before", {200, 200}), 0, count);
        writeRepeated(dir, codeFrame(ZXing::BarcodeFormat::QRCode, "after", {200, 200}), count, number(4));
    } else if (kind == "numbered") {
        const int held = number(4);
        writeRepeated(dir, white, 0, count);
        for (int i = count; i < count + held; ++i) {
            char text[32];
            std::snprintf(text, sizeof text, "frame %04d", i);
            cv::imwrite(framePath(dir, i).string(), codeFrame(ZXing::BarcodeFormat::QRCode, text, {200, 200}));
        }
        writeRepeated(dir, white, count + held, number(5));
    } else if (kind == "textures") {
        const cv::Mat code = renderCode(ZXing::BarcodeFormat::QRCode, "after the texture", {240, 240});
        const int tail = number(4);
        writeRepeated(dir, cv::Mat(cv::Size(1280, 720), CV_8UC3, cv::Scalar::all(255)), 0, 10);
        writeRepeated(dir, tiledPrintFrame(), 10, 1);
        writeRepeated(dir, textureFrame(), 11, 1);
        writeRepeated(dir, asColourFrame(placeOnWhite(code, {1280, 720}, {520, 240})), 12, count);
        writeRepeated(dir, tiledPrintFrame(), 12 + count, tail);
        writeRepeated(dir, textureFrame(), 12 + count + tail, tail);
    } else if (kind == "print") {
        const cv::Mat code = renderCode(ZXing::BarcodeFormat::QRCode, "after the print", {240, 240});
        writeRepeated(dir, cv::Mat(cv::Size(1280, 720), CV_8UC3, cv::Scalar::all(255)), 0, 10);
        writeRepeated(dir, tiledPrintFrame(count), 10, number(4));
        writeRepeated(dir, asColourFrame(placeOnWhite(code, {1280, 720}, {520, 240})), 10 + number(4), number(5));
    } else if (kind == "hostile") {
        writeRepeated(dir, codeFrame(ZXing::BarcodeFormat::QRCode, kHostile, {240, 240}), 0, count);
    } else {
        std::cerr << "unknown recording: " << kind << "\n";
        return 2;
    }
    return 0;
}
