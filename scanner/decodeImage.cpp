#include "scanner/decodeImage.h"

#include "bridge/OpenCVBitmapSource.h"

#include <ZXing/ReadBarcode.h>

#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace quodline {

namespace {

constexpr int kToneHz = 440;
constexpr std::chrono::milliseconds kToneDuration{100};

template <typename Options, typename = void>
struct OffersInvertedRetry : std::false_type {};
template <typename Options>
struct OffersInvertedRetry<Options, std::void_t<decltype(std::declval<Options&>().setTryInvert(false))>>
    : std::true_type {};

template <typename Options>
bool setInvertedRetryOf(Options& options, [[maybe_unused]] bool on)
{
    if constexpr (OffersInvertedRetry<Options>::value) {
        options.setTryInvert(on);
        return true;
    } else {
        return false;
    }
}

} // namespace

ReaderOptions makeReader()
{
    using ZXing::BarcodeFormat;
    ReaderOptions reader;
    reader
        .setFormats(BarcodeFormat::QRCode | BarcodeFormat::DataMatrix | BarcodeFormat::Aztec | BarcodeFormat::UPCA
                    | BarcodeFormat::UPCE | BarcodeFormat::EAN8 | BarcodeFormat::EAN13 | BarcodeFormat::Code128
                    | BarcodeFormat::Code39 | BarcodeFormat::ITF)
        .setBinarizer(ZXing::Binarizer::GlobalHistogram)
        .setTryHarder(false)
        .setTryRotate(false)
        .setTryDownscale(false)
        // Code 39 as its own 43 characters: the full-ASCII reading (on by default from zxing-cpp
        // 2.0) would turn "+A$M/A%U" into "a", CR, "!", NUL, bytes the symbol does not hold as such.
        .setTryCode39ExtendedMode(false)
        .setMaxNumberOfSymbols(1);
    // zxing-cpp 2.x retries every frame that reads nothing on an inverted copy (light modules on
    // dark), and does so by default; 1.4 has no such retry. Off, so that a frame costs one pass and
    // reads the same on every release: the inverted pass is also where the QR finder can spend
    // minutes on a fine periodic texture, as a screen's pixel grid seen by a webcam.
    setInvertedRetry(reader, false);
    return reader;
}

bool setInvertedRetry(ReaderOptions& reader, bool on) { return setInvertedRetryOf(reader, on); }

std::optional<std::string> readWithLibrary(const cv::Mat& region, const ReaderOptions& reader)
{
    const OpenCVBitmapSource source(region);
    const ZXing::Result result = ZXing::ReadBarcode(source.view(), reader);
    if (!result.isValid())
        return std::nullopt;
    // bytes(), not text(): the text would be converted to UTF-8, and users get what the symbol holds.
    const ZXing::ByteArray& bytes = result.bytes();
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::optional<std::string> readSymbol(const ReaderOptions& reader, const cv::Mat& region, const SymbolReader& read)
{
    // The decoder reports "nothing read" as an invalid result, but it can also throw a logic error
    // on an image it trips over (its Aztec detector indexes past the edge of some thin images). Such
    // a frame has no read, like any other.
    try {
        return read(region, reader);
    } catch (const std::logic_error&) {
        return std::nullopt;
    }
}

ReadReport decodeImage(const ReaderOptions& reader, const cv::Mat& region, std::ostream& out, Tone& tone,
                       OutputForm form)
{
    const std::optional<std::string> bytes = readSymbol(reader, region);
    if (!bytes)
        return ReadReport::nothing;
    return reportRead(*bytes, out, tone, form);
}

ReadReport reportRead(const std::string& bytes, std::ostream& out, Tone& tone, OutputForm form)
{
    const std::string line = (form == OutputForm::terminal ? showControls(bytes) : bytes) + '\n';
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
    out.flush();
    // The beep tells the user the read is safely out; a line lost to a full disk or a closed
    // descriptor must not be confirmed.
    if (!out)
        return ReadReport::outputFailed;
    tone.play(kToneHz, kToneDuration);
    return ReadReport::printed;
}

std::string showControls(std::string_view bytes)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string shown;
    shown.reserve(bytes.size());
    const auto escape = [&](unsigned char byte) {
        shown += "\\x";
        shown += kHex[byte >> 4];
        shown += kHex[byte & 0xF];
    };
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        const unsigned char next = i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) : 0;
        if ((byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') || byte == 0x7F) {
            escape(byte);
        } else if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {
            escape(byte);
            escape(next);
            ++i;
        } else {
            shown += static_cast<char>(byte);
        }
    }
    return shown;
}

} // namespace quodline
