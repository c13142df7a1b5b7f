// How fresh the reads are: the built program, unchanged, on the webcam stand-in, with a code in view
// for a while and then out of it. Each frame of the held part carries a QR Code of its own frame
// number, so every printed line names the frame behind it.
//
//   freshness PROGRAM FAKE_WEBCAM RECORDING IDLE HELD CAMERA BUFFERS RUNS
//
// RECORDING is a folder from `makeRecording DIR numbered IDLE HELD AFTER`. CAMERA is WIDTHxHEIGHT
// or WIDTHxHEIGHT:MJPEG (a camera of that one mode, YUYV unless named) or the name of one of the
// stand-in's mode sets (vga, 720p, 1080p), or `pipewire`: no /dev/video0, and camera 0 the PipeWire
// camera stand-in (the program named by QUODLINE_FRESHNESS_PIPEWIRE_CAMERA, on the PipeWire server
// the caller runs), whose frames are taken as they are, so that it reports no idle rate; or
// `spa-v4l2`: no /dev/video0 in the program, and camera 0 PipeWire's own V4L2 source over the
// stand-in, which the caller has preloaded into the PipeWire daemon with this RECORDING and its log
// (RECORDING/camera.log), made for each run as WirePlumber makes one for a USB webcam (no idle rate
// either: the stand-in's frames are taken by the node);
// BUFFERS is the number of driver buffers the camera grants, or 0 for as many as the program asks.
// Runs the program RUNS times and prints one table row, each figure the median of the runs: the
// mode it streamed, the reads printed while the code was in view, the age of the frame behind the
// first read, the median and worst age of the frame behind the later reads (from its capture time
// to its line on standard output), the reads printed after the code left the view and the latest of
// them, and the frame rate of the loop with no code in view.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr long long kPeriod = 1000000000LL / 30;

long long monotonicNow()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

struct Line {
    long long at;
    std::string text;
};

// Starts `program` with the given variables added to the environment, standard output on `out` (or
// /dev/null when it is -1), standard input and error on /dev/null.
pid_t spawn(const std::string& program, const std::vector<std::string>& environment, const int out[2])
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out) {
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> variables;
    for (char** variable = environ; *variable; ++variable)
        variables.emplace_back(*variable);
    variables.insert(variables.end(), environment.begin(), environment.end());
    std::vector<char*> envp;
    for (std::string& variable : variables)
        envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::string path = program;
    char* argv[] = {path.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()) != 0)
        std::exit(1);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Runs the program with its standard output on a pipe, timestamping each line as it arrives.
std::vector<Line> runProgram(const std::string& program, const std::vector<std::string>& environment)
{
    int out[2];
    if (pipe(out) != 0)
        std::exit(1);
    const pid_t pid = spawn(program, environment, out);
    close(out[1]);

    std::vector<Line> lines;
    std::string partial;
    char buffer[4096];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) {
        const long long at = monotonicNow();
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] == '\n') {
                lines.push_back({at, partial});
                partial.clear();
            } else {
                partial += buffer[i];
            }
        }
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return lines;
}

double milliseconds(long long nanoseconds) { return static_cast<double>(nanoseconds) / 1e6; }

struct RunFigures {
    std::string mode;
    double readsInView = 0;
    double firstAge = 0;
    double medianAge = 0;
    double worstAge = 0;
    double readsAfterLeaving = 0;
    double latestAfterLeaving = 0;
    double idleRate = 0;
};

