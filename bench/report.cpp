// Statistics, the formatting of figures and the printed table.
#include <algorithm>
#include <cstdio>

#include "bench.h"

namespace bench {

std::vector<Row> rows;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double maximum(const std::vector<double>& values) {
  return *std::max_element(values.begin(), values.end());
}

std::string format(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

std::string ms(double seconds) { return format("%.1f ms", seconds * 1e3); }
std::string us(double seconds) { return format("%.1f µs", seconds * 1e6); }
std::string mib(long kib) { return format("%.2f MiB", kib / 1024.0); }

void printTable() {
  std::size_t widths[3] = {6, 8, 6};
  const auto width = [](const std::string& text) {
    std::size_t characters = 0;
    for (unsigned char c : text) characters += (c & 0xC0) != 0x80;
    return characters;
  };
  for (const Row& row : rows) {
    widths[0] = std::max(widths[0], width(row.figure));
    widths[1] = std::max(widths[1], width(row.measured));
    widths[2] = std::max(widths[2], width(row.target));
  }
  const auto cell = [&](const std::string& text, std::size_t w) {
    return text + std::string(w - width(text), ' ');
  };
  std::printf("| %s | %s | %s |\n", cell("figure", widths[0]).c_str(),
              cell("measured", widths[1]).c_str(), cell("target", widths[2]).c_str());
  std::printf("|%s|%s|%s|\n", std::string(widths[0] + 2, '-').c_str(),
              std::string(widths[1] + 2, '-').c_str(), std::string(widths[2] + 2, '-').c_str());
  for (const Row& row : rows) {
    std::printf("| %s | %s | %s |\n", cell(row.figure, widths[0]).c_str(),
                cell(row.measured, widths[1]).c_str(), cell(row.target, widths[2]).c_str());
  }
}

}  // namespace bench
