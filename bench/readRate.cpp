// Read rate on folders of photos laid out like the sample photos (NAME.png|jpg|webp beside NAME.txt
// or NAME.bin). Each photo is composed into a 640x480 camera frame, centred in the scan region and
// scaled down only where it is larger, and goes through the program's per-frame path. Columns:
//   plain             decodeImage on the region, as the program does on every other frame;
//   sharpened         decodeImage on the sharpened region, as on the frames between;
//   in turn           the program: the photo held in view for two frames, read plain on one and
//                     sharpened on the other; wrong when either read is wrong;
//   library defaults  the decoder library's own defaults (LocalAverage binarizer, try-harder,
//                     rotation, downscaling) on the same region, for the ten symbologies;
//   zbar              ZBar on the same region, where it has the folder's symbology.
// A folder whose name starts with "falsepositives" holds no codes: every read there is wrong.
//
//   readRate FOLDER...
#include "bridge/OpenCVBitmapSource.h"
#include "scanner/decodeImage.h"
#include "scanner/scanLoop.h"
#include "support/scriptedDevices.h"
#include "zbarReader.h"

#include <ZXing/ReadBarcode.h>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace quodline;

namespace {

const cv::Size kFrameSize{640, 480};

struct Photo {
    fs::path path;
    cv::Mat frame;
    std::optional<std::string> expected; // nothing: no code in the picture
};

struct Tally {
    int right = 0;
    int wrong = 0;
    int missed = 0;
    double milliseconds = 0;
    int frames = 0;
    bool applies = true;

    void add(const Tally& other)
    {
        right += other.right;
        wrong += other.wrong;
        missed += other.missed;
        milliseconds += other.milliseconds;
        frames += other.frames;
    }
};

std::string fileBytes(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The photo centred in the scan region of a mid-grey frame, scaled down to fit where it is larger.
cv::Mat composeFrame(const cv::Mat& photo)
{
    const cv::Rect region = scanRegion(kFrameSize);
    const double scale = std::min({1.0, static_cast<double>(region.width) / photo.cols,
                                   static_cast<double>(region.height) / photo.rows});
    cv::Mat fitted;
    if (scale < 1.0)
        cv::resize(photo, fitted, {}, scale, scale, cv::INTER_AREA);
    else
        fitted = photo;
    cv::Mat frame(kFrameSize, CV_8UC3, cv::Scalar::all(128));
    const cv::Point at(region.x + (region.width - fitted.cols) / 2, region.y + (region.height - fitted.rows) / 2);
    fitted.copyTo(frame(cv::Rect(at, fitted.size())));
    return frame;
}

std::vector<Photo> loadFolder(const fs::path& folder)
{
    const bool holdsCodes = folder.filename().string().rfind("falsepositives", 0) != 0;
    std::vector<Photo> photos;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string extension = entry.path().extension().string();
        if (extension != ".png" && extension != ".jpg" && extension != ".webp")
            continue;
        const cv::Mat photo = cv::imread(entry.path().string(), cv::IMREAD_COLOR);
        if (photo.empty())
            continue;
        Photo loaded{entry.path(), composeFrame(photo), std::nullopt};
        if (holdsCodes) {
            fs::path expected = entry.path();
            if (fs::exists(expected.replace_extension(".bin")) || fs::exists(expected.replace_extension(".txt")))
                loaded.expected = fileBytes(expected);
            else
                continue;
        }
        photos.push_back(std::move(loaded));
    }
    std::sort(photos.begin(), photos.end(), [](const Photo& a, const Photo& b) { return a.path < b.path; });
    return photos;
}

// A way of reading a frame: what it read (if anything), and whether that read matches the photo's
// expectation. `textOf` gives the UTF-8 reading for content held in another character set. A
// column with a second reading reads each photo on two frames, once each way.
struct Column {
    using Reading = std::function<std::optional<std::string>(const cv::Mat& region)>;
    std::string name;
    Reading read;
    Reading textOf;
    std::function<bool(const fs::path& folder)> applies = [](const fs::path&) { return true; };
    Reading secondRead = nullptr;
    Reading secondTextOf = nullptr;
};

enum class Outcome { none, right, wrong };

Tally run(const Column& column, const fs::path& folder, const std::vector<Photo>& photos)
{
    Tally tally;
    tally.applies = column.applies(folder);
    if (!tally.applies)
        return tally;
    const cv::Rect regionRect = scanRegion(kFrameSize);
    cv::Mat grey;
    cv::Mat region;
    const auto outcome = [&](const Photo& photo, const Column::Reading& read, const Column::Reading& textOf) {
        const auto start = std::chrono::steady_clock::now();
        convertToGrey(photo.frame, grey);
        copyRegion(grey, regionRect, region);
        const std::optional<std::string> got = read(region);
        tally.milliseconds += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        ++tally.frames;
        if (!got)
            return Outcome::none;
        return photo.expected && (*got == *photo.expected || textOf(region) == photo.expected) ? Outcome::right : Outcome::wrong;
    };
    for (const Photo& photo : photos) {
        const Outcome first = outcome(photo, column.read, column.textOf);
        const Outcome second = column.secondRead ? outcome(photo, column.secondRead, column.secondTextOf) : Outcome::none;
        if (first == Outcome::wrong || second == Outcome::wrong)
            ++tally.wrong;
        else if (first == Outcome::right || second == Outcome::right)
            ++tally.right;
        else
            tally.missed += photo.expected ? 1 : 0;
    }
    return tally;
}

std::string cell(const Tally& tally, int value) { return tally.applies ? std::to_string(value) : "n/a"; }

void printTable(const std::string& title, const std::vector<Column>& columns, const std::vector<Tally>& tallies)
{
    std::printf("\n%s\n\n| decoder | right | wrong | missed | ms/frame |\n|---|--:|--:|--:|--:|\n", title.c_str());
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const Tally& t = tallies[i];
        char ms[32] = "n/a";
        if (t.applies && t.frames)
            std::snprintf(ms, sizeof ms, "%.2f", t.milliseconds / t.frames);
        std::printf("| %s | %s | %s | %s | %s |\n", columns[i].name.c_str(), cell(t, t.right).c_str(),
                    cell(t, t.wrong).c_str(), cell(t, t.missed).c_str(), ms);
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::cerr << "usage: readRate FOLDER...\n";
        return 2;
    }
    cv::setNumThreads(0);

