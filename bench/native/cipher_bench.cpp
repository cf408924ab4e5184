// The cipher beside OpenSSL's low-level Blowfish (BF_cbc_encrypt, BF_set_key) on the same data, in one binary.
//
// Each pair runs the same buffers and key; the console shows Google Benchmark's usual lines, and a markdown table
// (MB/s, cycles per byte, the ratio to OpenSSL and the goal) is written to the file given as --markdown=FILE.
//
// Cycles: this machine may expose no hardware counters (a VM without a PMU), so the core clock is measured here
// with a chain of dependent additions, one cycle each, and cycles per byte is time per byte times that clock.

#include <benchmark/benchmark.h>
#include <openssl/blowfish.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "blowfish.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kKeyLength = 16;
const int64_t kSizes[] = {64, 1024, 16 * 1024, 1024 * 1024};

Bytes randomBytes(std::size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out(size);
    for (auto& b : out) b = static_cast<uint8_t>(rng());
    return out;
}

const Bytes& key() {
    static const Bytes k = randomBytes(kKeyLength, 1);
    return k;
}

const Bytes& iv() {
    static const Bytes v = randomBytes(8, 2);
    return v;
}

// --- the library ---------------------------------------------------------------------------------------------

template <bool kEncrypt>
void velmaroCbc(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const Bytes input = randomBytes(size, 3);
    Bytes output(size);
    Blowfish_Ctx ctx;
    Blowfish_Init(&ctx, key().data(), kKeyLength, iv().data());
    for (auto _ : state) {
        const int32_t result = kEncrypt ? Blowfish_CBC_Encrypt(&ctx, input.data(), output.data(), int32_t(size))
                                        : Blowfish_CBC_Decrypt(&ctx, input.data(), output.data(), int32_t(size));
        benchmark::DoNotOptimize(result);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * int64_t(size));
}

void velmaroInit(benchmark::State& state) {
    Blowfish_Ctx ctx;
    for (auto _ : state) {
        Blowfish_Init(&ctx, key().data(), kKeyLength, iv().data());
        benchmark::DoNotOptimize(&ctx);
        benchmark::ClobberMemory();
    }
}

// --- OpenSSL, the peer -----------------------------------------------------------------------------------------

template <bool kEncrypt>
void opensslCbc(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const Bytes input = randomBytes(size, 3);
    Bytes output(size);
    BF_KEY bfKey;
    BF_set_key(&bfKey, kKeyLength, key().data());
    unsigned char chaining[8];
    std::memcpy(chaining, iv().data(), 8);
    for (auto _ : state) {
        BF_cbc_encrypt(input.data(), output.data(), long(size), &bfKey, chaining, kEncrypt ? BF_ENCRYPT : BF_DECRYPT);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * int64_t(size));
}

void opensslInit(benchmark::State& state) {
    BF_KEY bfKey;
    for (auto _ : state) {
        BF_set_key(&bfKey, kKeyLength, key().data());
        benchmark::DoNotOptimize(&bfKey);
        benchmark::ClobberMemory();
    }
}

// --- the core clock ----------------------------------------------------------------------------------------------

// Eight dependent additions per pass; the empty asm statement keeps the compiler from folding the chain, and emits
// no instruction. Best of several tries, since another process may take the core for part of one.
double measureCoreGhz() {
    constexpr uint64_t kPasses = 50'000'000;
    double best = 0;
    for (int attempt = 0; attempt < 7; ++attempt) {
        uint64_t x = 0;
        const auto start = std::chrono::steady_clock::now();
        for (uint64_t i = 0; i < kPasses; ++i) {
            for (int k = 0; k < 8; ++k) {
                x += 1;
                __asm__ volatile("" : "+r"(x));
            }
        }
        const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
        benchmark::DoNotOptimize(x);
        best = std::max(best, double(kPasses * 8) / elapsed.count());
    }
    return best;
}

// --- the side-by-side table --------------------------------------------------------------------------------------

struct Measurement {
    double nanosPerCall = 0;
    bool isMedian = false;
};

// Keeps each benchmark's time per call (the median when repetitions are asked for) besides printing as usual.
class CollectingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type == Run::RT_Aggregate && !median) continue;
            Measurement& m = results[run.run_name.function_name + argsOf(run)];
            if (m.isMedian && !median) continue;
            m.nanosPerCall = run.GetAdjustedRealTime();  // every benchmark here reports in nanoseconds
            m.isMedian = median;
        }
    }

    std::map<std::string, Measurement> results;

private:
    static std::string argsOf(const Run& run) { return run.run_name.args.empty() ? "" : "/" + run.run_name.args; }
};

std::string sizeLabel(int64_t size) {
    if (size >= 1024 * 1024) return std::to_string(size / (1024 * 1024)) + " MiB";
    if (size >= 1024) return std::to_string(size / 1024) + " KiB";
    return std::to_string(size) + " B";
}

