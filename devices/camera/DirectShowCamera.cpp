#include "devices/camera/DirectShowCamera.h"

#include <opencv2/videoio.hpp>

// The DirectShow GUIDs used here are defined here, as OpenCV's capture defines its own (both as
// mergeable definitions): MinGW's strmiids library would define some of them a second time.
#include <initguid.h>

#include <dshow.h>
#include <dvdmedia.h>
#include <ks.h>
#include <ksmedia.h>
#include <windows.h>

#include <cmath>
#include <cstdlib>
#include <utility>

namespace quodline {

namespace {

// One reference to a COM object, released when it goes.
template <typename Interface>
class ComRef {
public:
    ComRef() = default;
    ~ComRef() { reset(); }
    ComRef(const ComRef&) = delete;
    ComRef& operator=(const ComRef&) = delete;

    Interface* operator->() const { return object_; }
    Interface* get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }
    void reset()
    {
        if (object_)
            object_->Release();
        object_ = nullptr;
    }
    // For the calls that hand out a new reference.
    Interface** put()
    {
        reset();
        return &object_;
    }
    void** putVoid() { return reinterpret_cast<void**>(put()); }

private:
    Interface* object_ = nullptr;
};

// COM on this thread for as long as it lives, in the apartment OpenCV's capture uses too.
class ComApartment {
public:
    ComApartment() : initialised_(SUCCEEDED(CoInitialize(nullptr))) {}
    ~ComApartment()
    {
        if (initialised_)
            CoUninitialize();
    }
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;

private:
    bool initialised_;
};

// What GetStreamCaps hands out, freed as DirectShow says its receiver must.
struct MediaTypeDeleter {
    void operator()(AM_MEDIA_TYPE* type) const
    {
        if (type->cbFormat != 0)
            CoTaskMemFree(type->pbFormat);
        if (type->pUnk)
            type->pUnk->Release();
        CoTaskMemFree(type);
    }
};
using MediaType = std::unique_ptr<AM_MEDIA_TYPE, MediaTypeDeleter>;

// Whether a pin is the one a camera streams its pictures on (not a still-image or preview pin). A
// pin that cannot say is taken for it.
bool isCapturePin(IPin& pin)
{
    ComRef<IKsPropertySet> properties;
    if (FAILED(pin.QueryInterface(IID_IKsPropertySet, properties.putVoid())))
        return true;
    GUID category{};
    DWORD returned = 0;
    if (FAILED(properties->Get(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, &category, sizeof category, &returned))
        || returned != sizeof category)
        return true;
    return IsEqualGUID(category, PIN_CATEGORY_CAPTURE) != 0;
}

// The capture pin's list of modes, of the first output pin that keeps one.
bool findStreamConfig(IBaseFilter& filter, ComRef<IAMStreamConfig>& config)
{
    ComRef<IEnumPins> pins;
    if (FAILED(filter.EnumPins(pins.put())))
        return false;
    ComRef<IPin> pin;
    while (pins->Next(1, pin.put(), nullptr) == S_OK) {
        PIN_DIRECTION direction{};
        if (FAILED(pin->QueryDirection(&direction)) || direction != PINDIR_OUTPUT || !isCapturePin(*pin.get()))
            continue;
        if (SUCCEEDED(pin->QueryInterface(IID_IAMStreamConfig, config.putVoid())))
            return true;
    }
    return false;
}

bool findCamera(int index, ComRef<IBaseFilter>& filter)
{
    ComRef<ICreateDevEnum> devices;
    if (FAILED(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                                devices.putVoid())))
        return false;
    ComRef<IEnumMoniker> cameras;
    // S_FALSE: there is no camera at all.
    if (devices->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, cameras.put(), 0) != S_OK)
        return false;
    ComRef<IMoniker> camera;
    for (int position = 0; position <= index; ++position)
        if (cameras->Next(1, camera.put(), nullptr) != S_OK)
            return false;
    return SUCCEEDED(camera->BindToObject(nullptr, nullptr, IID_IBaseFilter, filter.putVoid()));
}

// The frame size and average interval of a video media type, in either of its two layouts.
bool videoFormatOf(const AM_MEDIA_TYPE& type, const BITMAPINFOHEADER*& picture, REFERENCE_TIME& averageInterval)
{
    if (!IsEqualGUID(type.majortype, MEDIATYPE_Video) || type.pbFormat == nullptr)
        return false;
    if (IsEqualGUID(type.formattype, FORMAT_VideoInfo) && type.cbFormat >= sizeof(VIDEOINFOHEADER)) {
        const auto* info = reinterpret_cast<const VIDEOINFOHEADER*>(type.pbFormat);
        picture = &info->bmiHeader;
        averageInterval = info->AvgTimePerFrame;
        return true;
    }
    if (IsEqualGUID(type.formattype, FORMAT_VideoInfo2) && type.cbFormat >= sizeof(VIDEOINFOHEADER2)) {
        const auto* info = reinterpret_cast<const VIDEOINFOHEADER2*>(type.pbFormat);
        picture = &info->bmiHeader;
        averageInterval = info->AvgTimePerFrame;
        return true;
    }
    return false;
}

// A stream setting the capture takes by setting the device up anew each time; they are given in
// the order that keeps each earlier one: the rate (kept by the later set-ups), the size (set up in
// any format), then the format (set up at that size).
void askForMode(cv::VideoCapture& capture, const CaptureMode& mode)
{
    if (mode.fps > 0)
        capture.set(cv::CAP_PROP_FPS, mode.fps);
    capture.set(cv::CAP_PROP_FRAME_WIDTH, mode.width);
    capture.set(cv::CAP_PROP_FRAME_HEIGHT, mode.height);
    capture.set(cv::CAP_PROP_FOURCC, static_cast<double>(mode.fourcc));
}

} // namespace