    const quodline::ReaderOptions reader = makeReader();
    const quodline::ReaderOptions libraryDefaults = quodline::ReaderOptions().setFormats(reader.formats());
    testing::SilentTone tone;
    bench::ZBarReader zbar;

    const auto view = [](const cv::Mat& m) { return OpenCVBitmapSource(m).view(); };
    const auto program = [&](const cv::Mat& region) -> std::optional<std::string> {
        std::ostringstream out;
        decodeImage(reader, region, out, tone);
        if (out.str().empty())
            return std::nullopt;
        return out.str().substr(0, out.str().size() - 1);
    };
    const auto utf8With = [&](const quodline::ReaderOptions& hints) {
        return [&view, hints](const cv::Mat& region) -> std::optional<std::string> {
            const ZXing::Result result = ZXing::ReadBarcode(view(region), hints);
            return result.isValid() ? std::optional(result.text()) : std::nullopt;
        };
    };
    cv::Mat blurred;
    cv::Mat sharpened;
    const Column::Reading readSharpened = [&](const cv::Mat& region) {
        sharpenRegion(region, blurred, sharpened);
        return program(sharpened);
    };
    const Column::Reading sharpenedText = [&](const cv::Mat&) { return utf8With(reader)(sharpened); };
    const auto always = [](const fs::path&) { return true; };
    const std::vector<Column> columns = {
        {"plain", program, utf8With(reader)},
        {"sharpened", readSharpened, sharpenedText},
        {"in turn (the program)", program, utf8With(reader), always, readSharpened, sharpenedText},
        {"library defaults",
         [&](const cv::Mat& region) -> std::optional<std::string> {
             const ZXing::Result result = ZXing::ReadBarcode(view(region), libraryDefaults);
             if (!result.isValid())
                 return std::nullopt;
             return std::string(result.bytes().begin(), result.bytes().end());
         },
         utf8With(libraryDefaults)},
        {"zbar", [&](const cv::Mat& region) { return zbar.read(region); }, [](const cv::Mat&) { return std::nullopt; },
         [](const fs::path& folder) {
             const std::string name = folder.filename().string();
             return name.rfind("aztec", 0) != 0 && name.rfind("datamatrix", 0) != 0;
         }},
    };

    std::vector<Tally> totals(columns.size());
    std::vector<Tally> sharedTotals(columns.size()); // over the folders every column reads
    for (int i = 1; i < argc; ++i) {
        const fs::path folder = fs::path(argv[i]).lexically_normal();
        if (!fs::is_directory(folder))
            continue;
        const fs::path name = folder.filename().empty() ? folder.parent_path().filename() : folder.filename();
        const std::vector<Photo> photos = loadFolder(folder);
        std::vector<Tally> tallies;
        for (std::size_t c = 0; c < columns.size(); ++c) {
            tallies.push_back(run(columns[c], name, photos));
            if (tallies.back().applies)
                totals[c].add(tallies.back());
        }
        if (std::all_of(tallies.begin(), tallies.end(), [](const Tally& t) { return t.applies; }))
            for (std::size_t c = 0; c < columns.size(); ++c)
                sharedTotals[c].add(tallies[c]);
        printTable(name.string() + " (" + std::to_string(photos.size()) + " photos)", columns, tallies);
    }
    if (argc > 2) {
        printTable("All folders (zbar: only those with its symbologies)", columns, totals);
        printTable("The folders every decoder reads (none of Aztec or Data Matrix)", columns, sharedTotals);
    }
    return 0;
}
