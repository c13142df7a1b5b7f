// quodline-tone: plays AlsaTone's beeps on ALSA's "default" device, in a process of its own.
//
// AlsaTone starts it with one end of a socket pair as standard input and sends it one ToneRequest
// per beep; after each beep it answers one byte. A device that fails ends it with status 1, and
// AlsaTone starts a fresh one later: a fresh process can connect to a sound server that was
// restarted, which libpulse refuses in a process forked from one that had used it. Where the server
// stalls, this process may block in the device for as long as the server likes; AlsaTone kills it
// when it stops answering, and the scanner never waits on it.
#include "devices/AlsaTone.h"

#include <alsa/asoundlib.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using quodline::AlsaTone;

constexpr unsigned kSampleRate = 48000;
// The buffer asked of the device, which the PipeWire and PulseAudio plugins turn into the latency
// they ask of their server: small, so that the beep is heard, and ends, soon after it is played.
constexpr unsigned kLatencyMicroseconds = 30000;
constexpr double kAmplitude = 0.3 * 32767;
// A few milliseconds of fade at each end keep the speaker from clicking.
constexpr double kFadeSeconds = 0.003;
// An underrun that recovers and comes straight back means the server has gone (PipeWire's plugin
// answers so once its daemon has died): after this many in one beep the device counts as failed.
constexpr int kMaxRecoveries = 3;
constexpr int kMaxFrequencyHz = 20000;
constexpr int kMaxDurationMilliseconds = 1000;
constexpr int kRequestSocket = STDIN_FILENO;

// ALSA prints its own complaints to standard error; here that is /dev/null anyway, and this keeps
// them from costing anything.
void ignoreAlsaError(const char*, int, const char*, int, const char*, ...) {}

struct PcmCloser {
    void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};
using Pcm = std::unique_ptr<snd_pcm_t, PcmCloser>;

std::vector<std::int16_t> sineSamples(int frequencyHz, std::chrono::milliseconds duration)
{
    const auto count = static_cast<std::size_t>(kSampleRate * duration.count() / 1000);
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

int millisecondsUntil(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::max<long long>(0, left));
}

// Non-blocking, so that a server without a sink to play to makes a write or a wait time out at the
// beep's deadline instead of holding the beeps behind it.
Pcm openDevice()
{
    snd_pcm_t* pcm = nullptr;
    if (snd_pcm_open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0)
        return nullptr;
    Pcm device(pcm);
    if (snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16, SND_PCM_ACCESS_RW_INTERLEAVED, 1, kSampleRate, 1,
                           kLatencyMicroseconds)
        < 0)
        return nullptr;
    return device;
}

// Plays `samples` by `deadline`; false when the device has failed.
bool playBy(snd_pcm_t* pcm, const std::vector<std::int16_t>& samples, Clock::time_point deadline)
{
    if (snd_pcm_state(pcm) != SND_PCM_STATE_PREPARED && snd_pcm_prepare(pcm) < 0)
        return false;
    std::size_t written = 0;
    int recoveries = 0;
    while (written < samples.size()) {
        if (Clock::now() >= deadline) {
            // The server does not take the beep in time (stalled, or without a sink): give it up,
            // but keep the device, which plays again once the server does.
            snd_pcm_drop(pcm);
            return true;
        }
        snd_pcm_sframes_t result = snd_pcm_writei(pcm, samples.data() + written, samples.size() - written);
        if (result > 0) {
            written += static_cast<std::size_t>(result);
            continue;
        }
        if (result == 0 || result == -EAGAIN) {
            const int waited = snd_pcm_wait(pcm, std::max(1, millisecondsUntil(deadline)));
            if (waited >= 0)
                continue;
            result = waited;
        }
        if (++recoveries > kMaxRecoveries || snd_pcm_recover(pcm, static_cast<int>(result), 1) < 0)
            return false;
    }
    // Every sample is with the device: let what it still holds play out, up to the deadline, then
    // stop it there.
    snd_pcm_sframes_t delay = 0;
    if (snd_pcm_delay(pcm, &delay) == 0 && delay > 0) {
        const auto playedOut = Clock::now() + std::chrono::microseconds(delay * 1000000LL / kSampleRate);
        std::this_thread::sleep_until(std::min(playedOut, deadline));
    }
    snd_pcm_drop(pcm);
    return true;
}

} // namespace

int main()
{
    snd_lib_error_set_handler(ignoreAlsaError);
    const Pcm device = openDevice();
    if (!device)
        return 1;
    for (;;) {
        quodline::ToneRequest request{};
        const ssize_t received = recv(kRequestSocket, &request, sizeof request, 0);
        if (received < 0 && errno == EINTR)
            continue;
        if (received <= 0)
            return received == 0 ? 0 : 1; // AlsaTone has closed its end: the program is ending
        if (received != sizeof request || request.frequencyHz <= 0 || request.frequencyHz > kMaxFrequencyHz
            || request.durationMilliseconds <= 0 || request.durationMilliseconds > kMaxDurationMilliseconds)
            return 1;
        const std::chrono::milliseconds duration(request.durationMilliseconds);
        if (!playBy(device.get(), sineSamples(request.frequencyHz, duration),
                    Clock::now() + duration + AlsaTone::kMaxOutputLatency))
            return 1;
        const char played = 1;
        if (send(kRequestSocket, &played, 1, MSG_NOSIGNAL) != 1)
            return 1;
    }
}
