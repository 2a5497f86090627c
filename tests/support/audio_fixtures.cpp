/*
 * Supplies audio tests with input files, sample layouts and measurements, leaving decoding and
 * probing to external programs. Each external call goes through one shell helper that captures
 * standard output and the exit status. The batch functions start one thread per item and then
 * collect the futures in input order, so result i belongs to item i even when the items finish out
 * of order. Samples pass between the helpers as plain vectors, which the last functions rearrange
 * or compare.
 */
#include "support/audio_fixtures.h"

#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <future>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>

namespace vora::test {

std::vector<std::string> folderEntries(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    // Directory iteration has no specified order, so the sort below is what lets tests compare the
    // list with a fixed one.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string shellQuoted(const std::string& text) {
    std::string quoted = "'";
    for (char ch : text) {
        // Nothing can be escaped inside single quotes, so the quote is closed, an escaped quote
        // added, and a new one opened: it's becomes 'it'\''s'.
        if (ch == '\'') quoted += "'\\''";
        else quoted += ch;
    }
    return quoted + "'";
}

std::string runCommand(const std::string& command, int* exitStatus) {
    const std::string full = command + " 2>/dev/null";
    FILE* pipe = ::popen(full.c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot run " + command);
    std::string output;
    char chunk[4096];
    // Reading runs to the end of output before pclose waits for the command. Appending by length
    // keeps zero bytes, which the raw samples in decodeWithFFmpeg need.
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, n);
    const int status = ::pclose(pipe);
    // A normal exit yields its code, such as 3; ending by a signal yields -1, which no exit code
    // can equal.
    if (exitStatus) *exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return output;
}

std::vector<int> runCommands(const std::vector<std::string>& commands) {
    std::vector<std::future<int>> running;
    // The async policy forces a thread per command; the default policy could defer the work until
    // get() and run the commands one by one.
    for (const auto& command : commands)
        running.push_back(std::async(std::launch::async, [command] {
            int status = -1;
            runCommand(command, &status);
            return status;
        }));
    std::vector<int> statuses;
    // If runCommand threw in a thread, get() rethrows that exception here.
    for (auto& r : running) statuses.push_back(r.get());
    return statuses;
}

std::vector<ProbeFields> probeAudioStreams(const std::vector<std::filesystem::path>& files) {
    std::vector<std::future<ProbeFields>> running;
    for (const auto& file : files)
        running.push_back(std::async(std::launch::async, [file] {
            int status = 0;
            const std::string text = runCommand(
                "ffprobe -v error -select_streams a:0 -show_entries "
                "stream=codec_name,sample_rate,channels,sample_fmt,bits_per_sample,bits_per_raw_sample,bit_rate "
                "-show_entries format=format_name -of default=noprint_wrappers=1 " +
                    shellQuoted(file.string()),
                &status);
            ProbeFields fields;
            if (status != 0) return fields;
            std::istringstream lines(text);
            std::string line;
            while (std::getline(lines, line)) {
                // Splitting at the first '=' keeps later ones in the value: "sample_rate=48000"
                // gives key sample_rate and value 48000. Lines without '=' are skipped.
                const auto eq = line.find('=');
                if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
            }
            return fields;
        }));
    std::vector<ProbeFields> result;
    for (auto& r : running) result.push_back(r.get());
    return result;
}

std::vector<std::vector<float>> decodeWithFFmpeg(const std::vector<std::filesystem::path>& files) {
    std::vector<std::future<std::vector<float>>> running;
    for (const auto& file : files)
        running.push_back(std::async(std::launch::async, [file] {
            int status = 0;
            const std::string bytes = runCommand(
                "ffmpeg -v error -nostdin -i " + shellQuoted(file.string()) + " -f f32le -c:a pcm_f32le -", &status);
            if (status != 0) return std::vector<float>{};
            // Integer division drops an incomplete last sample: 10 bytes give 2 floats. The memcpy
            // relies on the host being little-endian, as f32le is.
            std::vector<float> samples(bytes.size() / sizeof(float));
            std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
            return samples;
        }));
    std::vector<std::vector<float>> result;
    for (auto& r : running) result.push_back(r.get());
    return result;
}

void writeRawFloats(const std::filesystem::path& file, const std::vector<float>& samples) {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * sizeof(float)));
    // A failed open also leaves the stream in a failed state, so this one check covers both
    // opening and writing.
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

void writeRawInt16(const std::filesystem::path& file, const std::vector<std::int16_t>& samples) {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * sizeof(std::int16_t)));
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

std::vector<std::int16_t> randomInt16(std::size_t count, std::uint32_t seed) {
    // The generator's sequence for a seed is fixed by the C++ standard, but the distribution's
    // mapping is not, so exact values may differ between standard libraries.
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> value(-32768, 32767);
    std::vector<std::int16_t> samples(count);
    for (auto& s : samples) s = std::int16_t(value(random));
    return samples;
}

std::vector<float> interleave(const std::vector<float>& channelMajor, std::size_t channels) {
    // channels must not be zero. With two channels and two frames, {L0, L1, R0, R1} becomes {L0,
    // R0, L1, R1}. Samples beyond a whole number of frames are not copied, and their places stay
    // zero.
    const std::size_t frames = channelMajor.size() / channels;
    std::vector<float> out(channelMajor.size());
    for (std::size_t c = 0; c < channels; ++c)
        for (std::size_t t = 0; t < frames; ++t) out[t * channels + c] = channelMajor[c * frames + t];
    return out;
}

std::vector<float> deinterleave(const std::vector<float>& interleaved, std::size_t channels) {
    // Inverse of interleave when the size is a multiple of channels.
    const std::size_t frames = interleaved.size() / channels;
    std::vector<float> out(interleaved.size());
    for (std::size_t c = 0; c < channels; ++c)
        for (std::size_t t = 0; t < frames; ++t) out[c * frames + t] = interleaved[t * channels + c];
    return out;
}

double signalToNoiseDb(const std::vector<float>& reference, const std::vector<float>& test, int maxLag) {
    // This value is returned if no lag gives an overlap with a nonzero reference, as with empty or
    // silent input.
    double best = -std::numeric_limits<double>::infinity();
    for (int lag = -maxLag; lag <= maxLag; ++lag) {
        double signal = 0, noise = 0;
        for (std::size_t t = 0; t < reference.size(); ++t) {
            // If test is the reference delayed by 3 samples, lag 3 pairs reference[0] with
            // test[3]. Pairs falling outside test count towards neither sum.
            const long long u = static_cast<long long>(t) + lag;
            if (u < 0 || u >= static_cast<long long>(test.size())) continue;
            const double e = double(test[std::size_t(u)]) - reference[t];
            signal += double(reference[t]) * reference[t];
            noise += e * e;
        }
        // Signal energy 4 against noise energy 0.04 gives 20 dB. Zero noise is kept out of the
        // division and handled below, where an exact match ends the search.
        if (signal > 0 && noise > 0) best = std::max(best, 10 * std::log10(signal / noise));
        if (signal > 0 && noise == 0) return std::numeric_limits<double>::infinity();
    }
    return best;
}

}  // namespace vora::test
