#include "devices/sound/TonePlayer.h"

#include <algorithm>
#include <cerrno>
#include <cmath>

namespace quodline {

namespace tonePlayer {

std::size_t framesIn(Clock::duration span)
{
    return static_cast<std::size_t>(std::chrono::duration_cast<std::chrono::microseconds>(span).count()
                                    * kSampleRate / 1000000);
}

} // namespace tonePlayer

namespace {

using namespace tonePlayer;

constexpr double kAmplitude = 0.3 * 32767;
// A few milliseconds of fade at each end keep the speaker from clicking.
constexpr double kFadeSeconds = 0.003;

std::vector<std::int16_t> sineSamples(int frequencyHz, milliseconds duration)
{
    const std::size_t count = framesIn(duration);
    const std::size_t fade = std::min(count / 2, static_cast<std::size_t>(kFadeSeconds * kSampleRate));
    std::vector<std::int16_t> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        const double edge = static_cast<double>(std::min(i, count - 1 - i));
        const double gain = fade > 0 && edge < static_cast<double>(fade) ? edge / static_cast<double>(fade) : 1.0;
        const double phase = 2 * M_PI * frequencyHz * static_cast<double>(i) / kSampleRate;
        samples[i] = static_cast<std::int16_t>(std::lround(kAmplitude * gain * std::sin(phase)));
    }
    return samples;
}

} // namespace

TonePlayer::TonePlayer(TonePlayerIo& io) : io_(io), silence_(framesIn(kSilenceBlock)) {}

bool TonePlayer::run()
{
    if (!start())
        return false;
    for (;;) {
        if (!requestsOpen_ && beeps_.empty() && io_.now() >= heardBy_)
            return true;
        if (!waitForWork())
            return false;
        if (requestsOpen_ && !takeRequests())
            return false;
        if (!feedDevice())
            return false;
    }
}

// Waits for a request, or until the device can take what it is to be given next.
bool TonePlayer::waitForWork()
{
    const bool requestsOpen = requestsOpen_;
    Clock::time_point wake = requestsOpen ? Clock::time_point::max() : heardBy_;
    if (!beeps_.empty())
        wake = std::min(wake, beeps_.front().deadline);
    const Clock::time_point paced = nextWriteAllowed();
    const bool onDevice = paced <= io_.now();
    // Without the device to wait on, the next block of silence is due in time.
    if (!onDevice)
        wake = std::min(wake, std::max(paced, io_.now() + kSilenceBlock));
    return io_.wait(requestsOpen, onDevice, wake);
}

// Takes every request that has come, until PlayerProcessTone closes its end.
bool TonePlayer::takeRequests()
{
    for (;;) {
        ToneRequest request{};
        switch (io_.receive(request)) {
        case TonePlayerIo::Received::nothingYet:
            return true;
        case TonePlayerIo::Received::closed:
            // The program is ending: play out what it handed over.
            requestsOpen_ = false;
            return true;
        case TonePlayerIo::Received::malformed:
            return false;
        case TonePlayerIo::Received::request:
            break;
        }
        if (request.frequencyHz <= 0 || request.frequencyHz > kMaxFrequencyHz || request.durationMilliseconds <= 0
            || request.durationMilliseconds > kMaxDurationMilliseconds)
            return false;
        const milliseconds duration(request.durationMilliseconds);
        beeps_.push_back({sineSamples(request.frequencyHz, duration), 0,
                          io_.now() + kStartSilence + kSilenceLead + duration + PlayerProcessTone::kMaxOutputLatency});
    }
}

// Writes the waiting beeps, or silence between them, as far as the device and the pacing let it;
// answers each beep once it is all written or given up.
bool TonePlayer::feedDevice()
{
    for (;;) {
        if (!beeps_.empty() && io_.now() >= beeps_.front().deadline) {
            // The server does not take the beep in time (stalled, or without a sink): give up what
            // is left of it, but keep the stream, which plays again once the server does.
            beeps_.pop_front();
            answer();
            continue;
        }
        const bool beeping = !beeps_.empty() && startSilenceLeft_ == 0;
        const std::int16_t* data = silence_.data();
        std::size_t count = silence_.size();
        if (beeping) {
            data = beeps_.front().samples.data() + beeps_.front().written;
            count = beeps_.front().samples.size() - beeps_.front().written;
        } else if (startSilenceLeft_ > 0) {
            count = std::min(count, startSilenceLeft_);
        } else if (nextWriteAllowed() > io_.now()) {
            return true;
        }
        const long result = io_.write(data, count);
        if (result == -EAGAIN || result == 0)
            return true;
        if (result < 0) {
            if (!recover(static_cast<int>(result)))
                return false;
            continue;
        }
        const auto frames = static_cast<std::size_t>(result);
        framesWritten_ += frames;
        if (!beeping) {
            startSilenceLeft_ -= std::min(startSilenceLeft_, frames);
            continue;
        }
        Beep& beep = beeps_.front();
        beep.written += frames;
        if (beep.written < beep.samples.size())
            continue;
        // All with the device: heard once what the device still holds has played.
        const long delay = io_.delay();
        const auto held = delay > 0 ? std::chrono::microseconds(delay * 1000000LL / kSampleRate)
                                    : std::chrono::microseconds(kLatencyMicroseconds);
        heardBy_ = io_.now() + std::min<Clock::duration>(held, kPlayOutLimit);
        beeps_.pop_front();
        answer();
    }
}

// The earliest moment at which more silence may be written.
Clock::time_point TonePlayer::nextWriteAllowed() const
{
    const auto written = std::chrono::microseconds(static_cast<long long>(framesWritten_) * 1000000LL / kSampleRate);
    return runningSince_ + (written - kSilenceLead) * 100 / (100 + kClockDriftPercent);
}

bool TonePlayer::start()
{
    if (!io_.prepared() && io_.prepare() < 0)
        return false;
    runningSince_ = io_.now();
    framesWritten_ = 0;
    startSilenceLeft_ = framesIn(kStartSilence);
    return true;
}

// An underrun (the player was not scheduled in time) starts the stream again; one that comes back
// again and again is a device that failed.
bool TonePlayer::recover(int error)
{
    const auto now = io_.now();
    while (!recoveries_.empty() && now - recoveries_.front() >= kRecoveryWindow)
        recoveries_.pop_front();
    recoveries_.push_back(now);
    if (static_cast<int>(recoveries_.size()) > kMaxRecoveries || io_.recover(error) < 0)
        return false;
    // The stream starts anew: its clock and its start silence with it.
    return io_.prepared() ? start() : true;
}

// An answer that cannot be sent means PlayerProcessTone has closed its end while the beep played: the
// program is ending, and the beep is still played out.
void TonePlayer::answer()
{
    if (requestsOpen_ && !io_.answer())
        requestsOpen_ = false;
}

} // namespace quodline
