// Preloaded into end-to-end runs of the built program (LD_PRELOAD), never linked into it: camera 0
// becomes the recording named by QUODLINE_FAKE_CAMERA, read through OpenCV's own file back-ends, so
// the program's real capture, conversion and loop run on frames that arrive as a webcam's would
// (three channels, blue first). Without the variable there is no camera 0 at all.
#include <opencv2/videoio.hpp>

#include <cstdlib>
#include <string>

cv::VideoCapture::VideoCapture(int index, int apiPreference) : VideoCapture()
{
    if (index != 0) {
        open(index, apiPreference);
        return;
    }
    if (const char* recording = std::getenv("QUODLINE_FAKE_CAMERA"))
        open(std::string(recording), cv::CAP_ANY);
}
