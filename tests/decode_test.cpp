#include "scanner/decodeImage.h"
#include "support/codes.h"
#include "support/scriptedDevices.h"

#include <gtest/gtest.h>

#include <ZXing/ReadBarcode.h>

#include <opencv2/core.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>

namespace quodline {
namespace {

using ZXing::BarcodeFormat;
using testing::Beep;

struct Decoded {
    std::string out;
    std::vector<Beep> beeps;
};

Decoded decode(const cv::Mat& region)
{
    std::ostringstream out;
    testing::RecordingTone tone;
    decodeImage(makeReader(), region, out, tone);
    return {out.str(), tone.beeps};
}

// A code rendered on a white region a little larger than itself, as it sits in a camera's view.
cv::Mat regionWith(BarcodeFormat format, const std::string& text,
                   ZXing::CharacterSet encoding = ZXing::CharacterSet::Unknown)
{
    const bool linear = ZXing::BarcodeFormats(BarcodeFormat::LinearCodes).testFlag(format);
    const cv::Mat code = testing::renderCode(format, text, linear ? cv::Size(360, 90) : cv::Size(160, 160), encoding);
    return testing::placeOnWhite(code, {code.cols + 60, code.rows + 60}, {30, 30});
}

struct Symbology {
    BarcodeFormat format;
    std::string text;
};

void PrintTo(const Symbology& symbology, std::ostream* os) { *os << ZXing::ToString(symbology.format); }

class EverySymbology : public ::testing::TestWithParam<Symbology> {};

TEST_P(EverySymbology, PrintsTheExactTextAsOneLineAndBeepsOnce)
{
    const Decoded decoded = decode(regionWith(GetParam().format, GetParam().text));
    EXPECT_EQ(decoded.out, GetParam().text + "\n");
    EXPECT_EQ(decoded.beeps, (std::vector<Beep>{{440, std::chrono::milliseconds(100)}}));
}

INSTANTIATE_TEST_SUITE_P(TenFormats, EverySymbology,
                         ::testing::Values(Symbology{BarcodeFormat::QRCode, "https://example.org/quodline?q=1"},
                                           Symbology{BarcodeFormat::DataMatrix, "Quodline DataMatrix 42"},
                                           Symbology{BarcodeFormat::Aztec, "Aztec: Quodline"},
                                           Symbology{BarcodeFormat::UPCA, "012345678905"},
                                           Symbology{BarcodeFormat::UPCE, "01234565"},
                                           Symbology{BarcodeFormat::EAN8, "96385074"},
                                           Symbology{BarcodeFormat::EAN13, "5901234123457"},
                                           Symbology{BarcodeFormat::Code128, "Quodline-128 abc"},
                                           Symbology{BarcodeFormat::Code39, "QUODLINE 39"},
                                           Symbology{BarcodeFormat::ITF, "00123456789012"}),
                         [](const auto& testCase) {
                             std::string name = ZXing::ToString(testCase.param.format);
                             name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                             return name;
                         });

ZXing::Result readWith(const quodline::ReaderOptions& reader, const cv::Mat& region)
{
    return ZXing::ReadBarcode({region.data, region.cols, region.rows, ZXing::ImageFormat::Lum, static_cast<int>(region.step)},
                              reader);
}

// A GS1 DataBar (omnidirectional) symbol, which the library reads but cannot write, drawn from its
// 46 element widths: guard, outer character, finder, inner character, and the same mirrored on the
// right. Each character's odd and even element widths are listed as the reader counts them, from the
// symbol's outer edge inwards; the finders are chosen to match the check value of those widths.
cv::Mat dataBarRegion()
{
    using Widths = std::array<int, 4>;
    struct Character {
        Widths odd;
        Widths even;
        // The reader's weighting of a character's widths in the symbol's check value.
        int checksumPortion() const
        {
            const auto portion = [](const Widths& w) { return w[0] + 9 * w[1] + 81 * w[2] + 729 * w[3]; };
            return portion(odd) + 3 * portion(even);
        }
    };
    const Character outerLeft{{1, 2, 3, 4}, {1, 1, 2, 2}}; // 16 modules
    const Character innerLeft{{1, 2, 2, 2}, {1, 2, 2, 3}}; // 15 modules
    const Character outerRight{{1, 2, 2, 3}, {1, 2, 2, 3}};
    const Character innerRight{{1, 2, 2, 2}, {1, 2, 2, 3}};
    const int check = (outerLeft.checksumPortion() + 4 * innerLeft.checksumPortion()
                       + 16 * (outerRight.checksumPortion() + 4 * innerRight.checksumPortion()))
                    % 79;
    // Finder pairs (left, right), 0..8 each, stand for check values 0..78 in order, skipping the
    // two pairs (0, 8) and (8, 0).
    const int finderPair = check + (check >= 8) + (check >= 71);
    const int leftFinder = finderPair / 9;
    const int rightFinder = finderPair % 9;
    const int finders[9][5] = {{3, 8, 2, 1, 1}, {3, 5, 5, 1, 1}, {3, 3, 7, 1, 1}, {3, 1, 9, 1, 1}, {2, 7, 4, 1, 1},
                               {2, 5, 6, 1, 1}, {2, 3, 8, 1, 1}, {1, 5, 7, 1, 1}, {1, 3, 9, 1, 1}};

    std::vector<int> elements{1, 1}; // left guard: space, bar
    const auto outward = [&](const Character& c) { // read from its left edge
        for (std::size_t i = 0; i < 4; ++i)
            elements.insert(elements.end(), {c.odd[i], c.even[i]});
    };
    const auto inward = [&](const Character& c) { // read from its right edge
        for (std::size_t i = 4; i-- > 0;)
            elements.insert(elements.end(), {c.even[i], c.odd[i]});
    };
    outward(outerLeft);
    elements.insert(elements.end(), std::begin(finders[leftFinder]), std::end(finders[leftFinder]));
    inward(innerLeft);
    outward(innerRight);
    elements.insert(elements.end(), std::rbegin(finders[rightFinder]), std::rend(finders[rightFinder]));
    inward(outerRight);
    elements.insert(elements.end(), {1, 1}); // right guard: space, bar

    constexpr int kModule = 3;
    cv::Mat region(120, 96 * kModule + 80, CV_8UC1, cv::Scalar(255));
    int x = 40;
    for (std::size_t i = 0; i < elements.size(); ++i) {
        if (i % 2)
            region(cv::Rect(x, 20, elements[i] * kModule, 80)).setTo(0);
        x += elements[i] * kModule;
    }
    return region;
}

// Each symbology that the library reads, and that is not one of the ten, prints nothing: the
// library reads each region when asked for that symbology, so only the program's choice keeps it out.
TEST(DecodeImage, IgnoresSymbologiesOutsideTheTen)
{
    const struct {
        BarcodeFormat format;
        cv::Mat region;
    } cases[] = {
        {BarcodeFormat::PDF417, regionWith(BarcodeFormat::PDF417, "A12345B")},
        {BarcodeFormat::Codabar, regionWith(BarcodeFormat::Codabar, "A12345B")},
        {BarcodeFormat::Code93, regionWith(BarcodeFormat::Code93, "A12345B")},
        {BarcodeFormat::DataBar, dataBarRegion()},
    };
    for (const auto& [format, region] : cases) {
        ASSERT_EQ(readWith(makeReader().setFormats(format), region).format(), format) << ZXing::ToString(format);
        const Decoded decoded = decode(region);
        EXPECT_EQ(decoded.out, "") << ZXing::ToString(format);
        EXPECT_TRUE(decoded.beeps.empty()) << ZXing::ToString(format);
    }
}

// The decoder is not asked to retry: a code that only a rotated pass (a barcode standing upright)
// or a try-harder pass (a thin barcode far from the region's middle rows) would find is not read.
// The library's own call with the retry turned on reads each, so the region is readable.
TEST(DecodeImage, DoesNotRetryRotatedOrHarder)
{
    const cv::Mat code = testing::renderCode(BarcodeFormat::Code128, "retry", {360, 90});
    cv::Mat upright;
    cv::rotate(testing::placeOnWhite(code, {420, 150}, {30, 30}), upright, cv::ROTATE_90_CLOCKWISE);
    const cv::Mat thin = testing::renderCode(BarcodeFormat::Code128, "retry", {360, 16});
    const cv::Mat tall = testing::placeOnWhite(thin, {420, 480}, {30, 8});

    const struct {
        const char* name;
        cv::Mat region;
        quodline::ReaderOptions retry;
    } cases[] = {
        {"upright", upright, makeReader().setTryRotate(true)},
        {"thin near the top", tall, makeReader().setTryHarder(true)},
    };
    for (const auto& c : cases) {
        const ZXing::ImageView view(c.region.data, c.region.cols, c.region.rows, ZXing::ImageFormat::Lum,
                                    static_cast<int>(c.region.step));
        ASSERT_EQ(ZXing::ReadBarcode(view, c.retry).text(), "retry") << c.name;
        const Decoded decoded = decode(c.region);
        EXPECT_EQ(decoded.out, "") << c.name;
        EXPECT_TRUE(decoded.beeps.empty()) << c.name;
    }
}

// The binarizer is the global-histogram one, whose one threshold for the whole region cannot take
// a code under a strong shadow: left to right, the light rises so far that the black modules on the
// right are lighter than the white ones on the left. The library's default binarizer, thresholding
// each neighbourhood on its own, reads it.
TEST(DecodeImage, BinarizesTheRegionWithOneThresholdForAll)
{
    const cv::Mat code = testing::renderCode(BarcodeFormat::QRCode, "shadow", {200, 200});
    cv::Mat region = testing::placeOnWhite(code, {260, 260}, {30, 30});
    for (int y = 0; y < region.rows; ++y)
        for (int x = 0; x < region.cols; ++x) {
            auto& pixel = region.at<std::uint8_t>(y, x);
            pixel = static_cast<std::uint8_t>((pixel ? 120 : 20) + 135 * x / region.cols);
        }
    ASSERT_EQ(readWith(makeReader().setBinarizer(ZXing::Binarizer::LocalAverage), region).text(), "shadow");
    const Decoded decoded = decode(region);
    EXPECT_EQ(decoded.out, "");
    EXPECT_TRUE(decoded.beeps.empty());
}

// No second try on a downscaled copy: a large code whose white modules are a fine checkerboard
// reads only once the copy has averaged the checkerboard away.
TEST(DecodeImage, DoesNotRetryOnADownscaledCopy)
{
    const cv::Mat code = testing::renderCode(BarcodeFormat::QRCode, "downscaled", {560, 560});
    cv::Mat region = testing::placeOnWhite(code, {640, 640}, {40, 40});
    for (int y = 0; y < region.rows; ++y)
        for (int x = 0; x < region.cols; ++x)
            if ((x + y) % 2)
                region.at<std::uint8_t>(y, x) = 0;
    ASSERT_EQ(readWith(makeReader().setTryDownscale(true), region).text(), "downscaled");
    const Decoded decoded = decode(region);
    EXPECT_EQ(decoded.out, "");
    EXPECT_TRUE(decoded.beeps.empty());
}

// No second try on an inverted copy: a code printed light on dark prints nothing, though the same
// region inverted reads.
TEST(DecodeImage, DoesNotRetryOnAnInvertedCopy)
{
    for (const BarcodeFormat format : {BarcodeFormat::QRCode, BarcodeFormat::DataMatrix, BarcodeFormat::Aztec}) {
        const cv::Mat darkOnLight = regionWith(format, "inverted");
        cv::Mat lightOnDark;
        cv::bitwise_not(darkOnLight, lightOnDark);
        ASSERT_EQ(readWith(makeReader(), darkOnLight).text(), "inverted") << ZXing::ToString(format);
        const Decoded decoded = decode(lightOnDark);
        EXPECT_EQ(decoded.out, "") << ZXing::ToString(format);
        EXPECT_TRUE(decoded.beeps.empty()) << ZXing::ToString(format);
    }
}

// Texts the decoder could report otherwise than the symbol holds them: each prints as written.
TEST(DecodeImage, PrintsWhatTheSymbolHoldsWithoutReinterpretingIt)
{
    const struct {
        const char* why;
        BarcodeFormat format;
        std::string text;
    } cases[] = {
        // Pairs that Code 39's full-ASCII extension reads as "a", CR, "!" and NUL.
        {"Code 39 is not read as full ASCII", BarcodeFormat::Code39, "+A$M/A%U"},
        // "X" is the mod-43 check character of "ABC": it is part of the text, not stripped.
        {"Code 39 keeps a check character", BarcodeFormat::Code39, "ABCX"},
        // The GS1 check digit of the first 13 digits is 1, not 4: no check is made.
        {"ITF is not checked as GS1", BarcodeFormat::ITF, "12345678901234"},
    };
    for (const auto& c : cases) {
        const Decoded decoded = decode(regionWith(c.format, c.text));
        EXPECT_EQ(decoded.out, c.text + "\n") << c.why;
        EXPECT_EQ(decoded.beeps.size(), 1u) << c.why;
    }
    // The full-ASCII reading does change the first: the option, not the symbol, keeps it out.
    const ZXing::ByteArray extended =
        readWith(makeReader().setTryCode39ExtendedMode(true), regionWith(BarcodeFormat::Code39, "+A$M/A%U")).bytes();
    EXPECT_EQ(std::string(extended.begin(), extended.end()), std::string("a\r!\0", 4));
}

// Found by fuzzing on zxing-cpp 2.3: on this fine periodic texture (a screen's pixel grid is one)
// the QR finder's search on an inverted copy ran for minutes, freezing the window and ESC. The
// frame reads as nothing, in milliseconds; the bound is only there to fail rather than hang.
TEST(DecodeImage, AFinePeriodicTextureReadsAsNothingPromptly)
{
    constexpr int kWidth = 494, kHeight = 564, kStride = kWidth + 76;
    const std::uint8_t pattern[] = {0xF0, 0x00, 0x23, 0xFF, 0x2C, 0x01, 0x01, 0x01, 0x01, 0xEA, 0x23, 0xFF};
    std::vector<std::uint8_t> pixels(std::size_t{kStride} * kHeight);
    for (std::size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = pattern[i % sizeof pattern];
    const cv::Mat region(kHeight, kWidth, CV_8UC1, pixels.data(), kStride);

    const auto started = std::chrono::steady_clock::now();
    const Decoded decoded = decode(region);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_EQ(decoded.out, "");
}

TEST(DecodeImage, RegionsWithoutACodePrintAndSoundNothing)
{
    cv::Mat noise(320, 426, CV_8UC1);
    cv::randu(noise, 0, 256);
    for (const cv::Mat& region : {cv::Mat(320, 426, CV_8UC1, cv::Scalar(255)), cv::Mat(320, 426, CV_8UC1, cv::Scalar(0)), noise}) {
        const Decoded decoded = decode(region);
        EXPECT_EQ(decoded.out, "");
        EXPECT_TRUE(decoded.beeps.empty());
    }
}

// Found by fuzzing: on this thin region the decoder's Aztec detector reads past the end of its
// bit matrix and throws std::out_of_range. The frame has no read; the run goes on.
TEST(DecodeImage, ARegionTheDecoderTripsOverReadsAsNothing)
{
    constexpr int kStride = 363;
    const std::uint8_t pattern[] = {0xFF, 0x00, 0x1B, 0xFF, 0xFF};
    std::vector<std::uint8_t> pixels(kStride * 7);
    for (std::size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = pattern[i % sizeof pattern];
    const cv::Mat region(7, 123, CV_8UC1, pixels.data(), kStride);

    Decoded decoded;
    EXPECT_NO_THROW(decoded = decode(region));
    EXPECT_EQ(decoded.out, "");
    EXPECT_TRUE(decoded.beeps.empty());
}

TEST(DecodeImage, WritesLineBreaksInTheTextUnchangedThenOneLineFeed)
{
    EXPECT_EQ(decode(regionWith(BarcodeFormat::QRCode, "one\ntwo\r\nthree\n")).out, "one\ntwo\r\nthree\n\n");
}

// Content held in another character set comes out as the bytes the symbol holds, not converted
// to UTF-8: "café" in a Latin-1 byte segment, and "日本" in a Kanji segment (Shift_JIS pairs).
TEST(DecodeImage, WritesTheBytesTheSymbolHoldsWithoutCharacterSetConversion)
{
    const struct {
        ZXing::CharacterSet encoding;
        std::string utf8;
        std::string printed;
    } cases[] = {
        {ZXing::CharacterSet::ISO8859_1, "caf\xC3\xA9", "caf\xE9\n"},
        {ZXing::CharacterSet::Shift_JIS, "\xE6\x97\xA5\xE6\x9C\xAC", "\x93\xFA\x96\x7B\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode(regionWith(BarcodeFormat::QRCode, c.utf8, c.encoding)).out, c.printed) << c.utf8;
}

// What a hostile code holds: a window title, a clipboard write (OSC 52), a screen clear, and a
// C1 CSI in UTF-8, around text in three character sets that must survive as it is.
const std::string kHostile = "\x1B]0;owned\x07\x1B]52;c;ZWNobyBvd25lZA==\x07\x1B[2J\xC2\x9B" "31m\x7F tab\there\r\n"
                             "caf\xC3\xA9 \xE6\x97\xA5";
const std::string kHostileShown = "\\x1B]0;owned\\x07\\x1B]52;c;ZWNobyBvd25lZA==\\x07\\x1B[2J\\xC2\\x9B" "31m\\x7F tab\there\r\n"
                                  "caf\xC3\xA9 \xE6\x97\xA5";

TEST(ShowControls, MakesWhatATerminalWouldObeyVisibleAndKeepsEverythingElse)
{
    const struct {
        std::string bytes;
        std::string shown;
    } cases[] = {
        {"plain text 123", "plain text 123"},
        {std::string("\x00\x01\x08\x0B\x0C\x1B\x1F", 7), "\\x00\\x01\\x08\\x0B\\x0C\\x1B\\x1F"},
        {"\t\n\r", "\t\n\r"},
        {"\x7F", "\\x7F"},
        {"\xC2\x80\xC2\x9F", "\\xC2\\x80\\xC2\\x9F"},
        {"\xC2\xA0\xC2\xA9 \xC2", "\xC2\xA0\xC2\xA9 \xC2"},  // NBSP, (c), and a lone lead byte at the end
        {"\xC2\x7F", "\xC2\\x7F"},                           // C2 then DEL is no C1 control: DEL alone is shown
        {"caf\xE9 \x93\xFA\x96\x7B", "caf\xE9 \x93\xFA\x96\x7B"}, // Latin-1 and Shift_JIS bytes
        {"C:\\x1B", "C:\\x1B"},                                    // a backslash of the code's own stays
        {kHostile, kHostileShown},
    };
    for (const auto& c : cases)
        EXPECT_EQ(showControls(c.bytes), c.shown) << c.bytes;
}

TEST(DecodeImage, ShowsAHostileCodesControlsOnATerminalAndKeepsThemExactElsewhere)
{
    const cv::Mat region = regionWith(BarcodeFormat::QRCode, kHostile, ZXing::CharacterSet::UTF8);
    for (const auto& [form, printed] : {std::pair{OutputForm::terminal, kHostileShown}, std::pair{OutputForm::exact, kHostile}}) {
        std::ostringstream out;
        testing::RecordingTone tone;
        EXPECT_EQ(decodeImage(makeReader(), region, out, tone, form), ReadReport::printed);
        EXPECT_EQ(out.str(), printed + "\n");
        EXPECT_EQ(tone.beeps.size(), 1u);
    }
}

// Nothing taken, part of the line taken, or the whole line taken into the stream's buffer and lost
// when it is flushed: in none is the read confirmed.
TEST(DecodeImage, ALineThatCannotBeWrittenIsNotConfirmed)
{
    const cv::Mat region = regionWith(BarcodeFormat::QRCode, "lost");
    testing::FillingDisk full(0);
    testing::FillingDisk fillsUp(2);
    testing::FailingFlush failsOnFlush;
    for (std::streambuf* output : std::initializer_list<std::streambuf*>{&full, &fillsUp, &failsOnFlush}) {
        std::ostream out(output);
        testing::RecordingTone tone;
        EXPECT_EQ(decodeImage(makeReader(), region, out, tone), ReadReport::outputFailed);
        EXPECT_TRUE(tone.beeps.empty());
    }
}

TEST(DecodeImage, ReportsOnlyOneOfSeveralCodes)
{
    const cv::Mat first = testing::renderCode(BarcodeFormat::QRCode, "first", {120, 120});
    const cv::Mat second = testing::renderCode(BarcodeFormat::DataMatrix, "second", {120, 120});
    cv::Mat region = testing::placeOnWhite(first, {320, 160}, {10, 20});
    second.copyTo(region(cv::Rect({180, 20}, second.size())));
    const Decoded decoded = decode(region);
    EXPECT_TRUE(decoded.out == "first\n" || decoded.out == "second\n") << decoded.out;
    EXPECT_EQ(decoded.beeps.size(), 1u);
}

} // namespace
} // namespace quodline