bool runOnce(const std::string& program, const std::string& webcam, const std::string& recording, long long idle,
             long long held, const std::string& camera, const std::string& buffers, RunFigures& figures)
{
    const std::string log = recording + "/camera.log";
    std::remove(log.c_str());
    const bool modeSet = camera.find('x') == std::string::npos;
    const std::size_t colon = camera.find(':');
    std::vector<Line> lines;
    if (camera == "spa-v4l2") {
        const std::string name = "quodline-freshness-v4l2";
        const auto runWaited = [](const std::vector<std::string>& arguments) {
            std::vector<std::string> words = arguments;
            std::vector<char*> argv;
            for (std::string& word : words)
                argv.push_back(word.data());
            argv.push_back(nullptr);
            pid_t pid = 0;
            if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
                return false;
            int status = 0;
            return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        };
        if (!runWaited({"pw-cli", "create-node", "spa-node-factory",
                        "{ factory.name=api.v4l2.source api.v4l2.path=/dev/video0 node.name=" + name
                            + " media.class=Video/Source media.role=Camera object.linger=true }"})) {
            std::cerr << "pw-cli could not make PipeWire's V4L2 source\n";
            return false;
        }
        usleep(500000); // the session manager names it the default camera
        lines = runProgram(program, {"LD_PRELOAD=" + webcam});
        runWaited({"pw-cli", "destroy", name});
    } else if (camera == "pipewire") {
        // The PipeWire camera plays the recording; the program finds no /dev/video0. It starts once
        // the camera's node is on the server.
        const char* standIn = std::getenv("QUODLINE_FRESHNESS_PIPEWIRE_CAMERA");
        if (!standIn) {
            std::cerr << "QUODLINE_FRESHNESS_PIPEWIRE_CAMERA names no PipeWire camera\n";
            return false;
        }
        const pid_t node = spawn(standIn, {"QUODLINE_FAKE_CAMERA=" + recording + "/frame%04d.png", "QUODLINE_FAKE_CAMERA_LOG=" + log}, nullptr);
        for (int i = 0; i < 100; ++i) {
            std::ifstream started(log);
            std::string word;
            if (started >> word && word == "ready")
                break;
            usleep(100000);
        }
        usleep(500000); // the session manager names it the default camera
        lines = runProgram(program, {"LD_PRELOAD=" + webcam});
        kill(node, SIGTERM);
        waitpid(node, nullptr, 0);
    } else {
        lines = runProgram(
            program, {"LD_PRELOAD=" + webcam, "QUODLINE_FAKE_CAMERA=" + recording + "/frame%04d.png",
                      (modeSet ? "QUODLINE_FAKE_CAMERA_MODES=" : "QUODLINE_FAKE_CAMERA_SIZE=") + camera.substr(0, colon),
                      "QUODLINE_FAKE_CAMERA_FORMAT=" + (colon == std::string::npos ? "YUYV" : camera.substr(colon + 1)),
                      "QUODLINE_FAKE_CAMERA_BUFFERS=" + buffers, "QUODLINE_FAKE_CAMERA_LOG=" + log});
    }

    // The camera's own record: its mode, when it started, and when the program took each frame.
    std::ifstream cameraLog(log);
    long long start = 0;
    std::vector<long long> dequeued;
    for (std::string entry; std::getline(cameraLog, entry);) {
        std::istringstream fields(entry);
        std::string kind;
        fields >> kind;
        if (kind == "mode") {
            std::string fourcc, size, fps, count;
            fields >> fourcc >> size >> fps >> count;
            figures.mode = fourcc + " " + size + "@" + fps + ", " + count + " buffers";
        } else if (kind == "streaming") {
            fields >> start;
        } else if (kind == "dequeued") {
            long long sequence = 0, at = 0;
            fields >> sequence >> at;
            dequeued.push_back(at);
        }
    }
    if (start == 0) {
        std::cerr << "the camera never started streaming\n";
        return false;
    }
    const long long left = start + (idle + held) * kPeriod; // the first frame without the code

    std::vector<double> ages;
    int readsInView = 0;
    int readsAfterLeaving = 0;
    double latestAfterLeaving = 0;
    bool first = true;
    for (const Line& line : lines) {
        int frame = 0;
        if (std::sscanf(line.text.c_str(), "frame %d", &frame) != 1)
            continue;
        const double age = milliseconds(line.at - (start + frame * kPeriod));
        if (first)
            figures.firstAge = age;
        else
            ages.push_back(age);
        first = false;
        if (line.at > left) {
            ++readsAfterLeaving;
            latestAfterLeaving = std::max(latestAfterLeaving, milliseconds(line.at - left));
        } else {
            ++readsInView;
        }
    }
    // The idle rate: frames taken from half a second after the code left until the camera went.
    const long long from = left + kPeriod * 15;
    const long long to = dequeued.empty() ? from : dequeued.back();
    const auto idleFrames = std::count_if(dequeued.begin(), dequeued.end(), [&](long long at) { return at > from; });
    figures.idleRate = to > from && camera != "spa-v4l2" ? static_cast<double>(idleFrames) / (static_cast<double>(to - from) / 1e9) : -1;

    std::sort(ages.begin(), ages.end());
    figures.readsInView = readsInView;
    figures.medianAge = ages.empty() ? 0 : ages[ages.size() / 2];
    figures.worstAge = ages.empty() ? 0 : ages.back();
    figures.readsAfterLeaving = readsAfterLeaving;
    figures.latestAfterLeaving = latestAfterLeaving;
    return true;
}

double median(std::vector<RunFigures>& runs, double RunFigures::*figure)
{
    std::vector<double> values;
    for (const RunFigures& run : runs)
        values.push_back(run.*figure);
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 9) {
        std::cerr << "usage: freshness PROGRAM FAKE_WEBCAM RECORDING IDLE HELD CAMERA BUFFERS RUNS\n";
        return 2;
    }
    const std::string program = argv[1], webcam = argv[2], recording = argv[3], camera = argv[6], buffers = argv[7];
    const long long idle = std::atoll(argv[4]), held = std::atoll(argv[5]);
    const int count = std::max(1, std::atoi(argv[8]));
    std::vector<RunFigures> runs(static_cast<std::size_t>(count));
    for (RunFigures& run : runs)
        if (!runOnce(program, webcam, recording, idle, held, camera, buffers, run))
            return 1;
    const double idleRate = median(runs, &RunFigures::idleRate);
    char idleText[32] = "-";
    if (idleRate >= 0)
        std::snprintf(idleText, sizeof idleText, "%.1f fps", idleRate);
    std::printf("| %s | %s | %.0f | %.0f ms | %.0f ms | %.0f ms | %.0f | %.0f ms | %s |\n", camera.c_str(),
                runs.front().mode.c_str(), median(runs, &RunFigures::readsInView), median(runs, &RunFigures::firstAge),
                median(runs, &RunFigures::medianAge), median(runs, &RunFigures::worstAge),
                median(runs, &RunFigures::readsAfterLeaving), median(runs, &RunFigures::latestAfterLeaving), idleText);
    return 0;
}
