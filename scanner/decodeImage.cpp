#include "scanner/decodeImage.h"

#include "bridge/OpenCVBitmapSource.h"

#include <ZXing/ReadBarcode.h>

#include <stdexcept>

namespace quodline {

namespace {

constexpr int kToneHz = 440;
constexpr std::chrono::milliseconds kToneDuration{100};

// The decoder reports "nothing read" as an invalid result, but it can also throw a logic error on
// an image it trips over (its Aztec detector indexes past the edge of some thin images). Such a
// frame has no read, like any other; errors of other kinds still propagate.
ZXing::Result readBarcode(const ZXing::ImageView& view, const ZXing::DecodeHints& reader)
{
    try {
        return ZXing::ReadBarcode(view, reader);
    } catch (const std::logic_error&) {
        return {};
    }
}

} // namespace

ZXing::DecodeHints makeReader()
{
    using ZXing::BarcodeFormat;
    return ZXing::DecodeHints()
        .setFormats(BarcodeFormat::QRCode | BarcodeFormat::DataMatrix | BarcodeFormat::Aztec | BarcodeFormat::UPCA
                    | BarcodeFormat::UPCE | BarcodeFormat::EAN8 | BarcodeFormat::EAN13 | BarcodeFormat::Code128
                    | BarcodeFormat::Code39 | BarcodeFormat::ITF)
        .setBinarizer(ZXing::Binarizer::GlobalHistogram)
        .setTryHarder(false)
        .setTryRotate(false)
        .setTryDownscale(false)
        .setMaxNumberOfSymbols(1);
}

void decodeImage(const ZXing::DecodeHints& reader, const cv::Mat& region, std::ostream& out, Tone& tone)
{
    const OpenCVBitmapSource source(region);
    const ZXing::Result result = readBarcode(source.view(), reader);
    if (!result.isValid())
        return;

    // bytes(), not text(): the text would be converted to UTF-8, and users get what the symbol holds.
    const ZXing::ByteArray& bytes = result.bytes();
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.put('\n');
    out.flush();
    tone.play(kToneHz, kToneDuration);
}

} // namespace quodline
