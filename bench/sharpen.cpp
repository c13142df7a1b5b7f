/*
 * Exaggerates how far pixels differ from their blurred surroundings.
 */
#include "sharpen.h"

#include <opencv2/imgproc.hpp>

namespace quodline::bench {

void sharpenRegion(const cv::Mat& region, cv::Mat& sharpened)
{
    cv::Mat blurred;
    cv::GaussianBlur(region, blurred, {11, 11}, 10, 10, cv::BORDER_REFLECT_101);
    // The weights sum to 1, so flat grey 100 stays 500 - 400 = 100.
    cv::addWeighted(region, 5, blurred, -4, 0, sharpened);
}

} // namespace quodline::bench