CaptureMode directShowMode(std::uint32_t subtype, long width, long height, long long averageInterval,
                           long long shortestInterval)
{
    const long long interval = shortestInterval > 0 ? shortestInterval : averageInterval;
    const double fps = interval > 0 ? std::round(1e7 / static_cast<double>(interval) * 1000) / 1000 : 0;
    return {subtype, static_cast<int>(width), static_cast<int>(std::labs(height)), fps};
}

bool directShowDeliverable(std::uint32_t subtype)
{
    static const GUID kConverted[] = {
        MEDIASUBTYPE_RGB24, MEDIASUBTYPE_RGB32, MEDIASUBTYPE_RGB555, MEDIASUBTYPE_RGB565, MEDIASUBTYPE_YUY2,
        MEDIASUBTYPE_YVYU,  MEDIASUBTYPE_YUYV,  MEDIASUBTYPE_IYUV,   MEDIASUBTYPE_UYVY,   MEDIASUBTYPE_YV12,
        MEDIASUBTYPE_YVU9,  MEDIASUBTYPE_Y411,  MEDIASUBTYPE_Y41P,   MEDIASUBTYPE_Y211,   MEDIASUBTYPE_AYUV,
        MEDIASUBTYPE_MJPG,  MEDIASUBTYPE_NV12,
    };
    // The grey formats that the capture hands over as they are, one byte a pixel.
    constexpr std::uint32_t kGrey[] = {fourccOf('Y', '8', '0', '0'), fourccOf('Y', '8', ' ', ' '), fourccOf('G', 'R', 'E', 'Y'),
                                       fourccOf('Y', '1', '6', ' ')};
    for (const GUID& type : kConverted)
        if (type.Data1 == subtype)
            return true;
    for (const std::uint32_t grey : kGrey)
        if (grey == subtype)
            return true;
    return false;
}

std::vector<CaptureMode> listDirectShowModes(int index)
{
    const ComApartment apartment;
    ComRef<IBaseFilter> camera;
    ComRef<IAMStreamConfig> config;
    if (!findCamera(index, camera) || !findStreamConfig(*camera.get(), config))
        return {};
    int count = 0;
    int capsSize = 0;
    if (FAILED(config->GetNumberOfCapabilities(&count, &capsSize)) || capsSize != sizeof(VIDEO_STREAM_CONFIG_CAPS))
        return {};
    std::vector<CaptureMode> modes;
    for (int entry = 0; entry < count; ++entry) {
        AM_MEDIA_TYPE* handedOut = nullptr;
        VIDEO_STREAM_CONFIG_CAPS caps{};
        if (config->GetStreamCaps(entry, &handedOut, reinterpret_cast<BYTE*>(&caps)) != S_OK || !handedOut)
            continue;
        const MediaType type(handedOut);
        const BITMAPINFOHEADER* picture = nullptr;
        REFERENCE_TIME averageInterval = 0;
        if (videoFormatOf(*type, picture, averageInterval))
            modes.push_back(directShowMode(type->subtype.Data1, picture->biWidth, picture->biHeight, averageInterval,
                                           caps.MinFrameInterval));
    }
    return modes;
}

DirectShowCamera::DirectShowCamera(int index, std::optional<ScreenSize> screen)
    : taker_([this, index, screen] { takeFrames(index, screen); })
{
    // The run goes on once the capture has opened the camera (or found none), as when the capture
    // was opened on this thread: the first read then waits for the first frame alone.
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return opened_; });
}

DirectShowCamera::~DirectShowCamera()
{
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // The thread sees it once its capture hands over a frame or gives up waiting for one (a second).
    taker_.join();
}

bool DirectShowCamera::read(cv::Mat& frame)
{
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kFrameWait, [this] { return newestNumber_ != readNumber_ || stopped_; });
    if (newestNumber_ == readNumber_)
        return false; // no new frame for a second, or none will come
    frame = newest_;
    readNumber_ = newestNumber_;
    return true;
}

void DirectShowCamera::takeFrames(int index, std::optional<ScreenSize> screen)
{
    cv::VideoCapture capture;
    // The modes are listed before the capture opens the camera, and the listing lets it go again: a
    // camera may be opened by one program at a time.
    const std::optional<CaptureMode> mode = chooseCaptureMode(listDirectShowModes(index), directShowDeliverable, screen);
    const bool open = capture.open(index, cv::CAP_DSHOW);
    // A camera that refuses a setting stays in the mode it gives instead, and the run takes the
    // size of its first frame as it comes: what each set answers changes nothing.
    if (open && mode)
        askForMode(capture, *mode);
    {
        const std::lock_guard lock(mutex_);
        opened_ = true;
        stopped_ = !open; // a camera that did not open shows up as a missing frame
    }
    changed_.notify_all();

    for (;;) {
        {
            const std::lock_guard lock(mutex_);
            if (stopping_ || stopped_)
                return;
        }
        // Not VideoCapture::read, which keeps the picture it filled last when no new frame came: a
        // camera that stopped would be taken as its last frame again and again. Each frame gets a
        // picture of its own, so that the one a read holds is never written over.
        cv::Mat picture;
        bool taken = false;
        try {
            // The retrieve waits for the capture's next frame, at most a second.
            taken = capture.grab() && capture.retrieve(picture) && !picture.empty();
        } catch (const cv::Exception&) {
            // the capture could not make a picture of what the camera sent
        }
        {
            const std::lock_guard lock(mutex_);
            if (taken) {
                newest_ = picture;
                ++newestNumber_;
            } else {
                stopped_ = true;
            }
        }
        changed_.notify_all();
    }
}

} // namespace quodline
