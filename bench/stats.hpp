#pragma once

#include <string>
#include <vector>

namespace bench {

// Smallest, middle and largest of a set of measurements.
struct Spread {
    double min = 0;
    double median = 0;
    double max = 0;
};
Spread spread(std::vector<double> values);
// "1.23 / 1.30 / 1.41" with the given number of decimals.
std::string format(const Spread& s, int decimals);

// One figure measured side by side with its reference, run after run (ours first, then the
// reference, so both see the same machine). `ratio` is ours over the reference, run by run.
struct Row {
    std::string figure;
    std::string unit;
    std::vector<double> ours;
    std::vector<double> reference;
    std::string reference_name;
    // Met when the median ratio is at most this; 0: no target.
    double target_ratio = 0;
    std::string target_text;
};

// Prints a row as soon as it is measured, and keeps it for the summary.
class Report {
public:
    void add(Row row);
    void print_summary() const;

private:
    std::vector<Row> rows_;
};

}  // namespace bench
