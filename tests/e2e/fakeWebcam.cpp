// A UVC webcam as the Linux kernel presents it, for end-to-end runs of the built program.
//
// Preloaded (LD_PRELOAD) into the program, never linked into it: /dev/video0 then exists, and the
// program's own capture path (OpenCV's V4L2 back-end) opens it, negotiates a format, maps the
// driver's buffers and streams from it as it would from uvcvideo. The stand-in takes over open,
// ioctl, mmap, munmap and close for that one device; every other file passes through untouched.
//
// What it does as uvcvideo does:
//   - frames arrive on a real-time clock; only queued buffers are filled, and a frame that arrives
//     while no buffer is queued is dropped (its sequence number is skipped);
//   - DQBUF hands out the oldest filled buffer, EAGAIN on an empty non-blocking queue;
//   - timestamps are CLOCK_MONOTONIC, taken when the frame starts;
//   - select and poll work on the descriptor because it is a real pipe, readable while a filled
//     buffer waits, and hung up (POLLHUP) once the camera is unplugged;
//   - it lists its modes (ENUM_FMT, ENUM_FRAMESIZES, ENUM_FRAMEINTERVALS); S_FMT falls back to the
//     first format when asked for one it lacks and snaps to the nearest size of the format, by the
//     area the two sizes do not share; S_PARM snaps to the nearest rate of that size, and the
//     sensor runs at it; S_FMT resets the rate to the size's fastest; TRY_FMT answers as S_FMT
//     would, the mode left as it is;
//   - ioctls outside those the capture path issues are refused with ENOTTY; a request is its low
//     32 bits, as the kernel takes it (PipeWire's V4L2 source passes requests sign-extended from
//     int);
//   - each buffer is memory of its own, which VIDIOC_EXPBUF exports as a descriptor (a memfd here,
//     a dma-buf there), as PipeWire's V4L2 source hands frames to another process;
//   - fstat names the descriptor a character device, and stat /dev/video0 one;
//   - the device is reached through syscall() too, as libv4l2 (under Wine's DirectShow capture)
//     reaches it.
//
// Set by the environment of the run:
//   QUODLINE_FAKE_CAMERA_INHERITED  set: the stand-in stays preloaded into the processes started
//                                 (Wine's, which start the program); otherwise it is the program's alone
//   QUODLINE_FAKE_CAMERA          the recording, a printf pattern of PNG frames (DIR/frame%04d.png);
//                                 without it there is no /dev/video0 (ENOENT). When the recording
//                                 runs out, the camera is unplugged.
//   QUODLINE_FAKE_CAMERA_MODES    the modes of a real kind of webcam, in the order it lists them:
//                                   vga    YUYV 640x480, 352x288, 320x240, 176x144, 160x120,
//                                          each at 30 and 15 fps (an older USB webcam)
//                                   720p   YUYV 640x480@30, 1280x720@10; MJPEG 640x480@30,
//                                          1280x720@30
//                                   1080p  the 720p modes, YUYV 1920x1080@5 and MJPEG
//                                          1920x1080@30
//                                   stuck  lists the 720p modes, but S_FMT always answers with
//                                          the first (a camera whose firmware ignores the host)
//                                   raw    a laptop's MIPI sensor node (IPU6 "ISYS Capture"):
//                                          10 and 12 bit raw Bayer only, 1920x1080@30, and
//                                          STREAMON fails with EPIPE, as the media pipeline
//                                          behind it is not configured
//                                   720p60 the 720p modes but MJPEG 1280x720 at 60 and 24 fps,
//                                          not 30 (a webcam whose fast mode must be asked for)
//                                   jpeg   JPEG (not MJPG) 320x240 and 640x480@30, as the
//                                          gspca drivers of older webcams name their frames
//                                   grey   GREY 640x360 and 1280x720@30 (a monochrome
//                                          infrared camera, as face-login ones are)
//                                   no-rates  YUYV 640x480 and 1280x720, for neither of which
//                                          it names a rate (ENUM_FRAMEINTERVALS ends at once)
//                                   stepwise  YUYV in any even size from 32x32 to 1600x1200
//                                          at any rate from 1 to 90 fps, listed as ranges (a
//                                          2-megapixel camera module, as bcm2835-v4l2 lists
//                                          its modes); it streams 640x480@30 whatever is asked
//                                 Without it the camera has the one mode of the three below.
//   QUODLINE_FAKE_CAMERA_FORMAT   YUYV (the default), MJPEG or GREY: the one format offered
//   QUODLINE_FAKE_CAMERA_SIZE     WIDTHxHEIGHT, 640x480 by default: the one size offered
//   QUODLINE_FAKE_CAMERA_FPS      frames a second, 30 by default
//   QUODLINE_FAKE_CAMERA_BUFFERS  grant exactly this many buffers, whatever was asked for
//   QUODLINE_FAKE_CAMERA_FAULT    KIND or KIND@FRAME, one of
//                                   busy-open     open fails with EBUSY (another program has it)
//                                   busy-format   S_FMT fails with EBUSY, as uvcvideo says it
//                                   streamon      STREAMON fails with EINVAL (a Raspberry Pi
//                                                 camera's unicam node, its sensor not set up)
//                                   unplug@N      gone at frame N: ENODEV from every ioctl, POLLHUP
//                                   stall@N       no frame from frame N on
//                                   empty@N       the first frame filled from N on has bytesused 0
//                                                 (a USB transfer error)
//                                   truncated@N   that frame loses its second half
//                                   empty-from@N  every frame filled from N on is empty
//                                   undecodable@N:COUNT  the frames filled with recording frames N
//                                                 to N+COUNT-1 have lost their first half, the
//                                                 JPEG's header with it (a frame whose first USB
//                                                 packets were dropped): they do not decode
//   QUODLINE_FAKE_CAMERA_DEVICE   a lock file that stands for the one device behind /dev/video0 in
//                                 every process the stand-in is preloaded into (the program, the
//                                 PipeWire daemon): the first descriptor to set a format owns the
//                                 device until it is closed, and S_FMT on any other fails with
//                                 EBUSY, as uvcvideo gives its streaming to one file handle
//   QUODLINE_FAKE_CAMERA_HOLD     F1,F2,...: recording frames that the camera stays on until the test
//                                 lets it go on, so that a code in view for a moment cannot pass
//                                 while the program is still starting: it shows frame Fk again and
//                                 again until the release file holds k bytes (FAULT frames count
//                                 in recording frames, so they come after the holds before them)
//   QUODLINE_FAKE_CAMERA_RELEASE  the release file: the test adds one byte each time it has seen
//                                 the program read what a held frame shows
//   QUODLINE_FAKE_CAMERA_OUTPUT   set: each filled frame is followed in the log by the size of the
//                                 program's standard output at that moment, so that a test can tell
//                                 which frames had come before each line was out
//   QUODLINE_FAKE_CAMERA_LOG      a file that gets one line per event, each with CLOCK_MONOTONIC and
//                                 CLOCK_REALTIME in nanoseconds:
//                                   opened MONO REAL                   the program opened /dev/video0,
//                                                                      whether or not it got the camera
//                                   mode FOURCC WIDTHxHEIGHT FPS BUFFERS MONO REAL
//                                                                      STREAMON: the mode and buffer
//                                                                      count it streams with
//                                   streaming MONO REAL                STREAMON: the sensor starts
//                                   filled SEQUENCE FRAME STAMP MONO REAL
//                                                                      a buffer got recording frame FRAME,
//                                                                      camera timestamp STAMP (ns)
//                                   output SEQUENCE BYTES MONO REAL    right after that frame was filled,
//                                                                      standard output was BYTES long
//                                                                      (-1: not a file); with
//                                                                      QUODLINE_FAKE_CAMERA_OUTPUT only
//                                   dequeued SEQUENCE MONO REAL        the program took it
//                                   fault KIND SEQUENCE MONO REAL      a fault frame was filled
//                                   fault-taken SEQUENCE BYTES MONO REAL
//                                                                      the program took that frame, its
//                                                                      standard output then BYTES long
//                                                                      (-1: not a file)
//                                   unplugged MONO REAL
//                                   owner MONO REAL                    this descriptor took the device
//                                                                      (QUODLINE_FAKE_CAMERA_DEVICE)
//                                   owned-elsewhere MONO REAL          S_FMT refused: another process's
//                                                                      descriptor owns it
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <linux/videodev2.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

