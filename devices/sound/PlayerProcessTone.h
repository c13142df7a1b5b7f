#pragma once

#include "devices/sound/Tone.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace quodline {

// One beep, as PlayerProcessTone hands it to its player.
struct ToneRequest {
    std::int32_t frequencyHz;
    std::int32_t durationMilliseconds;
};

// A sine beep on ALSA's "default" device, which desktop sound servers (PipeWire, PulseAudio) route
// to the speakers.
//
// The sound is played by a player process (quodline-tone, built from alsaTonePlayer.cpp) that this
// class starts and keeps: a sound server that stalls can block whoever talks to it, and libpulse
// cannot connect again in the process that has once used it. play() hands the beep over without
// waiting and then holds for the beep's length, so the scan loop keeps the same pace on every
// machine, whatever the server does. A player that leaves a beep unanswered for kAnswerLimit is
// killed; one that ends (its device failed, or it could not be started) is replaced on a later
// beep, at most once every kRestartInterval. Until then, and without any sound device, beeps are
// silent. The player dies with the program (PR_SET_PDEATHSIG).
class PlayerProcessTone final : public Tone {
public:
    // How long past its end a beep may wait for the sound server to take it (counted from when it
    // was handed over, behind the silence the player keeps ahead of it) before the player gives
    // it up.
    static constexpr std::chrono::milliseconds kMaxOutputLatency{50};
    static constexpr std::chrono::seconds kAnswerLimit{1};
    static constexpr std::chrono::seconds kRestartInterval{1};
    // Beeps handed over and not yet answered: beyond this they are dropped, so that none sounds
    // long after its read.
    static constexpr int kMaxWaitingBeeps = 2;

    PlayerProcessTone();
    ~PlayerProcessTone() override;
    PlayerProcessTone(const PlayerProcessTone&) = delete;
    PlayerProcessTone& operator=(const PlayerProcessTone&) = delete;
    void play(int frequencyHz, std::chrono::milliseconds duration) override;

private:
    // An open file descriptor, closed with its owner.
    class Descriptor {
    public:
        explicit Descriptor(int fd = -1) : fd_(fd) {}
        ~Descriptor() { reset(); }
        Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
        Descriptor& operator=(Descriptor&& other) noexcept;
        Descriptor(const Descriptor&) = delete;
        Descriptor& operator=(const Descriptor&) = delete;
        int get() const { return fd_; }
        int release();
        void reset();

    private:
        int fd_;
    };

    void startPlayer();
    // Counts the player's answers, reaps what has ended, and kills a player that stopped answering.
    void checkPlayer();
    void dropPlayer();
    void reapEnded();

    std::string playerPath_;
    Descriptor socket_;
    pid_t playerPid_ = -1;
    int waitingBeeps_ = 0;
    // When the oldest unanswered beep was handed over, or the last answer came.
    std::chrono::steady_clock::time_point waitingSince_;
    std::chrono::steady_clock::time_point nextStart_;
    // Players killed or ended but not yet reaped.
    std::vector<pid_t> ended_;
};

} // namespace quodline
