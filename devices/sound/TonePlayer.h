#pragma once

// The beep player's timing, apart from ALSA and the socket: what quodline-tone
// (alsaTonePlayer.cpp) writes to its device and when, when it answers a beep, gives one up, counts
// the device as failed and ends. It sees the world only through TonePlayerIo: the clock, the
// requests, the wait, and the device's write, delay and recovery results, so that its rules can be
// driven without a sound server.

#include "devices/sound/PlayerProcessTone.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace quodline {

namespace tonePlayer {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr unsigned kSampleRate = 48000;
// The buffer asked of the device, which the PipeWire and PulseAudio plugins turn into the latency
// they ask of their server: small, so that the beep is heard soon after it is handed over.
constexpr unsigned kLatencyMicroseconds = 30000;
// Silence is written in blocks of this length, and never more than kSilenceLead ahead of the
// clock, give or take kClockDriftPercent: a device that takes every write at once (ALSA's file
// and null plugins) is fed in real time too, instead of in a busy loop, and a sound card whose
// clock runs a little faster than the system's is never starved by it. (A device that takes
// samples only as it plays them is held back by its own 30 ms buffer.)
constexpr milliseconds kSilenceBlock{10};
constexpr milliseconds kSilenceLead{60};
constexpr long long kClockDriftPercent = 1;
// A stream that starts anew begins with this much silence, so that the beep's first samples do not
// meet the server's start of the stream.
constexpr milliseconds kStartSilence{40};
// The end waits at most this long for the last beep to be heard.
constexpr milliseconds kPlayOutLimit{400};
// An underrun that recovers and comes straight back means the server has gone (PipeWire's plugin
// answers so once its daemon has died): after this many within kRecoveryWindow the device counts
// as failed.
constexpr int kMaxRecoveries = 3;
constexpr std::chrono::seconds kRecoveryWindow{1};
constexpr int kMaxFrequencyHz = 20000;
constexpr int kMaxDurationMilliseconds = 1000;

std::size_t framesIn(Clock::duration span);

} // namespace tonePlayer

// What the player needs of the world. quodline-tone's own is ALSA's device and the socket to
// PlayerProcessTone; the tests' is scripted.
class TonePlayerIo {
public:
    enum class Received { request, nothingYet, closed, malformed };

    virtual ~TonePlayerIo() = default;
    virtual tonePlayer::Clock::time_point now() = 0;
    // Waits until a request comes (if onRequests), the device can take more (if onDevice) or
    // `until` (time_point::max(): no deadline); false when the wait itself failed.
    virtual bool wait(bool onRequests, bool onDevice, tonePlayer::Clock::time_point until) = 0;
    // The next request handed over, if one has come.
    virtual Received receive(ToneRequest& request) = 0;
    // Tells PlayerProcessTone a beep is done with; false when it has closed its end.
    virtual bool answer() = 0;

    // The device, as ALSA's calls answer: frames taken or a negative error code (-EAGAIN when
    // it takes no more now).
    virtual long write(const std::int16_t* samples, std::size_t frames) = 0;
    // Frames the device holds that are yet to be heard; negative if it cannot tell.
    virtual long delay() = 0;
    // Recovers from a write's error (snd_pcm_recover): negative when it cannot.
    virtual int recover(int error) = 0;
    // Whether the device is prepared to start (after an underrun's recovery, anew).
    virtual bool prepared() = 0;
    virtual int prepare() = 0;
};

// Keeps one stream running on silence between beeps: each beep handed over is written after the
// silence already written, answered once it is all with the device, or given up if the device
// does not take it in time.
class TonePlayer {
public:
    explicit TonePlayer(TonePlayerIo& io);

    // Serves the requests until PlayerProcessTone closes its end; false when the device or the socket failed.
    bool run();

private:
    // A beep handed over and not yet all written.
    struct Beep {
        std::vector<std::int16_t> samples;
        std::size_t written = 0;
        // Given up if not all with the device by then: the server does not take it (stalled, or
        // without a sink).
        tonePlayer::Clock::time_point deadline;
    };

    bool waitForWork();
    bool takeRequests();
    bool feedDevice();
    tonePlayer::Clock::time_point nextWriteAllowed() const;
    bool start();
    bool recover(int error);
    void answer();

    TonePlayerIo& io_;
    const std::vector<std::int16_t> silence_;
    std::deque<Beep> beeps_;
    bool requestsOpen_ = true;
    tonePlayer::Clock::time_point runningSince_;
    std::size_t framesWritten_ = 0;
    std::size_t startSilenceLeft_ = 0;
    tonePlayer::Clock::time_point heardBy_;
    std::deque<tonePlayer::Clock::time_point> recoveries_;
};

} // namespace quodline