constexpr const char* kDevicePath = "/dev/video0";
constexpr unsigned kMaxBuffers = 32; // uvcvideo's UVC_MAX_VIDEO_BUFFERS

template <typename Function>
Function real(const char* name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

long long nanoseconds(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

std::string environment(const char* name, const char* fallback = "")
{
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

enum class Fault { none, busyOpen, busyFormat, streamOn, unplug, stall, empty, truncated, emptyFrom, undecodable };

// One format at one size, with the rates it streams at, fastest (the camera's default) first.
struct Mode {
    std::uint32_t pixelFormat;
    unsigned width;
    unsigned height;
    std::vector<unsigned> rates;
};

// The "stepwise" camera's ranges: sizes from its least to its largest on even steps, and any
// frame interval from 1/90 s to 1 s.
constexpr v4l2_frmsize_stepwise kStepwiseSizes = {32, 1600, 2, 32, 1200, 2};
constexpr v4l2_frmival_stepwise kStepwiseIntervals = {{1, 90}, {1, 1}, {1, 1}};

bool isJpeg(std::uint32_t pixelFormat) { return pixelFormat == V4L2_PIX_FMT_MJPEG || pixelFormat == V4L2_PIX_FMT_JPEG; }

// The cameras whose listings the mode probe is tried on: another default rate, other formats, no
// rates and ranges. None for another name.
std::vector<Mode> listingModeSet(const std::string& name)
{
    const std::uint32_t yuyv = V4L2_PIX_FMT_YUYV, mjpeg = V4L2_PIX_FMT_MJPEG;
    if (name == "720p60")
        return {{yuyv, 640, 480, {30}}, {yuyv, 1280, 720, {10}}, {mjpeg, 640, 480, {30}}, {mjpeg, 1280, 720, {60, 24}}};
    if (name == "jpeg")
        return {{V4L2_PIX_FMT_JPEG, 320, 240, {30}}, {V4L2_PIX_FMT_JPEG, 640, 480, {30}}};
    if (name == "grey")
        return {{V4L2_PIX_FMT_GREY, 640, 360, {30}}, {V4L2_PIX_FMT_GREY, 1280, 720, {30}}};
    if (name == "no-rates")
        return {{yuyv, 640, 480, {}}, {yuyv, 1280, 720, {}}};
    if (name == "stepwise")
        return {{yuyv, 640, 480, {30}}}; // what it streams; ENUM_FRAMESIZES lists kStepwiseSizes
    return {};
}

// The modes of a named kind of webcam (QUODLINE_FAKE_CAMERA_MODES); none for a name it lacks.
std::vector<Mode> modeSet(const std::string& name)
{
    if (std::vector<Mode> listing = listingModeSet(name); !listing.empty())
        return listing;
    const std::uint32_t yuyv = V4L2_PIX_FMT_YUYV, mjpeg = V4L2_PIX_FMT_MJPEG;
    if (name != "vga" && name != "720p" && name != "1080p" && name != "stuck" && name != "raw")
        return {};
    if (name == "raw")
        return {{V4L2_PIX_FMT_SGRBG10, 1920, 1080, {30}}, {V4L2_PIX_FMT_SGRBG12, 1920, 1080, {30}}};
    if (name == "vga") {
        std::vector<Mode> modes;
        for (const auto& [width, height] : {std::pair{640u, 480u}, {352u, 288u}, {320u, 240u}, {176u, 144u}, {160u, 120u}})
            modes.push_back({yuyv, width, height, {30, 15}});
        return modes;
    }
    std::vector<Mode> modes = {{yuyv, 640, 480, {30}}, {yuyv, 1280, 720, {10}}};
    if (name == "1080p")
        modes.push_back({yuyv, 1920, 1080, {5}});
    modes.push_back({mjpeg, 640, 480, {30}});
    modes.push_back({mjpeg, 1280, 720, {30}});
    if (name == "1080p")
        modes.push_back({mjpeg, 1920, 1080, {30}});
    return modes;
}

struct Settings {
    std::string recording;
    std::uint32_t pixelFormat = V4L2_PIX_FMT_YUYV;
    unsigned width = 640;
    unsigned height = 480;
    unsigned fps = 30;
    unsigned grantedBuffers = 0; // 0: as asked, up to kMaxBuffers
    Fault fault = Fault::none;
    long long faultFrame = 0;
    long long faultFrames = 1; // how many recording frames an undecodable fault lasts
    std::vector<long long> holds;
    std::string release;
    std::string log;
    std::string device; // the lock file standing for the device, shared between processes
    bool logOutput = false; // the log gets standard output's size after each frame filled
    std::vector<Mode> modes; // all it offers; pixelFormat, width, height and fps are the current one
    bool stuck = false;      // S_FMT keeps the first mode, whatever was asked
    bool raw = false;        // raw Bayer only: STREAMON fails
    bool stepwise = false;   // sizes and rates are listed as kStepwiseSizes and kStepwiseIntervals

    static Settings fromEnvironment()
    {
        Settings settings;
        settings.recording = environment("QUODLINE_FAKE_CAMERA");
        const std::string format = environment("QUODLINE_FAKE_CAMERA_FORMAT", "YUYV");
        settings.pixelFormat = format == "MJPEG" ? V4L2_PIX_FMT_MJPEG
                             : format == "GREY"  ? V4L2_PIX_FMT_GREY
                                                 : V4L2_PIX_FMT_YUYV;
        std::sscanf(environment("QUODLINE_FAKE_CAMERA_SIZE", "640x480").c_str(), "%ux%u", &settings.width,
                    &settings.height);
        settings.fps = static_cast<unsigned>(std::max(1, std::atoi(environment("QUODLINE_FAKE_CAMERA_FPS", "30").c_str())));
        settings.grantedBuffers = static_cast<unsigned>(std::atoi(environment("QUODLINE_FAKE_CAMERA_BUFFERS", "0").c_str()));
        const std::string fault = environment("QUODLINE_FAKE_CAMERA_FAULT");
        const std::string kind = fault.substr(0, fault.find('@'));
        if (fault.find('@') != std::string::npos)
            settings.faultFrame = std::atoll(fault.c_str() + fault.find('@') + 1);
        if (fault.find(':') != std::string::npos)
            settings.faultFrames = std::atoll(fault.c_str() + fault.find(':') + 1);
        const struct {
            const char* name;
            Fault fault;
        } kinds[] = {{"busy-open", Fault::busyOpen}, {"busy-format", Fault::busyFormat}, {"streamon", Fault::streamOn},
                     {"unplug", Fault::unplug},
                     {"stall", Fault::stall},        {"empty", Fault::empty},            {"truncated", Fault::truncated},
                     {"empty-from", Fault::emptyFrom}, {"undecodable", Fault::undecodable}};
        for (const auto& candidate : kinds)
            if (kind == candidate.name)
                settings.fault = candidate.fault;
        std::istringstream holds(environment("QUODLINE_FAKE_CAMERA_HOLD"));
        for (std::string frame; std::getline(holds, frame, ',');)
            settings.holds.push_back(std::atoll(frame.c_str()));
        settings.release = environment("QUODLINE_FAKE_CAMERA_RELEASE");
        settings.logOutput = !environment("QUODLINE_FAKE_CAMERA_OUTPUT").empty();
        settings.log = environment("QUODLINE_FAKE_CAMERA_LOG");
        settings.device = environment("QUODLINE_FAKE_CAMERA_DEVICE");
        const std::string modes = environment("QUODLINE_FAKE_CAMERA_MODES");
        settings.modes = modeSet(modes);
        if (settings.modes.empty()) {
            settings.modes = {{settings.pixelFormat, settings.width, settings.height, {settings.fps}}};
        } else {
            settings.stuck = modes == "stuck";
            settings.raw = modes == "raw";
            settings.stepwise = modes == "stepwise";
            settings.use(settings.modes.front());
        }
        return settings;
    }

    void use(const Mode& mode)
    {
        pixelFormat = mode.pixelFormat;
        width = mode.width;
        height = mode.height;
        fps = mode.rates.empty() ? 30 : mode.rates.front(); // a camera that names no rate still has one
    }

    std::uint32_t bytesPerLine() const
    {
        if (pixelFormat == V4L2_PIX_FMT_SGRBG10 || pixelFormat == V4L2_PIX_FMT_SGRBG12)
            return width * 2; // each sample in 16 bits
        return pixelFormat == V4L2_PIX_FMT_YUYV ? width * 2 : pixelFormat == V4L2_PIX_FMT_GREY ? width : 0;
    }
    // MJPEG frames vary in size; uvcvideo sizes their buffers for the worst case.
    std::uint32_t imageSize() const { return isJpeg(pixelFormat) ? width * height * 2 : bytesPerLine() * height; }
};

// The recording's frame as the camera's sensor and encoder would deliver it.
class Encoder {
public:
    explicit Encoder(const Settings& settings) : settings_(settings) {}

    // False once the recording has no frame `index`.
    bool encode(long long index, std::vector<unsigned char>& out)
    {
        char path[4096];
        std::snprintf(path, sizeof path, settings_.recording.c_str(), static_cast<int>(index));
        struct stat status {};
        if (stat(path, &status) != 0)
            return false;
        // Long recordings repeat frames as hard links of one file: encode each file once.
        const auto mode = std::make_tuple(settings_.pixelFormat, settings_.width, settings_.height);
        if (status.st_ino != cachedInode_ || cached_.empty() || mode != cachedMode_) {
            cv::Mat bgr = cv::imread(path, cv::IMREAD_COLOR);
            if (bgr.empty())
                return false;
            if (bgr.cols != static_cast<int>(settings_.width) || bgr.rows != static_cast<int>(settings_.height))
                cv::resize(bgr, bgr, cv::Size(static_cast<int>(settings_.width), static_cast<int>(settings_.height)), 0, 0,
                           cv::INTER_AREA);
            cached_ = convert(bgr);
            cachedInode_ = status.st_ino;
            cachedMode_ = mode;
        }
        out = cached_;
        return true;
    }

private:
    std::vector<unsigned char> convert(const cv::Mat& bgr) const
    {
        std::vector<unsigned char> bytes;
        if (isJpeg(settings_.pixelFormat)) {
            cv::imencode(".jpg", bgr, bytes, {cv::IMWRITE_JPEG_QUALITY, 90});
        } else if (settings_.pixelFormat == V4L2_PIX_FMT_GREY) {
            cv::Mat grey;
            cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
            bytes.assign(grey.datastart, grey.dataend);
        } else {
            const auto width = static_cast<std::size_t>(bgr.cols);
            bytes.resize(width * static_cast<std::size_t>(bgr.rows) * 2);
            // YUYV 4:2:2 in BT.601 video range, what UVC cameras send: a Y for each pixel, and one U
            // and one V for each pair.
            for (int y = 0; y < bgr.rows; ++y) {
                const unsigned char* row = bgr.ptr(y);
                unsigned char* out = bytes.data() + static_cast<std::size_t>(y) * width * 2;
                for (int x = 0; x + 1 < bgr.cols; x += 2) {
                    double u = 0;
                    double v = 0;
                    for (int i = 0; i < 2; ++i) {
                        const double b = row[(x + i) * 3], g = row[(x + i) * 3 + 1], r = row[(x + i) * 3 + 2];
                        out[(x + i) * 2] = cv::saturate_cast<unsigned char>(16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255);
                        u += 128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255;
                        v += 128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255;
                    }
                    out[x * 2 + 1] = cv::saturate_cast<unsigned char>(u / 2);
                    out[x * 2 + 3] = cv::saturate_cast<unsigned char>(v / 2);
                }
            }
        }
        return bytes;
    }

    const Settings& settings_;
    ino_t cachedInode_ = 0;
    std::tuple<std::uint32_t, unsigned, unsigned> cachedMode_{};
    std::vector<unsigned char> cached_;
};

struct Buffer {
    enum class State { dequeued, queued, done } state = State::dequeued;
    v4l2_buffer info{};
    int file = -1;                   // the buffer's memory, a memfd
    unsigned char* memory = nullptr; // the stand-in's own view of it
    int mappings = 0;
    bool holdsFault = false; // filled with a fault frame
};

// The one open camera: its buffers, its queues and the thread that plays the camera's sensor.
class Webcam {
public:
    Webcam(Settings settings, int readEnd, int writeEnd)
        : settings_(std::move(settings)), encoder_(settings_), readEnd_(readEnd), writeEnd_(writeEnd)
    {
        log_ = settings_.log.empty() ? nullptr : std::fopen(settings_.log.c_str(), "a");
    }

    ~Webcam()
    {
        stopStreaming();
        freeBuffers();
        if (writeEnd_ >= 0)
            real<int (*)(int)>("close")(writeEnd_);
        if (owner_ >= 0)
            real<int (*)(int)>("close")(owner_); // the device is free again
        if (log_)
            std::fclose(log_);
    }

    int fd() const { return readEnd_; }

    int ioctl(unsigned long request, void* argument)
    {
        std::unique_lock lock(mutex_);
        if (unplugged_)
            return fail(ENODEV);
        switch (request & 0xFFFFFFFFUL) {
        case VIDIOC_QUERYCAP:
            return queryCapabilities(static_cast<v4l2_capability*>(argument));
        case VIDIOC_G_FMT:
            return getFormat(static_cast<v4l2_format*>(argument));
        case VIDIOC_S_FMT:
            if (settings_.fault == Fault::busyFormat)
                return fail(EBUSY);
            if (streaming_ || !buffers_.empty())
                return fail(EBUSY);
            if (!ownDevice())
                return fail(EBUSY);
            return setFormat(static_cast<v4l2_format*>(argument));
        case VIDIOC_TRY_FMT:
            return tryFormat(static_cast<v4l2_format*>(argument));
        case VIDIOC_G_PARM:
            return streamParameters(static_cast<v4l2_streamparm*>(argument));
        case VIDIOC_S_PARM:
            return setStreamParameters(static_cast<v4l2_streamparm*>(argument));
        case VIDIOC_ENUM_FMT:
            return enumerateFormats(static_cast<v4l2_fmtdesc*>(argument));
        case VIDIOC_ENUM_FRAMESIZES:
            return enumerateSizes(static_cast<v4l2_frmsizeenum*>(argument));
        case VIDIOC_ENUM_FRAMEINTERVALS:
            return enumerateIntervals(static_cast<v4l2_frmivalenum*>(argument));
        case VIDIOC_REQBUFS:
            return requestBuffers(static_cast<v4l2_requestbuffers*>(argument));
        case VIDIOC_QUERYBUF:
            return queryBuffer(static_cast<v4l2_buffer*>(argument));
        case VIDIOC_QBUF:
            return queueBuffer(static_cast<v4l2_buffer*>(argument));
        case VIDIOC_EXPBUF:
            return exportBuffer(static_cast<v4l2_exportbuffer*>(argument));
        case VIDIOC_DQBUF:
            return dequeueBuffer(static_cast<v4l2_buffer*>(argument), lock);
        case VIDIOC_STREAMON:
            return startStreaming(static_cast<const int*>(argument));
        case VIDIOC_STREAMOFF:
            lock.unlock();
            stopStreaming();
            return 0;
        default:
            return fail(ENOTTY);
        }
    }

    void* mmap(std::size_t length, int protection, int flags, off_t offset)
    {
        std::lock_guard lock(mutex_);
        if (unplugged_) {
            errno = ENODEV;
            return MAP_FAILED;
        }
        for (Buffer& buffer : buffers_) {
            if (buffer.info.m.offset == static_cast<std::uint32_t>(offset) && length <= buffer.info.length) {
                void* mapped = real<void* (*)(void*, std::size_t, int, int, int, off_t)>("mmap")(
                    nullptr, length, protection, flags & ~MAP_FIXED, buffer.file, 0);
                if (mapped != MAP_FAILED) {
                    ++buffer.mappings;
                    mappedRegions_.push_back({mapped, &buffer});
                }
                return mapped;
            }
        }
        errno = EINVAL;
        return MAP_FAILED;
    }

    // True when `address` was one of this camera's mappings.
    bool forgetMapping(void* address)
    {
        std::lock_guard lock(mutex_);
        for (auto it = mappedRegions_.begin(); it != mappedRegions_.end(); ++it) {
            if (it->first == address) {
                --it->second->mappings;
                mappedRegions_.erase(it);
                return true;
            }
        }
        return false;
    }

private:
    static int fail(int error)
    {
        errno = error;
        return -1;
    }

    int queryCapabilities(v4l2_capability* capability)
    {
        *capability = {};
        std::snprintf(reinterpret_cast<char*>(capability->driver), sizeof capability->driver, "uvcvideo");
        std::snprintf(reinterpret_cast<char*>(capability->card), sizeof capability->card, "Quodline test webcam");
        std::snprintf(reinterpret_cast<char*>(capability->bus_info), sizeof capability->bus_info, "usb-0000:00:14.0-1");
        capability->version = 0x060100;
        capability->device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_EXT_PIX_FORMAT;
        capability->capabilities = capability->device_caps | V4L2_CAP_DEVICE_CAPS;
        return 0;
    }

    // The current format and size.
    int getFormat(v4l2_format* format)
    {
        if (format->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
            return fail(EINVAL);
        format->fmt.pix = {};
        format->fmt.pix.width = settings_.width;
        format->fmt.pix.height = settings_.height;
        format->fmt.pix.pixelformat = settings_.pixelFormat;
        format->fmt.pix.field = V4L2_FIELD_NONE;
        format->fmt.pix.bytesperline = settings_.bytesPerLine();
        format->fmt.pix.sizeimage = settings_.imageSize();
        format->fmt.pix.colorspace = V4L2_COLORSPACE_SRGB;
        return 0;
    }

    // The formats in the order the camera lists them, each once.
    std::vector<std::uint32_t> formats() const
    {
        std::vector<std::uint32_t> listed;
        for (const Mode& mode : settings_.modes)
            if (std::find(listed.begin(), listed.end(), mode.pixelFormat) == listed.end())
                listed.push_back(mode.pixelFormat);
        return listed;
    }

    const Mode* findMode(std::uint32_t pixelFormat, unsigned width, unsigned height) const
    {
        for (const Mode& mode : settings_.modes)
            if (mode.pixelFormat == pixelFormat && mode.width == width && mode.height == height)
                return &mode;
        return nullptr;
    }

    int enumerateFormats(v4l2_fmtdesc* format)
    {
        const std::vector<std::uint32_t> listed = formats();
        if (format->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || format->index >= listed.size())
            return fail(EINVAL);
        const std::uint32_t index = format->index;
        *format = {};
        format->index = index;
        format->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        format->pixelformat = listed[index];
        format->flags = isJpeg(listed[index]) ? V4L2_FMT_FLAG_COMPRESSED : 0;
        std::snprintf(reinterpret_cast<char*>(format->description), sizeof format->description, "%s",
                      listed[index] == V4L2_PIX_FMT_MJPEG     ? "Motion-JPEG"
                      : listed[index] == V4L2_PIX_FMT_JPEG    ? "JFIF JPEG"
                      : listed[index] == V4L2_PIX_FMT_GREY    ? "8-bit Greyscale"
                      : listed[index] == V4L2_PIX_FMT_SGRBG10 ? "10-bit Bayer GRGR/BGBG"
                      : listed[index] == V4L2_PIX_FMT_SGRBG12 ? "12-bit Bayer GRGR/BGBG"
                                                              : "YUYV 4:2:2");
        return 0;
    }

    // Whether the stepwise camera has the size: in its range, on its steps.
    static bool inStepwiseRange(unsigned width, unsigned height)
    {
        const v4l2_frmsize_stepwise& range = kStepwiseSizes;
        return width >= range.min_width && width <= range.max_width && height >= range.min_height
            && height <= range.max_height && (width - range.min_width) % range.step_width == 0
            && (height - range.min_height) % range.step_height == 0;
    }

    int enumerateSizes(v4l2_frmsizeenum* size)
    {
        if (settings_.stepwise) {
            if (size->pixel_format != settings_.modes.front().pixelFormat || size->index != 0)
                return fail(EINVAL);
            size->type = V4L2_FRMSIZE_TYPE_STEPWISE;
            size->stepwise = kStepwiseSizes;
            return 0;
        }
        std::uint32_t seen = 0;
        for (const Mode& mode : settings_.modes) {
            if (mode.pixelFormat != size->pixel_format || seen++ != size->index)
                continue;
            size->type = V4L2_FRMSIZE_TYPE_DISCRETE;
            size->discrete = {mode.width, mode.height};
            return 0;
        }
        return fail(EINVAL);
    }

    int enumerateIntervals(v4l2_frmivalenum* interval)
    {
        if (settings_.stepwise) {
            if (interval->pixel_format != settings_.modes.front().pixelFormat || interval->index != 0
                || !inStepwiseRange(interval->width, interval->height))
                return fail(EINVAL);
            interval->type = V4L2_FRMIVAL_TYPE_CONTINUOUS;
            interval->stepwise = kStepwiseIntervals;
            return 0;
        }
        const Mode* mode = findMode(interval->pixel_format, interval->width, interval->height);
        if (!mode || interval->index >= mode->rates.size())
            return fail(EINVAL);
        interval->type = V4L2_FRMIVAL_TYPE_DISCRETE;
        interval->discrete = {1, mode->rates[interval->index]};
        return 0;
    }

    // As uvcvideo: a format the camera lacks gives its first one, and the size is the one whose
    // area outside the asked one, and the asked one's outside it, is the smallest.
    int setFormat(v4l2_format* format)
    {
        if (format->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
            return fail(EINVAL);
        const std::vector<std::uint32_t> listed = formats();
        if (settings_.stuck)
            return getFormat(format);
        const std::uint32_t pixelFormat = std::find(listed.begin(), listed.end(), format->fmt.pix.pixelformat) != listed.end()
                                            ? format->fmt.pix.pixelformat
                                            : listed.front();
        const Mode* nearest = nullptr;
        unsigned long long nearestDistance = 0;
        for (const Mode& mode : settings_.modes) {
            if (mode.pixelFormat != pixelFormat)
                continue;
            const unsigned long long askedWidth = format->fmt.pix.width, askedHeight = format->fmt.pix.height;
            const unsigned long long shared = std::min<unsigned long long>(mode.width, askedWidth)
                                            * std::min<unsigned long long>(mode.height, askedHeight);
            const unsigned long long distance = askedWidth * askedHeight + 1ULL * mode.width * mode.height - 2 * shared;
            if (!nearest || distance < nearestDistance) {
                nearest = &mode;
                nearestDistance = distance;
            }
        }
        settings_.use(*nearest);
        return getFormat(format);
    }

    // What S_FMT would give, the camera's mode left as it is.
    int tryFormat(v4l2_format* format)
    {
        const Settings current = settings_;
        const int result = setFormat(format);
        settings_ = current;
        return result;
    }

    // The rate of the current size nearest the one asked for.
    int setStreamParameters(v4l2_streamparm* parameters)
    {
        if (parameters->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
            return fail(EINVAL);
        if (streaming_)
            return fail(EBUSY);
        const v4l2_fract asked = parameters->parm.capture.timeperframe;
        const Mode* mode = findMode(settings_.pixelFormat, settings_.width, settings_.height);
        if (mode && !mode->rates.empty() && asked.numerator != 0 && asked.denominator != 0) {
            const double fps = static_cast<double>(asked.denominator) / asked.numerator;
            unsigned nearest = mode->rates.front();
            for (const unsigned rate : mode->rates)
                if (std::abs(rate - fps) < std::abs(nearest - fps))
                    nearest = rate;
            settings_.fps = nearest;
        }
        return streamParameters(parameters);
    }

    int streamParameters(v4l2_streamparm* parameters)
    {
        if (parameters->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
            return fail(EINVAL);
        parameters->parm.capture = {};
        parameters->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
        parameters->parm.capture.timeperframe = {1, settings_.fps};
        parameters->parm.capture.readbuffers = 0;
        return 0;
    }

    int requestBuffers(v4l2_requestbuffers* request)
    {
        if (request->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || request->memory != V4L2_MEMORY_MMAP)
            return fail(EINVAL);
        if (streaming_)
            return fail(EBUSY);
        for (const Buffer& buffer : buffers_)
            if (buffer.mappings > 0)
                return fail(EBUSY); // buffers still mapped cannot be freed
        freeBuffers();
        if (request->count == 0)
            return 0;
        const unsigned count = settings_.grantedBuffers ? settings_.grantedBuffers : std::min(request->count, kMaxBuffers);
        const auto page = static_cast<std::uint32_t>(sysconf(_SC_PAGESIZE));
        const std::uint32_t length = (settings_.imageSize() + page - 1) / page * page;
        buffers_.resize(count);
        for (unsigned i = 0; i < count; ++i) {
            Buffer& buffer = buffers_[i];
            buffer.file = memfd_create("quodline-fake-webcam", MFD_CLOEXEC);
            void* mapped = buffer.file < 0 || ftruncate(buffer.file, length) != 0
                             ? MAP_FAILED
                             : real<void* (*)(void*, std::size_t, int, int, int, off_t)>("mmap")(
                                   nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, buffer.file, 0);
            if (mapped == MAP_FAILED) {
                freeBuffers();
                return fail(ENOMEM);
            }
            buffer.info = {};
            buffer.info.index = i;
            buffer.info.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            buffer.info.memory = V4L2_MEMORY_MMAP;
            buffer.info.length = length;
            buffer.info.m.offset = length * i;
            buffer.info.field = V4L2_FIELD_NONE;
            buffer.memory = static_cast<unsigned char*>(mapped);
        }
        request->count = count;
        request->capabilities = V4L2_BUF_CAP_SUPPORTS_MMAP;
        return 0;
    }

    void freeBuffers()
    {
        for (Buffer& buffer : buffers_) {
            if (buffer.memory)
                real<int (*)(void*, std::size_t)>("munmap")(buffer.memory, buffer.info.length);
            if (buffer.file >= 0)
                real<int (*)(int)>("close")(buffer.file);
        }
        buffers_.clear();
        done_.clear();
    }

    Buffer* bufferFor(const v4l2_buffer* request)
    {
        if (request->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || request->memory != V4L2_MEMORY_MMAP
            || request->index >= buffers_.size())
            return nullptr;
        return &buffers_[request->index];
    }

    std::uint32_t flagsOf(const Buffer& buffer) const
    {
        std::uint32_t flags = V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC | V4L2_BUF_FLAG_TSTAMP_SRC_SOE;
        if (buffer.mappings > 0)
            flags |= V4L2_BUF_FLAG_MAPPED;
        if (buffer.state == Buffer::State::queued)
            flags |= V4L2_BUF_FLAG_QUEUED;
        if (buffer.state == Buffer::State::done)
            flags |= V4L2_BUF_FLAG_DONE;
        return flags;
    }

    int queryBuffer(v4l2_buffer* request)
    {
        Buffer* buffer = bufferFor(request);
        if (!buffer)
            return fail(EINVAL);
        *request = buffer->info;
        request->flags = flagsOf(*buffer);
        return 0;
    }

    // A descriptor of the buffer's memory of its own, as a dma-buf is, which another process maps
    // from offset 0.
    int exportBuffer(v4l2_exportbuffer* request)
    {
        if (request->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || request->index >= buffers_.size() || request->plane != 0)
            return fail(EINVAL);
        const int exported = fcntl(buffers_[request->index].file, F_DUPFD_CLOEXEC, 0);
        if (exported < 0)
            return -1;
        request->fd = exported;
        return 0;
    }

    int queueBuffer(v4l2_buffer* request)
    {
        Buffer* buffer = bufferFor(request);
        if (!buffer || buffer->state != Buffer::State::dequeued)
            return fail(EINVAL);
        buffer->state = Buffer::State::queued;
        queued_.push_back(buffer);
        request->flags = flagsOf(*buffer);
        return 0;
    }

    int dequeueBuffer(v4l2_buffer* request, std::unique_lock<std::mutex>& lock)
    {
        if (request->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || request->memory != V4L2_MEMORY_MMAP)
            return fail(EINVAL);
        if (!streaming_)
            return fail(EINVAL);
        const bool blocking = (fcntl(readEnd_, F_GETFL) & O_NONBLOCK) == 0;
        while (done_.empty()) {
            if (!blocking)
                return fail(EAGAIN);
            frameDone_.wait(lock);
            if (unplugged_)
                return fail(ENODEV);
            if (!streaming_)
                return fail(EINVAL);
        }
        Buffer* buffer = done_.front();
        done_.pop_front();
        char token;
        [[maybe_unused]] const ssize_t taken = read(readEnd_, &token, 1); // the buffer is no longer waiting
        buffer->state = Buffer::State::dequeued;
        *request = buffer->info;
        request->flags = flagsOf(*buffer);
        logLine("dequeued " + std::to_string(buffer->info.sequence));
        if (buffer->holdsFault)
            logLine("fault-taken " + std::to_string(buffer->info.sequence) + " " + std::to_string(outputSize()));
        return 0;
    }

    int startStreaming(const int* type)
    {
        if (!type || *type != V4L2_BUF_TYPE_VIDEO_CAPTURE || buffers_.empty())
            return fail(EINVAL);
        if (streaming_)
            return 0;
        if (settings_.raw)
            return fail(EPIPE); // the sensor's link to the capture node is not set up
        if (settings_.fault == Fault::streamOn)
            return fail(EINVAL);
        streaming_ = true;
        stopping_ = false;
        const std::uint32_t fourcc = settings_.pixelFormat;
        logLine("mode " + std::string{static_cast<char>(fourcc & 0xFF), static_cast<char>((fourcc >> 8) & 0xFF),
                                      static_cast<char>((fourcc >> 16) & 0xFF), static_cast<char>((fourcc >> 24) & 0xFF)}
                + " " + std::to_string(settings_.width) + "x" + std::to_string(settings_.height) + " "
                + std::to_string(settings_.fps) + " " + std::to_string(buffers_.size()));
        sensor_ = std::thread([this] { runSensor(); });
        return 0;
    }

    void stopStreaming()
    {
        {
            std::lock_guard lock(mutex_);
            if (!streaming_)
                return;
            stopping_ = true;
        }
        stopped_.notify_all();
        sensor_.join();
        std::lock_guard lock(mutex_);
        streaming_ = false;
        // STREAMOFF takes every buffer back from the driver, filled or not.
        for (Buffer& buffer : buffers_)
            buffer.state = Buffer::State::dequeued;
        queued_.clear();
        done_.clear();
        char drain[64];
        while (read(readEnd_, drain, sizeof drain) > 0) {
        }
        frameDone_.notify_all();
    }

    // Whether this descriptor owns the device QUODLINE_FAKE_CAMERA_DEVICE stands for (always, without
    // one), taking it where no other process's descriptor has.
    bool ownDevice()
    {
        if (settings_.device.empty() || owner_ >= 0)
            return true;
        const int lock = real<int (*)(const char*, int, ...)>("open")(settings_.device.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lock < 0)
            return false;
        if (flock(lock, LOCK_EX | LOCK_NB) != 0) {
            real<int (*)(int)>("close")(lock);
            logLine("owned-elsewhere");
            return false;
        }
        owner_ = lock;
        logLine("owner");
        return true;
    }

    // How long the program's standard output is: -1 where it is not a file.
    static long long outputSize()
    {
        struct stat output {};
        const bool file = fstat(STDOUT_FILENO, &output) == 0 && S_ISREG(output.st_mode);
        return file ? static_cast<long long>(output.st_size) : -1LL;
    }

    void logLine(const std::string& event)
    {
        if (!log_)
            return;
        std::fprintf(log_, "%s %lld %lld\n", event.c_str(), nanoseconds(CLOCK_MONOTONIC), nanoseconds(CLOCK_REALTIME));
        std::fflush(log_);
    }

    void unplug()
    {
        unplugged_ = true;
        logLine("unplugged");
        // The reader sees POLLHUP, as poll reports for a disconnected camera.
        real<int (*)(int)>("close")(writeEnd_);
        writeEnd_ = -1;
        frameDone_.notify_all();
    }

    // Whether the camera stays on recording frame `frame`: a hold frame that the test has not let go.
    bool held(long long frame) const
    {
        const auto hold = std::find(settings_.holds.begin(), settings_.holds.end(), frame);
        if (hold == settings_.holds.end())
            return false;
        struct stat release {};
        const long long released = stat(settings_.release.c_str(), &release) == 0 ? release.st_size : 0;
        return released <= hold - settings_.holds.begin();
    }

    // The sensor: one frame each period from the moment streaming starts.
    void runSensor()
    {
        const long long start = nanoseconds(CLOCK_MONOTONIC);
        const long long period = 1000000000LL / settings_.fps;
        std::vector<unsigned char> frame;
        bool faultPlayed = false;
        std::unique_lock lock(mutex_);
        logLine("streaming");
        long long nextFrame = 0; // in the recording, which stands still while a frame is held
        for (long long index = 0;; ++index) {
            const long long due = start + index * period;
            const auto wait = std::chrono::nanoseconds(due - nanoseconds(CLOCK_MONOTONIC));
            if (stopped_.wait_for(lock, wait, [this] { return stopping_; }))
                return;
            const long long frameIndex = nextFrame;
            if (!held(frameIndex))
                ++nextFrame;
            const bool faultDue = frameIndex >= settings_.faultFrame;
            if ((settings_.fault == Fault::unplug && faultDue)) {
                unplug();
                return;
            }
            if (settings_.fault == Fault::stall && faultDue)
                continue;
            lock.unlock();
            const bool more = encoder_.encode(frameIndex, frame);
            lock.lock();
            if (stopping_)
                return;
            if (!more) {
                unplug(); // the recording has run out: the camera is gone
                return;
            }
            const auto sequence = static_cast<std::uint32_t>(index);
            if (queued_.empty())
                continue; // no buffer to fill: the frame is dropped, as uvcvideo drops it
            Buffer* buffer = queued_.front();
            queued_.pop_front();
            std::size_t used = std::min<std::size_t>(frame.size(), buffer->info.length);
            const bool oneFault = (settings_.fault == Fault::empty || settings_.fault == Fault::truncated) && !faultPlayed;
            if (faultDue && (oneFault || settings_.fault == Fault::emptyFrom)) {
                used = settings_.fault == Fault::truncated ? used / 2 : 0;
                faultPlayed = true;
                logLine(std::string("fault ") + (settings_.fault == Fault::truncated ? "truncated " : "empty ")
                        + std::to_string(sequence));
            }
            std::size_t from = 0; // the first byte of the frame that reaches the buffer
            buffer->holdsFault = faultDue && (oneFault || settings_.fault == Fault::emptyFrom);
            if (settings_.fault == Fault::undecodable && faultDue && frameIndex < settings_.faultFrame + settings_.faultFrames) {
                from = used / 2;
                used -= from;
                buffer->holdsFault = true;
                logLine("fault undecodable " + std::to_string(sequence));
            }
            std::memcpy(buffer->memory, frame.data() + from, used);
            buffer->info.bytesused = static_cast<std::uint32_t>(used);
            buffer->info.sequence = sequence;
            buffer->info.timestamp.tv_sec = static_cast<time_t>(due / 1000000000LL);
            buffer->info.timestamp.tv_usec = static_cast<suseconds_t>(due % 1000000000LL / 1000);
            buffer->state = Buffer::State::done;
            done_.push_back(buffer);
            logLine("filled " + std::to_string(sequence) + " " + std::to_string(frameIndex) + " " + std::to_string(due));
            if (settings_.logOutput)
                logLine("output " + std::to_string(sequence) + " " + std::to_string(outputSize()));
            const char token = 1;
            [[maybe_unused]] const ssize_t put = write(writeEnd_, &token, 1);
            frameDone_.notify_all();
        }
    }

    Settings settings_;
    Encoder encoder_;
    int readEnd_;
    int writeEnd_;
    std::FILE* log_ = nullptr;
    int owner_ = -1; // the lock on QUODLINE_FAKE_CAMERA_DEVICE, held while this descriptor owns the device

    std::mutex mutex_;
    std::condition_variable frameDone_;
    std::condition_variable stopped_;
    std::thread sensor_;
    bool streaming_ = false;
    bool stopping_ = false;
    bool unplugged_ = false;
    std::vector<Buffer> buffers_;
    std::deque<Buffer*> queued_;
    std::deque<Buffer*> done_;
    std::vector<std::pair<void*, Buffer*>> mappedRegions_;
};

std::mutex cameraMutex;
std::unique_ptr<Webcam> camera; // the open camera, if any: it lives as long as the program's descriptor

Webcam* cameraFor(int fd)
{
    std::lock_guard lock(cameraMutex);
    return camera && camera->fd() == fd ? camera.get() : nullptr;
}

// A child forked from the program (D-Bus forks one to find the session bus) gets a copy of the
// descriptor but none of the sensor's thread: there the descriptor is a plain pipe, and closing it
// must not tear down the parent's camera. The lock is held across the fork, so that the child's
// copy of it is free.
void holdCameraLockForFork() { cameraMutex.lock(); }
void releaseCameraLockInParent() { cameraMutex.unlock(); }
void forgetCameraInChild()
{
    [[maybe_unused]] Webcam* parentsCamera = camera.release(); // the parent's; never to be destroyed here
    cameraMutex.unlock();
}

[[maybe_unused]] const int forkHandlers
    = pthread_atfork(holdCameraLockForFork, releaseCameraLockInParent, forgetCameraInChild);

int openCamera(int flags)
{
    Settings settings = Settings::fromEnvironment();
    if (std::FILE* log = settings.log.empty() ? nullptr : std::fopen(settings.log.c_str(), "a")) {
        std::fprintf(log, "opened %lld %lld\n", nanoseconds(CLOCK_MONOTONIC), nanoseconds(CLOCK_REALTIME));
        std::fclose(log);
    }
    if (settings.recording.empty()) {
        errno = ENOENT;
        return -1;
    }
    std::lock_guard lock(cameraMutex);
    if (settings.fault == Fault::busyOpen || camera) {
        errno = EBUSY;
        return -1;
    }
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        return -1;
    // The program's descriptor keeps the blocking mode it asked for.
    if ((flags & O_NONBLOCK) == 0)
        fcntl(ends[0], F_SETFL, fcntl(ends[0], F_GETFL) & ~O_NONBLOCK);
    camera = std::make_unique<Webcam>(std::move(settings), ends[0], ends[1]);
    return ends[0];
}

// What stat says of /dev/video0: a V4L2 character device while there is a recording to stream;
// without one there is no such file.
template <typename Status>
int describeDevice(Status* status)
{
    if (environment("QUODLINE_FAKE_CAMERA").empty()) {
        errno = ENOENT;
        return -1;
    }
    *status = Status{};
    status->st_mode = S_IFCHR | 0660;
    status->st_rdev = makedev(81, 0);
    return 0;
}

int openFile(const char* path, int flags, va_list arguments, const char* name)
{
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE))
        mode = static_cast<mode_t>(va_arg(arguments, int));
    if (path && std::strcmp(path, kDevicePath) == 0)
        return openCamera(flags);
    return real<int (*)(const char*, int, ...)>(name)(path, flags, mode);
}

} // namespace

// The stand-in is the program's camera alone: the processes the program starts (its tone player)
// run without it, as they would without a test. Wine starts itself anew (its loader, then its
// preloader) before it runs a Windows program, so under Wine the stand-in is passed on
// (QUODLINE_FAKE_CAMERA_INHERITED set).
__attribute__((constructor)) static void keepToThisProcess()
{
    if (environment("QUODLINE_FAKE_CAMERA_INHERITED").empty())
        unsetenv("LD_PRELOAD");
}

extern "C" {

int open(const char* path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const int fd = openFile(path, flags, arguments, "open");
    va_end(arguments);
    return fd;
}

int open64(const char* path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const int fd = openFile(path, flags, arguments, "open64");
    va_end(arguments);
    return fd;
}

int ioctl(int fd, unsigned long request, ...)
{
    va_list arguments;
    va_start(arguments, request);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    if (Webcam* webcam = cameraFor(fd))
        return webcam->ioctl(request, argument);
    return real<int (*)(int, unsigned long, void*)>("ioctl")(fd, request, argument);
}

void* mmap(void* address, std::size_t length, int protection, int flags, int fd, off_t offset)
{
    if (Webcam* webcam = fd >= 0 ? cameraFor(fd) : nullptr)
        return webcam->mmap(length, protection, flags, offset);
    return real<void* (*)(void*, std::size_t, int, int, int, off_t)>("mmap")(address, length, protection, flags, fd, offset);
}

// PipeWire's V4L2 source maps through mmap64, glibc's other name for it.
void* mmap64(void* address, std::size_t length, int protection, int flags, int fd, off64_t offset)
{
    return mmap(address, length, protection, flags, fd, offset);
}

// The camera's descriptor is a pipe underneath; PipeWire's V4L2 source opens only a character
// device, as /dev/video0 is.
int fstat(int fd, struct stat* status)
{
    const int result = real<int (*)(int, struct stat*)>("fstat")(fd, status);
    if (result == 0 && cameraFor(fd)) {
        status->st_mode = S_IFCHR | 0660;
        status->st_rdev = makedev(81, 0);
    }
    return result;
}

int fstat64(int fd, struct stat64* status)
{
    const int result = real<int (*)(int, struct stat64*)>("fstat64")(fd, status);
    if (result == 0 && cameraFor(fd)) {
        status->st_mode = S_IFCHR | 0660;
        status->st_rdev = makedev(81, 0);
    }
    return result;
}

// Wine's DirectShow looks for cameras by their device files before it opens them.
int stat(const char* path, struct stat* status)
{
    if (std::strcmp(path, kDevicePath) == 0)
        return describeDevice(status);
    return real<int (*)(const char*, struct stat*)>("stat")(path, status);
}

int stat64(const char* path, struct stat64* status)
{
    if (std::strcmp(path, kDevicePath) == 0)
        return describeDevice(status);
    return real<int (*)(const char*, struct stat64*)>("stat64")(path, status);
}

int munmap(void* address, std::size_t length)
{
    {
        std::lock_guard lock(cameraMutex);
        if (camera)
            camera->forgetMapping(address);
    }
    return real<int (*)(void*, std::size_t)>("munmap")(address, length);
}

int close(int fd)
{
    {
        std::lock_guard lock(cameraMutex);
        if (camera && camera->fd() == fd)
            camera.reset();
    }
    return real<int (*)(int)>("close")(fd);
}

// libv4l2, through which Wine's DirectShow capture reaches a camera, makes the system calls on the
// device itself, through syscall() rather than the C library's wrappers of them. What they return
// and how they fail is the wrapper's: -1 with errno set.
long syscall(long number, ...)
{
    va_list arguments;
    va_start(arguments, number);
    long argument[6];
    for (long& each : argument)
        each = va_arg(arguments, long);
    va_end(arguments);
    const auto pointer = [](long value) { return reinterpret_cast<void*>(value); };
    const auto fd = static_cast<int>(argument[0]);
    switch (number) {
    case SYS_openat: {
        const char* path = static_cast<const char*>(pointer(argument[1]));
        if (path && std::strcmp(path, kDevicePath) == 0)
            return openCamera(static_cast<int>(argument[2]));
        break;
    }
#ifdef SYS_open // the older call, which arm64 never had
    case SYS_open: {
        const char* path = static_cast<const char*>(pointer(argument[0]));
        if (path && std::strcmp(path, kDevicePath) == 0)
            return openCamera(static_cast<int>(argument[1]));
        break;
    }
#endif
    case SYS_ioctl:
        if (cameraFor(fd))
            return ioctl(fd, static_cast<unsigned long>(argument[1]), pointer(argument[2]));
        break;
    case SYS_mmap:
        if (static_cast<int>(argument[4]) >= 0 && cameraFor(static_cast<int>(argument[4])))
            return reinterpret_cast<long>(mmap(pointer(argument[0]), static_cast<std::size_t>(argument[1]),
                                               static_cast<int>(argument[2]), static_cast<int>(argument[3]),
                                               static_cast<int>(argument[4]), static_cast<off_t>(argument[5])));
        break;
    case SYS_munmap:
        return munmap(pointer(argument[0]), static_cast<std::size_t>(argument[1]));
    case SYS_close:
        return close(fd);
    default:
        break;
    }
    return real<long (*)(long, ...)>("syscall")(number, argument[0], argument[1], argument[2], argument[3], argument[4],
                                                argument[5]);
}

} // extern "C"
