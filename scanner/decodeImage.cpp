#include "scanner/decodeImage.h"

#include "bridge/OpenCVBitmapSource.h"

#include <ZXing/ReadBarcode.h>

namespace quodline {

namespace {

constexpr int kToneHz = 440;
constexpr std::chrono::milliseconds kToneDuration{100};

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
    const ZXing::Result result = ZXing::ReadBarcode(source.view(), reader);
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
