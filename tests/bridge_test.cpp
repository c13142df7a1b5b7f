#include "bridge/OpenCVBitmapSource.h"
#include "scanner/decodeImage.h"
#include "support/codes.h"
#include "support/scriptedDevices.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace quodline {
namespace {

// A 5x3 region inside a 9x4 image: every image row carries 4 bytes past the region's width, and
// those bytes (0xEE) must never reach the decoder.
class PaddedRegion : public ::testing::Test {
protected:
    PaddedRegion() : image(4, 9, CV_8UC1, cv::Scalar(0xEE)), region(image(cv::Rect(0, 0, 5, 3)))
    {
        for (int y = 0; y < region.rows; ++y)
            for (int x = 0; x < region.cols; ++x)
                region.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>(10 * y + x);
    }

    static std::vector<std::uint8_t> packed(const cv::Mat& m)
    {
        std::vector<std::uint8_t> bytes;
        for (int y = 0; y < m.rows; ++y)
            bytes.insert(bytes.end(), m.ptr<std::uint8_t>(y), m.ptr<std::uint8_t>(y) + m.cols);
        return bytes;
    }

    cv::Mat image;
    cv::Mat region;
};

TEST_F(PaddedRegion, ReadsTheRegionAsItStandsWithoutItsRowPadding)
{
    ASSERT_GT(region.step[0], static_cast<std::size_t>(region.cols));
    const OpenCVBitmapSource source(region);
    EXPECT_EQ(source.getWidth(), 5);
    EXPECT_EQ(source.getHeight(), 3);

    const auto matrix = source.getMatrix();
    EXPECT_EQ(std::vector<std::uint8_t>(matrix.get(), matrix.get() + 15), packed(region));

    const auto row = source.getRow(2);
    EXPECT_EQ(std::vector<std::uint8_t>(row.get(), row.get() + 5), (std::vector<std::uint8_t>{20, 21, 22, 23, 24}));

    // The view hands the decoder the image's own bytes and stride: no copy.
    const ZXing::ImageView view = source.view();
    EXPECT_EQ(view.data(0, 0), region.data);
    EXPECT_EQ(view.rowStride(), 9);
    EXPECT_EQ(view.width(), 5);
    EXPECT_EQ(view.height(), 3);
}

TEST_F(PaddedRegion, GetRowFillsAndReturnsTheCallersBuffer)
{
    const OpenCVBitmapSource source(region);
    std::vector<std::uint8_t> buffer(7, 0x55);
    EXPECT_EQ(source.getRow(1, buffer.data()), buffer.data());
    EXPECT_EQ(buffer, (std::vector<std::uint8_t>{10, 11, 12, 13, 14, 0x55, 0x55}));
}

TEST_F(PaddedRegion, SizeFollowsTheImageRatherThanBeingRemembered)
{
    const OpenCVBitmapSource source(region);
    region = image(cv::Rect(1, 1, 3, 2));
    EXPECT_EQ(source.getWidth(), 3);
    EXPECT_EQ(source.getHeight(), 2);
}

TEST_F(PaddedRegion, RefusesCroppingAndRotation)
{
    const OpenCVBitmapSource source(region);
    EXPECT_FALSE(source.isCropSupported());
    EXPECT_FALSE(source.isRotateSupported());
    try {
        source.crop(0, 0, 2, 2);
        FAIL() << "crop succeeded";
    } catch (const IllegalArgumentException& e) {
        EXPECT_STREQ(e.what(), "This luminance source does not support cropping.");
    }
    try {
        source.rotateCounterClockwise();
        FAIL() << "rotation succeeded";
    } catch (const IllegalArgumentException& e) {
        EXPECT_STREQ(e.what(), "This luminance source does not support rotation.");
    }
}

// The decoder reads through the stride: a code in a region of a larger picture whose padding holds
// other content reads the same as the code alone.
TEST(RegionView, DecodesACodeInsideAWiderPicture)
{
    const cv::Mat code = testing::renderCode(ZXing::BarcodeFormat::QRCode, "stride matters", {150, 150});
    cv::Mat picture(400, 600, CV_8UC1);
    cv::randu(picture, 0, 256);
    const cv::Rect area(17, 31, 200, 200);
    picture(area).setTo(255);
    code.copyTo(picture(cv::Rect(area.x + 25, area.y + 25, code.cols, code.rows)));

    std::ostringstream out;
    testing::RecordingTone tone;
    decodeImage(makeReader(), picture(area), out, tone);
    EXPECT_EQ(out.str(), "stride matters\n");
}

} // namespace
} // namespace quodline
