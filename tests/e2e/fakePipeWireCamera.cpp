// A camera as PipeWire shares it on a desktop, for end-to-end runs of the built program: the node
// that libcamera (a laptop's MIPI camera through its software ISP) or a V4L2 webcam feeds, with
// media.class Video/Source and media.role Camera, here a program of its own that the test starts
// on its private PipeWire server.
//
// What it does as such a node does:
//   - it is a driver: it times the graph itself, one frame each period of the negotiated rate, from
//     the moment the program's stream links to it;
//   - it offers a 720p webcam's modes in a raw format (YUY2 at 1280x720, 640x480, 352x288 and
//     320x240, each at 30 and 15 frames a second, 640x480 at 30 first, as its default), and streams
//     the one negotiated;
//   - a frame that comes while the program holds every buffer is dropped;
//   - killed, its node goes away as an unplugged camera's does.
//
//   fakePipeWireCamera
//
// Set by the environment, as for the V4L2 stand-in (fakeWebcam.cpp):
//   QUODLINE_FAKE_CAMERA          the recording, a printf pattern of PNG frames (DIR/frame%04d.png);
//                                 when it runs out, the node goes away
//   QUODLINE_FAKE_CAMERA_HOLD     F1,F2,...: recording frames that the camera stays on until the
//                                 release file holds k bytes, k the frame's place in the list
//   QUODLINE_FAKE_CAMERA_RELEASE  the release file
//   QUODLINE_FAKE_CAMERA_LOG      a file that gets one line per event, each with CLOCK_MONOTONIC and
//                                 CLOCK_REALTIME in nanoseconds:
//                                   ready NODE-ID MONO REAL     the node is on the server
//                                   mode FORMAT WIDTHxHEIGHT FPS BUFFERS MONO REAL
//                                   streaming MONO REAL         the sensor starts: frame N of the
//                                                               stream is due N periods later
//                                   filled SEQUENCE FRAME MONO REAL
//                                   dropped SEQUENCE MONO REAL  no buffer was free for the frame
//                                   buffers DmaBuf MONO REAL    its own buffers are handed over
//   QUODLINE_FAKE_CAMERA_FAULT    stall@N: no frame from recording frame N on, the node staying
//                                 (a camera that stopped sending)
//                                 unusable@N: from recording frame N on, every frame is one no
//                                 program can use, as a node sends the frames its sensor failed
//                                 to capture: flagged corrupted, every other one also empty
//                                   unusable SEQUENCE FRAME MONO REAL   (logged for each)
//                                 repeat@N: once the program has given back the buffer that held
//                                 recording frame N, the frame is sent again as it was, its capture
//                                 time and bytes in another buffer a frame period later, as
//                                 PipeWire 1.4 under load hands a reader again a frame it has read
//                                 (a node stamping one time twice); the camera sends nothing more
//                                 until that buffer has come back too
//                                   repeated SEQUENCE FRAME MONO REAL   the frame is sent again
//                                   returned SEQUENCE FRAME MONO REAL   and its buffer is back
//   QUODLINE_FAKE_CAMERA_UNUSABLE_FOR  MS: the unusable frames of unusable@N last MS milliseconds,
//                                 from the first, and then the frames are usable again
//                                   usable SEQUENCE FRAME MONO REAL     the first usable again
//   QUODLINE_FAKE_CAMERA_PAUSE    F1,F2,...: recording frames after which the sensor sends
//                                 nothing for a second (once the camera moves on from a held one)
//   QUODLINE_FAKE_PIPEWIRE_NAME   its node.name (quodline-test-camera by default)
//   QUODLINE_FAKE_PIPEWIRE_PRIORITY  its priority.session (none by default)
//   QUODLINE_FAKE_PIPEWIRE_ROLE   its media.role (Camera by default; none: no role, as a
//                                 Video/Source that is no camera, a screen cast's, has)
//   QUODLINE_FAKE_PIPEWIRE_TIMES  none: it stamps no capture time (it offers its buffers no header,
//                                 as a node that keeps no clock of its frames)
//   QUODLINE_FAKE_PIPEWIRE_FORMAT bayer: it offers raw Bayer only (a sensor without an ISP in the
//                                 path), which no program can take as a picture
//                                 mjpeg: MJPEG only, at the same modes (a webcam that compresses
//                                 every mode)
//                                 bgrx: BGRx only, at any size from 320x240 to 1600x1200 on a step
//                                 of 2x2, at 30 or 15 frames a second (a laptop's MIPI camera
//                                 through libcamera's software ISP)
//   QUODLINE_FAKE_PIPEWIRE_MODES  1080p: it offers 1920x1080 too, as a 1080p sensor behind an ISP
//                                 does
//   QUODLINE_FAKE_PIPEWIRE_RENEW  N: after recording frame N it asks for 3 buffers instead of 8, and
//                                 the stream renews its buffers, as a node does when it renegotiates
//                                   renewed 3 MONO REAL
//   QUODLINE_FAKE_PIPEWIRE_BUFFER_COUNT  N: it asks for exactly N buffers, not 8 (a node that keeps
//                                 few, as a driver with little memory to spare for its frames)
//   QUODLINE_FAKE_PIPEWIRE_BUFFERS dmabuf: it allocates its buffers itself and hands them over as
//                                 DmaBuf (as libcamera's and the V4L2 source's nodes do), a memfd of
//                                 its own for each standing in for the dma-buf; otherwise the
//                                 server's memory, MemFd
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// libpipewire's calls on its objects (pw_core_sync, pw_loop_iterate and the like) are macros that
// expand to GNU statement expressions, which clang names under -Wpedantic in the caller's code.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wgnu-statement-expression"
#endif

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

