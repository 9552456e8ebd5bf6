#include "output/table.hpp"

#include "core/fault.hpp"
#include "core/terminal_safe.hpp"
#include "output/style.hpp"

namespace kl::output {

std::string rule(std::size_t width) {
    std::string s;
    for (std::size_t i = 0; i < width; ++i) s += "\u2500";
    return s;
}

Table::Table(std::vector<TableColumn> columns, std::size_t rule_width)
    : columns_(std::move(columns)), rule_width_(rule_width) {}

void Table::add_row(std::vector<TableCell> cells) {
    // A row that does not match its columns is a programming error.
    if (cells.size() != columns_.size()) kl::internal_fault("table row with the wrong number of cells");
    rows_.push_back(std::move(cells));
}

std::string Table::line(const std::vector<TableCell>& cells) const {
    std::string out;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i > 0) out += ' ';
        // A cell is a value (a name, a state) read from a record or the host.
        std::string filled = style::pad_right(kl::terminal_safe(cells[i].text), columns_[i].width);
        out += cells[i].paint ? cells[i].paint(filled) : filled;
    }
    return out + "\n";
}

std::string Table::render() const {
    std::vector<TableCell> titles;
    for (const auto& c : columns_) titles.push_back({c.title});
    std::string out = line(titles);
    out += rule(rule_width_) + "\n";
    for (const auto& row : rows_) out += line(row);
    return out;
}

}  // namespace kl::output
