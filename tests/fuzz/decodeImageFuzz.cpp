// Arbitrary regions through the decoding step and the bridge's reads, decoded as the scan loop
// decodes them: on a thread of their own, given up past the loop's limit. What is checked beyond
// the sanitizers' findings is the loop's own promise: a decode answers, or is given up, within the
// limit, whatever the region (the decoder itself can take seconds over some).
//
// Input: width (2 bytes), height (2 bytes), extra row padding (1 byte), then pixels. Sizes are
// bounded so that each run stays quick; pixels shorter than the region repeat from the start.
#include "bridge/OpenCVBitmapSource.h"
#include "scanner/decodeImage.h"
#include "scanner/decodeThread.h"
#include "support/codes.h"
#include "support/scriptedDevices.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace {

constexpr int kMaxSide = 640;
// What a start, a copy of the region and the wake-up may add to the limit on a loaded machine in
// this build.
constexpr std::chrono::seconds kSlack{2};

int side(const std::uint8_t* bytes) { return (bytes[0] | bytes[1] << 8) % (kMaxSide + 1); }

// The fuzzer ends with exit(); a given-up decode may still be inside the decoder then, whose static
// tables exit would destroy under it. As the program does, it then ends at once. The decoder's
// statics are made before this is registered (by a decode of each kind of symbol), so that they are
// destroyed after it runs, not before.
void endAtOnceWhileGivenUpDecodesRun()
{
    if (quodline::givenUpDecodesRunning() > 0) {
        std::fflush(nullptr);
        std::_Exit(0);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    using ZXing::BarcodeFormat;
    const quodline::ReaderOptions reader = quodline::makeReader();
    for (const BarcodeFormat format : {BarcodeFormat::QRCode, BarcodeFormat::DataMatrix, BarcodeFormat::Aztec,
                                       BarcodeFormat::EAN13, BarcodeFormat::Code128, BarcodeFormat::ITF}) {
        const bool linear = format == BarcodeFormat::EAN13 || format == BarcodeFormat::Code128 || format == BarcodeFormat::ITF;
        const char* text = format == BarcodeFormat::EAN13 ? "5901234123457" : format == BarcodeFormat::ITF ? "00123456789012" : "warm";
        const cv::Mat code = quodline::testing::renderCode(format, text, linear ? cv::Size(200, 40) : cv::Size(80, 80));
        quodline::readSymbol(reader, quodline::testing::placeOnWhite(code, {code.cols + 20, code.rows + 20}, {10, 10}));
    }
    std::atexit(endAtOnceWhileGivenUpDecodesRun);
    return 0;
}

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
    static const quodline::DecodeLimits limits;
    static quodline::testing::SilentTone tone;
    quodline::DecodeThread decoder(reader, limits);
    // While the most given-up decodes allowed still run, the loop decodes nothing, and so here.
    if (!decoder.start(region))
        return 0;
    const auto started = std::chrono::steady_clock::now();
    if (decoder.waitUntil(started + limits.limit)) {
        std::ostringstream out;
        if (const auto bytes = decoder.answer())
            quodline::reportRead(*bytes, out, tone, quodline::OutputForm::exact);
    } else {
        decoder.giveUp();
    }
    if (std::chrono::steady_clock::now() - started > limits.limit + kSlack) {
        std::fprintf(stderr, "a decode was neither answered nor given up within the limit\n");
        std::abort();
    }
    return 0;
}
