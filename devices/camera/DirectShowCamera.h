#pragma once

#include "devices/camera/Camera.h"
#include "devices/camera/CaptureModes.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace quodline {

// One entry of the list a DirectShow camera gives through IAMStreamConfig, as a mode: `subtype` is
// the first field of the media subtype's GUID (the FourCC, for the formats named by one), the
// height may be negative (a top-down picture), and the frame intervals are in 100 ns units, the
// shortest interval being the fastest rate the entry streams at. A rate the camera does not give
// (both intervals 0) is 0.
CaptureMode directShowMode(std::uint32_t subtype, long width, long height, long long averageInterval,
                           long long shortestInterval);

// Whether OpenCV's DirectShow capture turns frames of this subtype into pictures: the formats it
// knows, less raw Bayer (which it would hand over undemosaicked).
bool directShowDeliverable(std::uint32_t subtype);

// Every mode DirectShow's video input device `index` lists on its capture pin, in the order of the
// system's device enumerator, which OpenCV's capture counts cameras in. Empty when there is no such
// camera or it does not list its modes: the capture then keeps its own default mode.
std::vector<CaptureMode> listDirectShowModes(int index);

// A camera through OpenCV's DirectShow capture, in the mode chooseCaptureMode picks from those it
// lists, for a preview window on `screen` (or the mode it gives instead). The capture keeps one
// frame until it is taken and drops the frames that come while it waits, so a frame kept through a
// beep would be the beep's 100 ms old: a thread of the camera's own takes each frame as it comes
// and keeps the newest, and a read gets the newest frame it has not had yet, at most one frame
// period old. A read waits up to a second for one, after which the camera counts as stopped.
//
// The thread makes, uses and closes the capture (and lists the modes) itself, so that every COM
// call of the capture is made on the one thread it initialised COM on.
class DirectShowCamera final : public Camera {
public:
    // A read that gets no new frame for this long finds the camera stopped.
    static constexpr std::chrono::seconds kFrameWait{1};

    DirectShowCamera(int index, std::optional<ScreenSize> screen);
    ~DirectShowCamera() override;
    DirectShowCamera(const DirectShowCamera&) = delete;
    DirectShowCamera& operator=(const DirectShowCamera&) = delete;

    bool read(cv::Mat& frame) override;

private:
    void takeFrames(int index, std::optional<ScreenSize> screen);

    std::mutex mutex_;
    std::condition_variable changed_;
    bool opened_ = false;    // the capture has opened the camera, or failed to
    bool stopped_ = false;   // the capture has no more frames: it failed, or the camera went
    bool stopping_ = false;  // the camera is going: the thread ends
    cv::Mat newest_;         // a picture of its own, never written again once here
    unsigned long long newestNumber_ = 0; // how many frames have come; 0: none yet
    unsigned long long readNumber_ = 0;   // the number of the frame the last read got
    std::thread taker_;
};

} // namespace quodline
