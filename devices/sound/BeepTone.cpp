#include "devices/sound/BeepTone.h"

#include <windows.h>

#include <thread>
#include <utility>

namespace quodline {

namespace {

// A beep that cannot sound only goes unheard: its failure changes nothing else.
void windowsBeep(int frequencyHz, int milliseconds)
{
    [[maybe_unused]] const BOOL played = ::Beep(static_cast<DWORD>(frequencyHz), static_cast<DWORD>(milliseconds));
}

} // namespace

BeepTone::BeepTone() : BeepTone(windowsBeep) {}

BeepTone::BeepTone(Beep beep) : beep_(std::move(beep)) {}

void BeepTone::play(int frequencyHz, std::chrono::milliseconds duration)
{
    const auto ends = std::chrono::steady_clock::now() + duration;
    beep_(frequencyHz, static_cast<int>(duration.count()));
    // A sleep may end a little early on Windows' millisecond timer: it is slept out.
    for (auto now = std::chrono::steady_clock::now(); now < ends; now = std::chrono::steady_clock::now())
        std::this_thread::sleep_for(ends - now);
}

} // namespace quodline