std::string format(const char* fmt, double value) {
    char text[64];
    std::snprintf(text, sizeof text, fmt, value);
    return text;
}

// Goals are throughput ratios (library over OpenSSL) for CBC, and a time ratio for key setup.
const char* cbcGoal(bool encrypt, int64_t size) {
    if (size < 16 * 1024) return "";
    return encrypt ? ">= 1.05x" : ">= 3x";
}

std::string markdownTable(const CollectingReporter& reporter, double ghz) {
    std::string out;
    out += "| operation | size | library MB/s | OpenSSL MB/s | library cycles/B | OpenSSL cycles/B | library/OpenSSL "
           "| goal |\n";
    out += "|---|---|---|---|---|---|---|---|\n";
    for (const bool encrypt : {true, false}) {
        const std::string op = encrypt ? "CBC_Encrypt" : "CBC_Decrypt";
        for (const int64_t size : kSizes) {
            const std::string args = "/" + std::to_string(size);
            const auto ours = reporter.results.find("Blowfish_" + op + args);
            const auto theirs = reporter.results.find("BF_cbc_encrypt/" + std::string(encrypt ? "enc" : "dec") + args);
            if (ours == reporter.results.end() || theirs == reporter.results.end()) continue;
            const double oursMBs = double(size) / ours->second.nanosPerCall * 1e3;
            const double theirsMBs = double(size) / theirs->second.nanosPerCall * 1e3;
            out += "| Blowfish_" + op + " vs BF_cbc_encrypt | " + sizeLabel(size) + " | " + format("%.1f", oursMBs) +
                   " | " + format("%.1f", theirsMBs) + " | " +
                   format("%.2f", ours->second.nanosPerCall * ghz / double(size)) + " | " +
                   format("%.2f", theirs->second.nanosPerCall * ghz / double(size)) + " | " +
                   format("%.2fx", oursMBs / theirsMBs) + " | " + cbcGoal(encrypt, size) + " |\n";
        }
    }
    const auto ours = reporter.results.find("Blowfish_Init");
    const auto theirs = reporter.results.find("BF_set_key");
    if (ours != reporter.results.end() && theirs != reporter.results.end()) {
        out += "| Blowfish_Init vs BF_set_key (time per key, lower is better) | " + std::to_string(kKeyLength) +
               "-byte key | " + format("%.0f ns", ours->second.nanosPerCall) + " | " +
               format("%.0f ns", theirs->second.nanosPerCall) + " | " +
               format("%.0f cycles", ours->second.nanosPerCall * ghz) + " | " +
               format("%.0f cycles", theirs->second.nanosPerCall * ghz) + " | " +
               format("%.3fx time", ours->second.nanosPerCall / theirs->second.nanosPerCall) + " | <= 0.97x time |\n";
    }
    return out;
}

void registerBenchmarks() {
    for (const int64_t size : kSizes) {
        benchmark::RegisterBenchmark("Blowfish_CBC_Encrypt", velmaroCbc<true>)->Arg(size);
        benchmark::RegisterBenchmark("BF_cbc_encrypt/enc", opensslCbc<true>)->Arg(size);
    }
    for (const int64_t size : kSizes) {
        benchmark::RegisterBenchmark("Blowfish_CBC_Decrypt", velmaroCbc<false>)->Arg(size);
        benchmark::RegisterBenchmark("BF_cbc_encrypt/dec", opensslCbc<false>)->Arg(size);
    }
    benchmark::RegisterBenchmark("Blowfish_Init", velmaroInit);
    benchmark::RegisterBenchmark("BF_set_key", opensslInit);
}

}  // namespace

int main(int argc, char** argv) {
    std::string markdownPath;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        const char* prefix = "--markdown=";
        if (std::strncmp(argv[i], prefix, std::strlen(prefix)) == 0) {
            markdownPath = argv[i] + std::strlen(prefix);
        } else {
            args.push_back(argv[i]);
        }
    }
    int benchmarkArgc = int(args.size());
    benchmark::Initialize(&benchmarkArgc, args.data());
    if (benchmark::ReportUnrecognizedArguments(benchmarkArgc, args.data())) return 1;

    const double ghz = measureCoreGhz();
    benchmark::AddCustomContext("core clock (dependent-add chain)", format("%.2f GHz", ghz));
    registerBenchmarks();
    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const std::string table = markdownTable(reporter, ghz);
    std::printf("\n%s", table.c_str());
    if (!markdownPath.empty()) {
        std::ofstream file(markdownPath);
        file << "Core clock measured with a dependent-add chain: " << format("%.2f GHz", ghz)
             << " (cycles per byte = time per byte x this clock).\n\n"
             << table;
        if (!file) {
            std::fprintf(stderr, "cannot write %s\n", markdownPath.c_str());
            return 1;
        }
    }
    return 0;
}
