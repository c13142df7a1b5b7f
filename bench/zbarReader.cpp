/*
 * Reads one barcode per grey image with ZBar, through a scanner configured once at construction.
 */
#include "zbarReader.h"

namespace quodline::bench {

ZBarReader::ZBarReader()
{
    // ZBAR_NONE addresses every symbology, so this must come before the loop, or it would switch
    // the chosen ones off again.
    scanner_.set_config(zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 0);
    for (const auto symbology : {zbar::ZBAR_QRCODE, zbar::ZBAR_UPCA, zbar::ZBAR_UPCE, zbar::ZBAR_EAN8, zbar::ZBAR_EAN13,
                                 zbar::ZBAR_CODE128, zbar::ZBAR_CODE39, zbar::ZBAR_I25})
        scanner_.set_config(symbology, zbar::ZBAR_CFG_ENABLE, 1);
}

std::optional<std::string> ZBarReader::read(const cv::Mat& grey)
{
    // ZBar gets no row stride, so padded rows would be misread.
    CV_Assert(grey.type() == CV_8UC1 && grey.isContinuous());
    zbar::Image image(static_cast<unsigned>(grey.cols), static_cast<unsigned>(grey.rows), "Y800", grey.data,
                      grey.total());
    if (scanner_.scan(image) <= 0)
        return std::nullopt;
    return image.symbol_begin()->get_data();
}

} // namespace quodline::bench
