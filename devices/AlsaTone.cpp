#include "devices/AlsaTone.h"

#include <alsa/asoundlib.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

namespace quodline {

namespace {

using Clock = std::chrono::steady_clock;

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

// ALSA prints its own complaints to standard error, which belongs to the program's error lines.
void ignoreAlsaError(const char*, int, const char*, int, const char*, ...) {}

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

// The device stays non-blocking: a server that is stalled, or has no sink to play to, makes a
// write or a wait time out instead of hanging the program.
int openDevice(snd_pcm_t*& pcm)
{
    if (snd_pcm_open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0)
        return -1;
    if (snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16, SND_PCM_ACCESS_RW_INTERLEAVED, 1, kSampleRate, 1,
                           kLatencyMicroseconds)
        < 0) {
        snd_pcm_close(pcm);
        pcm = nullptr;
        return -1;
    }
    return 0;
}

} // namespace

void AlsaTone::PcmCloser::operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }

AlsaTone::AlsaTone()
{
    snd_lib_error_set_handler(ignoreAlsaError);
    startTrialOpen();
}

AlsaTone::~AlsaTone() { endTrial(); }

// The child only opens and configures the device and reports how that went: it touches nothing of
// the program's and leaves by _exit.
void AlsaTone::startTrialOpen()
{
    nextOpen_ = Clock::now() + kReopenInterval;
    const pid_t pid = fork();
    if (pid == 0) {
        snd_pcm_t* pcm = nullptr;
        _exit(openDevice(pcm) == 0 ? 0 : 1);
    }
    trialPid_ = pid; // -1 when no process could be made: then there is no sound this time
    trialStarted_ = Clock::now();
}

void AlsaTone::endTrial()
{
    if (trialPid_ <= 0)
        return;
    kill(trialPid_, SIGKILL);
    waitpid(trialPid_, nullptr, 0);
    trialPid_ = -1;
}

void AlsaTone::openWhenTried()
{
    if (trialPid_ <= 0) {
        if (Clock::now() >= nextOpen_)
            startTrialOpen();
        return;
    }
    int status = 0;
    const pid_t ended = waitpid(trialPid_, &status, WNOHANG);
    if (ended == 0) {
        if (Clock::now() - trialStarted_ >= kOpenLimit)
            endTrial(); // the server does not answer: silent, and tried again later
        return;
    }
    trialPid_ = -1;
    snd_pcm_t* pcm = nullptr;
    if (ended > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 && openDevice(pcm) == 0)
        pcm_.reset(pcm);
}

bool AlsaTone::playBy(const std::vector<std::int16_t>& samples, Clock::time_point deadline)
{
    snd_pcm_t* pcm = pcm_.get();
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

void AlsaTone::play(int frequencyHz, std::chrono::milliseconds duration)
{
    const auto start = Clock::now();
    const auto end = start + duration;
    if (!pcm_)
        openWhenTried();
    if (pcm_ && !playBy(sineSamples(frequencyHz, duration), end + kMaxOutputLatency))
        pcm_.reset(); // opened anew on a later beep
    // A device that plays faster than real time, or none at all, must not shorten the beep.
    std::this_thread::sleep_until(end);
}

} // namespace quodline
