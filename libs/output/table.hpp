#pragma once
// The tables of human output: fixed-width, left-aligned columns separated by
// one space (the last one filled too), upper-case titles over a rule of "─".
// Widths count what the terminal shows: colour sequences do not count, and a
// value wider than its column is printed whole and pushes the rest of its row
// to the right.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kl::output {

// `width` times "─" (U+2500).
std::string rule(std::size_t width);

struct TableColumn {
    std::string title;
    std::size_t width = 0;
};

struct TableCell {
    // Shown as `terminal_safe` shows it.
    std::string text;
    // Colours the cell after it is filled to its column's width (the colour
    // covers the filling); nullptr leaves it plain.
    std::string (*paint)(std::string_view) = nullptr;
};

class Table {
public:
    // The rule under the titles is `rule_width` wide, whatever the columns add
    // up to.
    Table(std::vector<TableColumn> columns, std::size_t rule_width);

    // One cell per column, in column order.
    void add_row(std::vector<TableCell> cells);

    // The title line, the rule and the rows, each line ending with "\n".
    std::string render() const;

private:
    std::string line(const std::vector<TableCell>& cells) const;
    std::vector<TableColumn> columns_;
    std::size_t rule_width_;
    std::vector<std::vector<TableCell>> rows_;
};

}  // namespace kl::output
