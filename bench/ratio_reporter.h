// A console reporter that keeps each run's bytes per second (the median where a case is
// repeated), so a benchmark can print ratios of its rows after the table.
#pragma once

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace bench {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            if (r.error_occurred) {
                ++errors;
                continue;
            }
            const bool aggregate = r.run_type == Run::RT_Aggregate;
            const auto it = r.counters.find("bytes_per_second");
            if (it == r.counters.end()) continue;
            std::string name = r.run_name.str();
            if (const auto cut = name.rfind("/real_time"); cut != std::string::npos) name.erase(cut);
            if (const auto cut = name.rfind("/iterations:"); cut != std::string::npos) name.erase(cut);
            if (aggregate) {
                if (r.aggregate_name == "median") {
                    medians.insert(name);
                    rates[name] = it->second.value;
                } else if (r.aggregate_name == "min" || r.aggregate_name == "max") {
                    spread[name].push_back(it->second.value);
                }
                continue;
            }
            if (r.run_type != Run::RT_Iteration) continue;
            samples[name].push_back(it->second.value);
            if (!medians.count(name)) rates[name] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // "a / b" of the medians, with the lowest and highest ratio of single runs taken in turn
    // (run i of a against run i of b), which shows how far the machine's noise moves it.
    void PrintRatio(const char* label, const std::string& a, const std::string& b) const {
        const auto x = rates.find(a), y = rates.find(b);
        if (x == rates.end() || y == rates.end() || y->second <= 0) return;
        // Whole MB/s, but a slow row (a file system walking a long cluster chain for each
        // small read) keeps at least two digits instead of showing "0 / 0".
        const auto mb = [](double rate) {
            const double v = rate / 1e6;
            return std::pair<int, double>{v >= 10 ? 0 : v >= 1 ? 1 : 3, v};
        };
        const auto [ax, av] = mb(x->second);
        const auto [bx, bv] = mb(y->second);
        std::printf("%-44s %6.2fx  (%.*f / %.*f MB/s)", label, x->second / y->second, ax, av, bx, bv);
        const auto sa = samples.find(a), sb = samples.find(b);
        if (sa != samples.end() && sb != samples.end() && sa->second.size() > 1) {
            const size_t n = std::min(sa->second.size(), sb->second.size());
            double low = 1e300, high = 0;
            for (size_t i = 0; i < n; ++i) {
                if (sb->second[i] <= 0) continue;
                low = std::min(low, sa->second[i] / sb->second[i]);
                high = std::max(high, sa->second[i] / sb->second[i]);
            }
            if (high > 0) std::printf("  runs %.2f-%.2fx", low, high);
        }
        std::printf("\n");
    }

    // A ratio with its goal: "a / b" as PrintRatio gives it, then whether the median reaches
    // `goal` (a rate of a at least goal times b's).
    void PrintGoal(const char* label, const std::string& a, const std::string& b, double goal) const {
        PrintRatio(label, a, b);
        const double ratio = Ratio(a, b);
        if (ratio < 0) {
            std::printf("%-44s goal >= %.2fx: not measured\n", label, goal);
            return;
        }
        std::printf("%-44s goal >= %.2fx: %s\n", "", goal, ratio >= goal ? "met" : "missed");
    }

    // The median rate of a over b's, or -1 when either was not measured.
    double Ratio(const std::string& a, const std::string& b) const {
        const auto x = rates.find(a), y = rates.find(b);
        if (x == rates.end() || y == rates.end() || y->second <= 0) return -1;
        return x->second / y->second;
    }

    std::map<std::string, double> rates;
    std::map<std::string, std::vector<double>> samples;
    std::map<std::string, std::vector<double>> spread;
    std::set<std::string> medians;
    int errors = 0; // cases that stopped with an error
};

// The disk underneath varies from one second to the next on a shared machine: unless the
// command line asks otherwise, each case runs five times, interleaved with the others, and
// the ratios come from the medians. `args` is argv as given; argc and argv are set to it.
inline void DefaultToInterleavedRepetitions(std::vector<char*>& args, int* argc, char*** argv) {
    static char repetitions[] = "--benchmark_repetitions=5";
    static char interleaved[] = "--benchmark_enable_random_interleaving=true";
    bool given = false;
    for (char* a : args) given = given || (a && std::strncmp(a, "--benchmark_repetitions", 23) == 0);
    if (!given) {
        args.push_back(repetitions);
        args.push_back(interleaved);
    }
    args.push_back(nullptr);
    *argc = static_cast<int>(args.size()) - 1;
    *argv = args.data();
}

} // namespace bench
