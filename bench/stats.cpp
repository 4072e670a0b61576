/*
 * Reduces measured runs to smallest, median and largest, and prints them with their ratios on
 * standard output. Report::add prints a row at once and stores it; print_summary later walks the
 * stored rows. Both work out ratios and verdict afresh from the raw values, so the two outputs
 * agree.
 */
#include "stats.hpp"

#include <algorithm>
#include <cstdio>
#include <iostream>

namespace bench {

// Taken by value, so sorting leaves the caller's run order alone, which ratios depends on. No
// values give all zeros.
Spread spread(std::vector<double> values) {
    if (values.empty()) return {};
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    // Sorted 1, 2, 4, 10 gives (2 + 4) / 2 = 3; sorted 1, 2, 3 gives values[1] = 2.
    const double median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return {values.front(), median, values.back()};
}

std::string format(const Spread& s, int decimals) {
    char text[128];
    std::snprintf(text, sizeof text, "%.*f / %.*f / %.*f", decimals, s.min, decimals, s.median, decimals,
                  s.max);
    return text;
}

namespace {

// Pairs the runs by index up to the shorter list and leaves out zero references, which cannot be
// divided by.
std::vector<double> ratios(const Row& row) {
    std::vector<double> r;
    for (std::size_t i = 0; i < row.ours.size() && i < row.reference.size(); ++i) {
        if (row.reference[i] > 0) r.push_back(row.ours[i] / row.reference[i]);
    }
    return r;
}

int decimals_for(const Row& row) {
    const double m = spread(row.ours).median;
    // A median of 250 gets no decimals, 42 gets one and 3.2 gets three.
    return m >= 100 ? 0 : m >= 10 ? 1 : 3;
}

std::string verdict(const Row& row) {
    if (row.target_ratio <= 0) return "";
    // This is the median of the per-run ratios, which can differ from the ratio of the two
    // medians.
    return spread(ratios(row)).median <= row.target_ratio ? "met" : "NOT MET";
}

void print_row(const Row& row) {
    const int d = decimals_for(row);
    std::cout << "\n"
              << row.figure << " (" << row.unit << ", min / median / max of " << row.ours.size() << " runs)\n"
              << "  tavro      " << format(spread(row.ours), d) << "\n"
              << "  " << row.reference_name << "\n"
              << "             " << format(spread(row.reference), d) << "\n"
              << "  ratio      " << format(spread(ratios(row)), 2);
    if (row.target_ratio > 0) std::cout << "   target " << row.target_text << ": " << verdict(row);
    std::cout << std::endl;
}

}  // namespace

void Report::add(Row row) {
    // Printing comes first because the move empties the row.
    print_row(row);
    rows_.push_back(std::move(row));
}

void Report::print_summary() const {
    std::cout << "\nSummary (median ratio tavro / reference)\n";
    for (const auto& row : rows_) {
        char line[256];
        std::snprintf(line, sizeof line, "  %-58s %6.2f  %s %s", row.figure.c_str(),
                      spread(ratios(row)).median, row.target_text.c_str(), verdict(row).c_str());
        std::cout << line << "\n";
    }
    std::cout.flush();
}

}  // namespace bench