namespace {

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

struct Mode {
    std::uint32_t width;
    std::uint32_t height;
};
// Listed as a webcam lists them: its default first.
constexpr Mode kModes[] = {{640, 480}, {1280, 720}, {352, 288}, {320, 240}};
constexpr std::uint32_t kRates[] = {30, 15};
constexpr int kBuffers = 8;
constexpr int kRenewedBuffers = 3;
// The sizes of the BGRx camera, as libcamera offers its ISP's output: a range on a step.
constexpr spa_rectangle kLeastSize{320, 240}, kLargestSize{1600, 1200}, kSizeStep{2, 2};
constexpr long long kPause = 1000000000LL;

enum class Offer { yuy2, bayer, mjpeg, bgrx };

Offer offerNamed(const std::string& name)
{
    if (name == "bayer")
        return Offer::bayer;
    if (name == "mjpeg")
        return Offer::mjpeg;
    if (name == "bgrx")
        return Offer::bgrx;
    return Offer::yuy2;
}

// YUY2 4:2:2 in BT.601 video range, what a webcam sends: a Y for each pixel, one U and one V for
// each pair.
std::vector<unsigned char> toYuy2(const cv::Mat& bgr)
{
    const auto width = static_cast<std::size_t>(bgr.cols);
    std::vector<unsigned char> bytes(width * static_cast<std::size_t>(bgr.rows) * 2);
    for (int y = 0; y < bgr.rows; ++y) {
        const unsigned char* row = bgr.ptr(y);
        unsigned char* out = bytes.data() + static_cast<std::size_t>(y) * width * 2;
        for (int x = 0; x + 1 < bgr.cols; x += 2) {
            double u = 0, v = 0;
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
    return bytes;
}

class Camera {
public:
    Camera()
        : recording_(environment("QUODLINE_FAKE_CAMERA")), release_(environment("QUODLINE_FAKE_CAMERA_RELEASE")),
          name_(environment("QUODLINE_FAKE_PIPEWIRE_NAME", "quodline-test-camera")),
          priority_(environment("QUODLINE_FAKE_PIPEWIRE_PRIORITY")),
          role_(environment("QUODLINE_FAKE_PIPEWIRE_ROLE", "Camera")),
          timed_(environment("QUODLINE_FAKE_PIPEWIRE_TIMES") != "none"),
          offer_(offerNamed(environment("QUODLINE_FAKE_PIPEWIRE_FORMAT"))),
          fullHd_(environment("QUODLINE_FAKE_PIPEWIRE_MODES") == "1080p"),
          dmaBuf_(environment("QUODLINE_FAKE_PIPEWIRE_BUFFERS") == "dmabuf")
    {
        const std::string fault = environment("QUODLINE_FAKE_CAMERA_FAULT");
        if (fault.rfind("stall@", 0) == 0)
            stallFrom_ = std::atoll(fault.c_str() + 6);
        if (fault.rfind("unusable@", 0) == 0)
            unusableFrom_ = std::atoll(fault.c_str() + 9);
        if (fault.rfind("repeat@", 0) == 0)
            repeatFrame_ = std::atoll(fault.c_str() + 7);
        bufferCount_ = std::max(0, std::atoi(environment("QUODLINE_FAKE_PIPEWIRE_BUFFER_COUNT", "0").c_str()));
        const std::string renew = environment("QUODLINE_FAKE_PIPEWIRE_RENEW");
        if (!renew.empty())
            renewAfter_ = std::atoll(renew.c_str());
        const std::string unusableFor = environment("QUODLINE_FAKE_CAMERA_UNUSABLE_FOR");
        if (!unusableFor.empty())
            unusableFor_ = std::atoll(unusableFor.c_str()) * 1000000LL;
        std::istringstream holds(environment("QUODLINE_FAKE_CAMERA_HOLD"));
        for (std::string frame; std::getline(holds, frame, ',');)
            holds_.push_back(std::atoll(frame.c_str()));
        std::istringstream pauses(environment("QUODLINE_FAKE_CAMERA_PAUSE"));
        for (std::string frame; std::getline(pauses, frame, ',');)
            pauses_.push_back(std::atoll(frame.c_str()));
        const std::string log = environment("QUODLINE_FAKE_CAMERA_LOG");
        log_ = log.empty() ? nullptr : std::fopen(log.c_str(), "a");
    }

    ~Camera()
    {
        if (stream_)
            pw_stream_destroy(stream_);
        if (timer_)
            pw_loop_destroy_source(pw_main_loop_get_loop(loop_), timer_);
        if (loop_)
            pw_main_loop_destroy(loop_);
        if (log_)
            std::fclose(log_);
    }

    int run()
    {
        loop_ = pw_main_loop_new(nullptr);
        if (!loop_)
            return 1;
        pw_loop* loop = pw_main_loop_get_loop(loop_);
        const auto quit = [](void* data, int) { pw_main_loop_quit(static_cast<Camera*>(data)->loop_); };
        pw_loop_add_signal(loop, SIGINT, quit, this);
        pw_loop_add_signal(loop, SIGTERM, quit, this);
        timer_ = pw_loop_add_timer(loop, [](void* data, std::uint64_t) { static_cast<Camera*>(data)->tick(); }, this);

        events_.version = PW_VERSION_STREAM_EVENTS;
        events_.state_changed = [](void* data, pw_stream_state, pw_stream_state state, const char*) {
            static_cast<Camera*>(data)->stateChanged(state);
        };
        events_.param_changed = [](void* data, std::uint32_t id, const spa_pod* param) {
            if (id == SPA_PARAM_Format)
                static_cast<Camera*>(data)->formatChanged(param);
        };
        events_.process = [](void* data) { static_cast<Camera*>(data)->fill(); };
        if (dmaBuf_) {
            events_.add_buffer = [](void* data, pw_buffer* buffer) { static_cast<Camera*>(data)->allocate(*buffer); };
            events_.remove_buffer = [](void*, pw_buffer* buffer) { release(*buffer); };
        }
        pw_properties* props = pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_NODE_NAME, name_.c_str(),
                                                 PW_KEY_NODE_DESCRIPTION, "Quodline test camera", nullptr);
        if (props && role_ != "none")
            pw_properties_set(props, PW_KEY_MEDIA_ROLE, role_.c_str());
        if (props && !priority_.empty())
            pw_properties_set(props, PW_KEY_PRIORITY_SESSION, priority_.c_str());
        stream_ = pw_stream_new_simple(loop, "Quodline test camera", props, &events_, this);
        if (!stream_)
            return 1;

        std::uint8_t space[8192];
        spa_pod_builder builder{};
        spa_pod_builder_init(&builder, space, sizeof space);
        std::vector<const spa_pod*> params;
        std::vector<Mode> modes(std::begin(kModes), std::end(kModes));
        if (fullHd_)
            modes.push_back({1920, 1080});
        for (const Mode& mode : modes) {
            spa_pod_frame object{}, rates{};
            spa_pod_builder_push_object(&builder, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
            spa_pod_builder_prop(&builder, SPA_FORMAT_mediaType, 0);
            spa_pod_builder_id(&builder, SPA_MEDIA_TYPE_video);
            spa_pod_builder_prop(&builder, SPA_FORMAT_mediaSubtype, 0);
            if (offer_ == Offer::bayer) {
                spa_pod_builder_id(&builder, SPA_MEDIA_SUBTYPE_bayer);
            } else if (offer_ == Offer::mjpeg) {
                spa_pod_builder_id(&builder, SPA_MEDIA_SUBTYPE_mjpg);
            } else {
                spa_pod_builder_id(&builder, SPA_MEDIA_SUBTYPE_raw);
                spa_pod_builder_prop(&builder, SPA_FORMAT_VIDEO_format, 0);
                spa_pod_builder_id(&builder, offer_ == Offer::bgrx ? SPA_VIDEO_FORMAT_BGRx : SPA_VIDEO_FORMAT_YUY2);
            }
            spa_pod_builder_prop(&builder, SPA_FORMAT_VIDEO_size, 0);
            if (offer_ == Offer::bgrx) {
                spa_pod_frame sizes{};
                spa_pod_builder_push_choice(&builder, &sizes, SPA_CHOICE_Step, 0);
                spa_pod_builder_rectangle(&builder, mode.width, mode.height);
                spa_pod_builder_rectangle(&builder, kLeastSize.width, kLeastSize.height);
                spa_pod_builder_rectangle(&builder, kLargestSize.width, kLargestSize.height);
                spa_pod_builder_rectangle(&builder, kSizeStep.width, kSizeStep.height);
                spa_pod_builder_pop(&builder, &sizes);
            } else {
                spa_pod_builder_rectangle(&builder, mode.width, mode.height);
            }
            spa_pod_builder_prop(&builder, SPA_FORMAT_VIDEO_framerate, 0);
            spa_pod_builder_push_choice(&builder, &rates, SPA_CHOICE_Enum, 0);
            spa_pod_builder_fraction(&builder, kRates[0], 1);
            for (const std::uint32_t rate : kRates)
                spa_pod_builder_fraction(&builder, rate, 1);
            spa_pod_builder_pop(&builder, &rates);
            params.push_back(static_cast<const spa_pod*>(spa_pod_builder_pop(&builder, &object)));
            if (offer_ == Offer::bgrx)
                break; // one format of every size
        }
        const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS
                                                        | (dmaBuf_ ? PW_STREAM_FLAG_ALLOC_BUFFERS : 0));
        if (pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params.data(),
                              static_cast<std::uint32_t>(params.size()))
            < 0)
            return 1;
        pw_main_loop_run(loop_);
        return 0;
    }

private:
    void logLine(const std::string& event)
    {
        if (!log_)
            return;
        std::fprintf(log_, "%s %lld %lld\n", event.c_str(), nanoseconds(CLOCK_MONOTONIC), nanoseconds(CLOCK_REALTIME));
        std::fflush(log_);
    }

    void stateChanged(pw_stream_state state)
    {
        if (state == PW_STREAM_STATE_PAUSED && !announced_) {
            announced_ = true;
            logLine("ready " + std::to_string(pw_stream_get_node_id(stream_)));
        }
        // The sensor runs while a program streams from it.
        timespec period{}, first{};
        if (state == PW_STREAM_STATE_STREAMING && rate_ > 0) {
            period.tv_nsec = 1000000000L / rate_;
            first.tv_nsec = 1;
            sequence_ = 0;
            logLine("streaming");
        }
        pw_loop_update_timer(pw_main_loop_get_loop(loop_), timer_, &first, &period, false);
    }

    void formatChanged(const spa_pod* format)
    {
        spa_rectangle size{};
        spa_fraction rate{};
        if (offer_ == Offer::mjpeg) {
            spa_video_info_mjpg info{};
            if (!format || spa_format_video_mjpg_parse(format, &info) < 0)
                return;
            size = info.size, rate = info.framerate;
        } else {
            spa_video_info_raw info{};
            if (!format || spa_format_video_raw_parse(format, &info) < 0)
                return;
            size = info.size, rate = info.framerate;
        }
        width_ = size.width;
        height_ = size.height;
        rate_ = rate.denom ? rate.num / rate.denom : 30;
        cachedInode_ = 0; // the next frame is converted at the new size
        spare_.clear();   // the buffers are renewed with the format
        announceBuffers();
        logLine(std::string("mode ") + (offer_ == Offer::mjpeg ? "MJPG " : offer_ == Offer::bgrx ? "BGRx " : "YUY2 ") + std::to_string(width_) + "x" + std::to_string(height_) + " " + std::to_string(rate_) + " "
                + std::to_string(bufferCount_ > 0 ? bufferCount_ : kBuffers));
    }

    // The buffers the camera asks for: kBuffers by default, or bufferCount_ where it was given a
    // count or once it renews them,
    // when (`renewing`) it offers its mode at 15 fps only, which makes the stream renegotiate.
    void announceBuffers(bool renewing = false)
    {
        const spa_rectangle size{width_, height_};
        const spa_fraction slower{15, 1};
        std::uint8_t space[1024];
        spa_pod_builder builder{};
        spa_pod_builder_init(&builder, space, sizeof space);
        const auto stride = static_cast<std::int32_t>(lineBytes());
        // A JPEG frame of a webcam's picture takes far less than its raw frame.
        const auto bufferSize = static_cast<std::int32_t>(rawFrameBytes());
        const spa_pod* buffers = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
            SPA_POD_CHOICE_RANGE_Int(bufferCount_ > 0 ? bufferCount_ : kBuffers, bufferCount_ > 0 ? bufferCount_ : 2,
                                     bufferCount_ > 0 ? bufferCount_ : 32),
            SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
            SPA_POD_Int(bufferSize), SPA_PARAM_BUFFERS_stride, SPA_POD_Int(stride), SPA_PARAM_BUFFERS_dataType,
            SPA_POD_CHOICE_FLAGS_Int(dmaBuf_ ? 1 << SPA_DATA_DmaBuf : (1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
        // A header on each buffer, stamped with the frame's capture time and sequence, as a camera's
        // node stamps it.
        const spa_pod* header = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
            SPA_PARAM_META_size, SPA_POD_Int(static_cast<int>(sizeof(spa_meta_header)))));
        std::vector<const spa_pod*> params = {buffers};
        if (timed_)
            params.push_back(header);
        if (renewing) {
            spa_pod_frame object{};
            spa_pod_builder_push_object(&builder, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
            spa_pod_builder_add(&builder, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
                                SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format, SPA_POD_Id(SPA_VIDEO_FORMAT_YUY2),
                                SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate,
                                SPA_POD_Fraction(&slower), 0);
            params.push_back(static_cast<const spa_pod*>(spa_pod_builder_pop(&builder, &object)));
        }
        pw_stream_update_params(stream_, params.data(), static_cast<std::uint32_t>(params.size()));
    }

    // A buffer of its own, as a camera that allocates its frames as dma-bufs hands them over: the
    // descriptor to map, and no mapping for the reader. The camera writes through a mapping of its own.
    void allocate(pw_buffer& buffer)
    {
        spa_data& plane = buffer.buffer->datas[0];
        const std::size_t size = rawFrameBytes();
        const int memory = memfd_create("quodline-test-camera-frame", MFD_CLOEXEC);
        if (memory < 0 || ftruncate(memory, static_cast<off_t>(size)) != 0) {
            if (memory >= 0)
                close(memory);
            return;
        }
        void* mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, memory, 0);
        if (mapped == MAP_FAILED) {
            close(memory);
            return;
        }
        plane.type = SPA_DATA_DmaBuf;
        plane.flags = SPA_DATA_FLAG_READWRITE;
        plane.fd = memory;
        plane.mapoffset = 0;
        plane.maxsize = static_cast<std::uint32_t>(size);
        plane.data = mapped;
        if (!buffersLogged_) {
            buffersLogged_ = true;
            logLine("buffers DmaBuf");
        }
    }

    static void release(pw_buffer& buffer)
    {
        spa_data& plane = buffer.buffer->datas[0];
        if (plane.data)
            munmap(plane.data, plane.maxsize);
        if (plane.fd >= 0)
            close(static_cast<int>(plane.fd));
        plane.data = nullptr;
        plane.fd = -1;
    }

    // Whether the camera stays on recording frame `frame`: a hold frame the test has not let go.
    bool held(long long frame) const
    {
        for (std::size_t k = 0; k < holds_.size(); ++k) {
            if (holds_[k] != frame)
                continue;
            struct stat release {};
            const long long released = stat(release_.c_str(), &release) == 0 ? release.st_size : 0;
            return released <= static_cast<long long>(k);
        }
        return false;
    }

    // False once the recording has no frame `index`.
    bool encode(long long index)
    {
        char path[4096];
        std::snprintf(path, sizeof path, recording_.c_str(), static_cast<int>(index));
        struct stat status {};
        if (stat(path, &status) != 0)
            return false;
        // Long recordings repeat frames as hard links of one file: each is converted once.
        if (status.st_ino == cachedInode_ && !frame_.empty())
            return true;
        cv::Mat bgr = cv::imread(path, cv::IMREAD_COLOR);
        if (bgr.empty())
            return false;
        if (bgr.cols != static_cast<int>(width_) || bgr.rows != static_cast<int>(height_))
            cv::resize(bgr, bgr, cv::Size(static_cast<int>(width_), static_cast<int>(height_)), 0, 0, cv::INTER_AREA);
        if (offer_ == Offer::mjpeg) {
            if (!cv::imencode(".jpg", bgr, frame_, {cv::IMWRITE_JPEG_QUALITY, 90}))
                return false;
        } else if (offer_ == Offer::bgrx) {
            cv::Mat bgrx;
            cv::cvtColor(bgr, bgrx, cv::COLOR_BGR2BGRA);
            frame_.assign(bgrx.datastart, bgrx.dataend);
        } else {
            frame_ = toYuy2(bgr);
        }
        cachedInode_ = status.st_ino;
        return true;
    }

    // The bytes of a line of the frame: none for MJPEG, whose frames have no lines.
    // The bytes of a raw frame, the most a frame of this mode takes.
    std::size_t rawFrameBytes() const { return static_cast<std::size_t>(width_) * height_ * (offer_ == Offer::bgrx ? 4 : 2); }
    std::uint32_t lineBytes() const { return offer_ == Offer::mjpeg ? 0 : width_ * (offer_ == Offer::bgrx ? 4 : 2); }

    // A frame period has passed: the graph runs, and the stream is asked for its frame. The stream
    // asks only while it has a free buffer of its own: while the camera keeps buffers back
    // (repeat@N), it fills one itself.
    void tick()
    {
        filledThisPeriod_ = false;
        if (repeated_ || repeatDue_ || !spare_.empty())
            fill();
        pw_stream_trigger_process(stream_);
    }

    // A buffer to fill: one the camera has kept back, else one the program has given back.
    // Never the buffer whose frame is to be sent again.
    pw_buffer* freeBuffer()
    {
        const auto other = std::find_if(spare_.begin(), spare_.end(), [this](pw_buffer* buffer) { return buffer != first_; });
        if (other == spare_.end())
            return pw_stream_dequeue_buffer(stream_);
        pw_buffer* buffer = *other;
        spare_.erase(other);
        return buffer;
    }

    // repeat@N: whether the camera is waiting for the buffer of frame N to come back (and then,
    // a period later, sends the frame again), or for the buffer that sent it again; the buffers
    // that come back meanwhile are kept for later.
    bool repeating()
    {
        if (repeatDue_) {
            pw_buffer* again = freeBuffer();
            if (!again)
                return true;
            copyFrame(*first_, *again);
            pw_stream_queue_buffer(stream_, again);
            repeatDue_ = false;
            first_ = nullptr;
            repeatSent_ = true;
            repeated_ = again;
            logLine("repeated " + std::to_string(repeatedSequence_) + " " + std::to_string(repeatFrame_));
            return true;
        }
        if (!repeated_)
            return false;
        while (pw_buffer* buffer = pw_stream_dequeue_buffer(stream_)) {
            spare_.push_back(buffer);
            if (buffer != repeated_)
                continue;
            repeated_ = nullptr;
            if (repeatSent_) {
                logLine("returned " + std::to_string(repeatedSequence_) + " " + std::to_string(repeatFrame_));
            } else {
                repeatDue_ = true;
                first_ = buffer;
            }
            return true;
        }
        return true;
    }

    // The frame of `from` (its header, chunk and bytes) into `to`.
    static void copyFrame(const pw_buffer& from, pw_buffer& to)
    {
        const auto* header = static_cast<const spa_meta_header*>(
            spa_buffer_find_meta_data(from.buffer, SPA_META_Header, sizeof(spa_meta_header)));
        if (auto* copy = static_cast<spa_meta_header*>(
                spa_buffer_find_meta_data(to.buffer, SPA_META_Header, sizeof(spa_meta_header))))
            if (header)
                *copy = *header;
        const spa_data& source = from.buffer->datas[0];
        spa_data& target = to.buffer->datas[0];
        *target.chunk = *source.chunk;
        if (source.data && target.data)
            std::memcpy(target.data, source.data, std::min(source.maxsize, target.maxsize));
    }

    void fill()
    {
        if (filledThisPeriod_)
            return;
        filledThisPeriod_ = true;
        if (nanoseconds(CLOCK_MONOTONIC) < pausedUntil_ || repeating())
            return;
        const long long sequence = sequence_++;
        const long long frameIndex = nextFrame_;
        if (!held(frameIndex))
            ++nextFrame_;
        if (stallFrom_ >= 0 && frameIndex >= stallFrom_)
            return;
        if (!encode(frameIndex)) {
            pw_main_loop_quit(loop_); // the recording has run out: the camera is gone
            return;
        }
        pw_buffer* buffer = freeBuffer();
        if (!buffer) {
            logLine("dropped " + std::to_string(sequence));
            return;
        }
        if (auto* header = static_cast<spa_meta_header*>(
                spa_buffer_find_meta_data(buffer->buffer, SPA_META_Header, sizeof(spa_meta_header)))) {
            header->flags = 0;
            header->offset = 0;
            header->pts = nanoseconds(CLOCK_MONOTONIC);
            header->dts_offset = 0;
            header->seq = static_cast<std::uint64_t>(sequence);
        }
        spa_data& plane = buffer->buffer->datas[0];
        const std::size_t used = std::min<std::size_t>(frame_.size(), plane.maxsize);
        if (plane.data)
            std::memcpy(plane.data, frame_.data(), used);
        bool unusable = unusableFrom_ >= 0 && frameIndex >= unusableFrom_;
        if (unusable && unusableFor_ > 0) {
            const long long now = nanoseconds(CLOCK_MONOTONIC);
            if (unusableSince_ == 0)
                unusableSince_ = now;
            unusable = now - unusableSince_ < unusableFor_;
            if (!unusable && !usableAgain_) {
                usableAgain_ = true;
                logLine("usable " + std::to_string(sequence) + " " + std::to_string(frameIndex));
            }
        }
        plane.chunk->offset = 0;
        plane.chunk->size = unusable && sequence % 2 != 0 ? 0 : static_cast<std::uint32_t>(used);
        plane.chunk->stride = static_cast<std::int32_t>(lineBytes());
        plane.chunk->flags = unusable ? SPA_CHUNK_FLAG_CORRUPTED : SPA_CHUNK_FLAG_NONE;
        pw_stream_queue_buffer(stream_, buffer);
        logLine((unusable ? "unusable " : "filled ") + std::to_string(sequence) + " " + std::to_string(frameIndex));
        if (frameIndex == renewAfter_ && bufferCount_ == 0) {
            bufferCount_ = kRenewedBuffers;
            announceBuffers(true);
            logLine("renewed " + std::to_string(kRenewedBuffers));
        }
        if (frameIndex == repeatFrame_ && !repeatSent_ && !repeated_) {
            repeated_ = buffer;
            repeatedSequence_ = sequence;
        }
        if (frameIndex != nextFrame_
            && std::find(pauses_.begin(), pauses_.end(), frameIndex) != pauses_.end())
            pausedUntil_ = nanoseconds(CLOCK_MONOTONIC) + kPause;
    }

    std::string recording_;
    std::string release_;
    std::string name_;
    std::string priority_;
    std::string role_;
    bool timed_;
    Offer offer_;
    bool fullHd_;
    bool dmaBuf_;
    bool buffersLogged_ = false;
    std::vector<long long> holds_;
    std::vector<long long> pauses_;
    long long stallFrom_ = -1;
    long long unusableFrom_ = -1;
    long long unusableFor_ = 0;     // ns; 0: for good
    long long unusableSince_ = 0;
    bool usableAgain_ = false;
    long long repeatFrame_ = -1;
    pw_buffer* repeated_ = nullptr; // the buffer of frame repeatFrame_, then the one that sent it again, until back
    long long repeatedSequence_ = 0;
    bool repeatSent_ = false;
    bool repeatDue_ = false;        // frame N is to be sent again, from first_
    pw_buffer* first_ = nullptr;
    std::vector<pw_buffer*> spare_; // buffers back from the program, kept while waiting for repeated_
    bool filledThisPeriod_ = false;
    long long renewAfter_ = -1;
    int bufferCount_ = 0;
    long long pausedUntil_ = 0;
    std::FILE* log_ = nullptr;
    pw_main_loop* loop_ = nullptr;
    spa_source* timer_ = nullptr;
    pw_stream* stream_ = nullptr;
    pw_stream_events events_{};
    bool announced_ = false;
    std::uint32_t width_ = 640, height_ = 480, rate_ = 0;
    long long sequence_ = 0;
    long long nextFrame_ = 0;
    ino_t cachedInode_ = 0;
    std::vector<unsigned char> frame_;
};

} // namespace

int main()
{
    pw_init(nullptr, nullptr);
    Camera camera;
    return camera.run();
}
