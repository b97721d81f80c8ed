// Plain tables and JSON for the application's commands.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace veyralink {

// Columns padded to their widest cell, a header line, two spaces between columns.
class Table {
public:
    explicit Table(std::vector<std::string> header) : header_(std::move(header)) {}
    void Add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
    bool Empty() const { return rows_.empty(); }
    void Print(std::ostream& out) const;

private:
    std::vector<std::string> header_;
    std::vector<std::vector<std::string>> rows_;
};

std::string JsonString(const std::string& text);

// One JSON object written field by field: Json().Str("id", x).Num("port", 1).Text().
class JsonObject {
public:
    JsonObject& Str(const std::string& name, const std::string& value);
    JsonObject& Num(const std::string& name, std::uint64_t value);
    JsonObject& Bool(const std::string& name, bool value);
    JsonObject& Raw(const std::string& name, const std::string& json);
    std::string Text() const { return "{" + body_ + "}"; }

private:
    JsonObject& Field(const std::string& name, const std::string& json);
    std::string body_;
};

std::string JsonArray(const std::vector<std::string>& items);

}  // namespace veyralink
