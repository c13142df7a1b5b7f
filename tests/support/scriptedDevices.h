#pragma once

#include "devices/camera/Camera.h"
#include "devices/sound/Tone.h"
#include "devices/window/PreviewWindow.h"
#include "scanner/scanLoop.h"

#include <chrono>
#include <deque>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

namespace quodline::testing {

// Plays back a list of frames, then reports that the camera stopped.
class ScriptedCamera final : public Camera {
public:
    explicit ScriptedCamera(std::deque<cv::Mat>& frames) : frames_(frames) {}
    bool read(cv::Mat& frame) override
    {
        if (frames_.empty())
            return false;
        frame = frames_.front();
        frames_.pop_front();
        return true;
    }

private:
    std::deque<cv::Mat>& frames_;
};

struct WindowLog {
    std::string title;
    int opened = 0;
    int shown = 0;
    cv::Mat lastShown;
    std::vector<int> waits;
};

// Keeps what it was shown and answers key waits from a list, then with "no key" (-1).
class RecordingWindow final : public PreviewWindow {
public:
    RecordingWindow(WindowLog& log, std::deque<int>& keys) : log_(log), keys_(keys) {}
    void show(const cv::Mat& image) override
    {
        ++log_.shown;
        image.copyTo(log_.lastShown);
    }
    int waitKey(int milliseconds) override
    {
        log_.waits.push_back(milliseconds);
        if (keys_.empty())
            return -1;
        const int key = keys_.front();
        keys_.pop_front();
        return key;
    }

private:
    WindowLog& log_;
    std::deque<int>& keys_;
};

struct Beep {
    int frequencyHz;
    std::chrono::milliseconds duration;
    bool operator==(const Beep& other) const
    {
        return frequencyHz == other.frequencyHz && duration == other.duration;
    }
};

class SilentTone final : public Tone {
public:
    void play(int, std::chrono::milliseconds) override {}
};

class RecordingTone final : public Tone {
public:
    void play(int frequencyHz, std::chrono::milliseconds duration) override { beeps.push_back({frequencyHz, duration}); }
    std::vector<Beep> beeps;
};

// Standard output on a disk that fills up: takes `capacity` bytes, then every write fails, the way
// a full disk or a closed descriptor answers.
class FillingDisk final : public std::streambuf {
public:
    explicit FillingDisk(std::size_t capacity) : capacity_(capacity) {}
    std::string written;

protected:
    int_type overflow(int_type c) override
    {
        if (traits_type::eq_int_type(c, traits_type::eof()))
            return traits_type::not_eof(c);
        if (written.size() >= capacity_)
            return traits_type::eof();
        written += traits_type::to_char_type(c);
        return c;
    }

private:
    std::size_t capacity_;
};

// Standard output whose writes all go into its buffer and fail only when it is flushed, the way a
// stream over a full disk answers once its buffer is written out.
class FailingFlush final : public std::streambuf {
public:
    FailingFlush() { setp(buffer_, buffer_ + sizeof buffer_); }

protected:
    int sync() override { return -1; }
    int_type overflow(int_type) override { return traits_type::eof(); }

private:
    char buffer_[4096];
};

// One whole run against scripted devices, and everything it left behind.
struct ScriptedRun {
    std::deque<cv::Mat> frames;
    std::deque<int> keys;
    bool displayReachable = true;
    std::istringstream in{"xy"};
    std::ostringstream out;
    std::ostringstream err;
    WindowLog window;
    RecordingTone tone;
    int camerasOpened = 0;
    int status = 0;
    // However slow the machine (the sanitizer build on loaded cores), every decode holds the loop
    // until it answers, so each scripted frame is decoded in turn; the cases that give decodes up
    // set their own limits.
    DecodeLimits limits{std::chrono::hours(1), std::chrono::hours(1)};

    // Standard output goes to `out`, or to `outInstead` when given.
    ScriptedRun& run(std::ostream* outInstead = nullptr, OutputForm outForm = OutputForm::exact)
    {
        const Devices devices{
            [this] {
                ++camerasOpened;
                return std::make_unique<ScriptedCamera>(frames);
            },
            [this](const std::string& title) -> std::unique_ptr<PreviewWindow> {
                if (!displayReachable)
                    return nullptr;
                window.title = title;
                ++window.opened;
                return std::make_unique<RecordingWindow>(window, keys);
            },
            tone,
        };
        status = runScanner(devices, {outInstead ? *outInstead : out, err, in, outForm}, limits);
        return *this;
    }

    // The characters the run left unread on standard input.
    std::string unreadInput()
    {
        std::string rest;
        std::getline(in, rest, '\0');
        return rest;
    }
};

} // namespace quodline::testing
