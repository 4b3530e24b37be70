// Console output as usual, and one figure per benchmark for the ratios a
// benchmark program prints at its end: the median when repeated, else the
// run's own figure.
#pragma once

#include <benchmark/benchmark.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vtn::bench {

class MedianReporter : public benchmark::ConsoleReporter {
public:
    using Figure = std::function<std::optional<double>(const Run&)>;
    explicit MedianReporter(Figure figure) : figure_(std::move(figure)) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.error_occurred) continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type == Run::RT_Aggregate && !median) continue;
            const auto value = figure_(run);
            if (!value) continue;
            const std::string name = run.run_name.str();
            if (median || !medians_.contains(name)) figures[name] = *value;
            if (median) medians_.insert(name);
        }
    }

    std::map<std::string, double> figures;

private:
    Figure figure_;
    std::set<std::string> medians_;
};

}  // namespace vtn::bench
