/*
 * Lays out text tables and builds JSON by joining strings, with no parser behind it to check the
 * result. A table is measured over all its rows before its first line is printed. Object fields go
 * through one private method, which places the commas and escapes the names.
 */
#include "TextOutput.h"

#include <algorithm>
#include <cstdio>

namespace veyralink {

void Table::Print(std::ostream& out) const {
    std::vector<std::size_t> width(header_.size());
    for (std::size_t c = 0; c < header_.size(); ++c) width[c] = header_[c].size();
    for (const auto& row : rows_) {
        // Cells beyond the header's columns are not measured here and not printed below.
        for (std::size_t c = 0; c < row.size() && c < width.size(); ++c)
            width[c] = std::max(width[c], row[c].size());
    }
    auto line = [&](const std::vector<std::string>& cells) {
        std::string text;
        for (std::size_t c = 0; c < width.size(); ++c) {
            const std::string cell = c < cells.size() ? cells[c] : "";
            text += cell;
            // The width is at least the cell's size, so the unsigned subtraction cannot wrap:
            // width 5 and a cell of 2 give 5 spaces.
            if (c + 1 < width.size()) text += std::string(width[c] - cell.size() + 2, ' ');
        }
        while (!text.empty() && text.back() == ' ') text.pop_back();
        out << text << '\n';
    };
    line(header_);
    for (const auto& row : rows_) line(row);
}

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    // Unsigned, so that bytes from 0x80 up do not pass for control characters below; they are
    // copied unchanged.
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c < 0x20) {
                    char esc[8];
                    std::snprintf(esc, sizeof esc, "\\u%04x", c);
                    out += esc;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

JsonObject& JsonObject::Field(const std::string& name, const std::string& json) {
    // An empty body_ marks the first field, which takes no comma.
    if (!body_.empty()) body_ += ",";
    body_ += JsonString(name) + ":" + json;
    return *this;
}
JsonObject& JsonObject::Str(const std::string& name, const std::string& value) {
    return Field(name, JsonString(value));
}
JsonObject& JsonObject::Num(const std::string& name, std::uint64_t value) {
    return Field(name, std::to_string(value));
}
JsonObject& JsonObject::Bool(const std::string& name, bool value) {
    return Field(name, value ? "true" : "false");
}
// The json text goes in unescaped and must already be a complete JSON value.
JsonObject& JsonObject::Raw(const std::string& name, const std::string& json) {
    return Field(name, json);
}

std::string JsonArray(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
    return out + "]";
}

}  // namespace veyralink
