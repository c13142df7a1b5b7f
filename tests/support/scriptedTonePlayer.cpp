// A stand-in for quodline-tone, for the tone tests: takes PlayerProcessTone's requests on standard input as
// the real player does, and answers them as QUODLINE_SCRIPTED_PLAYER says, without any sound:
//   answer   after each beep's length, as a player whose server takes the beeps
//   slow     500 ms after each beep is handed over: a busy player that keeps answering
//   hold     never: a player held up by its sound server
//   exit     ends at the first beep without a word: a player whose device failed
//   deaf     stops reading at the first beep, and runs on: each beep handed over after that meets a
//            socket that nobody reads
//   mute     takes every beep and answers none: a sound server that takes no more sound, the
//            player still reading
//   pairs    answers beeps two at a time, both answers at once as the second beep comes
//   server   answers each of the first four beeps as it comes, then at the fifth starts a stand-in
//            for a sound server it autospawned, which inherits its socket and holds it for three
//            seconds, and ends without a word
// Whatever the mode, it starts by writing a line to its standard error, as ALSA's library does
// about a device it cannot open.
// Each start, beep and end is appended to the file QUODLINE_SCRIPTED_PLAYER_LOG as
// "MILLISECONDS EVENT PID", on the monotonic clock.
#include "devices/sound/PlayerProcessTone.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

void logEvent(const char* event)
{
    const char* path = std::getenv("QUODLINE_SCRIPTED_PLAYER_LOG");
    if (path == nullptr)
        return;
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    const std::string line = std::to_string(now.count()) + " " + event + " " + std::to_string(getpid()) + "\n";
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    if (write(fd, line.data(), line.size()) < 0) {
        // the test sees the event missing
    }
    close(fd);
}

} // namespace

int main()
{
    const char* mode = std::getenv("QUODLINE_SCRIPTED_PLAYER");
    const std::string behaviour = mode != nullptr ? mode : "answer";
    logEvent("start");
    const char* message = "ALSA lib pcm.c:2666:(snd_pcm_open_noupdate) Unknown PCM default\n";
    if (write(STDERR_FILENO, message, std::strlen(message)) < 0) {
        // nobody to tell
    }
    int beeps = 0;
    for (;;) {
        quodline::ToneRequest request{};
        const ssize_t received = recv(STDIN_FILENO, &request, sizeof request, 0);
        if (received <= 0) {
            logEvent("end");
            return 0;
        }
        logEvent("beep");
        ++beeps;
        if (behaviour == "exit")
            return 1;
        if (behaviour == "mute")
            continue;
        if (behaviour == "server" && beeps == 5) {
            if (fork() == 0) {
                std::this_thread::sleep_for(std::chrono::seconds(3));
                _exit(0);
            }
            return 1;
        }
        if (behaviour == "server") {
            const char played = 1;
            if (send(STDIN_FILENO, &played, 1, MSG_NOSIGNAL) != 1) {
                logEvent("end");
                return 0;
            }
            continue;
        }
        if (behaviour == "pairs") {
            if (beeps % 2 == 1)
                continue;
            const char played[2] = {1, 1};
            if (send(STDIN_FILENO, &played[0], 1, MSG_NOSIGNAL) != 1 || send(STDIN_FILENO, &played[1], 1, MSG_NOSIGNAL) != 1) {
                logEvent("end");
                return 0;
            }
            continue;
        }
        if (behaviour == "deaf")
            shutdown(STDIN_FILENO, SHUT_RD);
        if (behaviour == "hold" || behaviour == "deaf") {
            for (;;)
                pause();
        }
        std::this_thread::sleep_for(behaviour == "slow" ? std::chrono::milliseconds(500)
                                                        : std::chrono::milliseconds(request.durationMilliseconds));
        const char played = 1;
        if (send(STDIN_FILENO, &played, 1, MSG_NOSIGNAL) != 1) {
            logEvent("end"); // PlayerProcessTone has closed its end while the beep played
            return 0;
        }
    }
}
