#pragma once
// The tool's output as the end-to-end tests read it: lines and flat JSON objects.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tkr740::test {

// The lines of a text, without their ends.
std::vector<std::string> Lines(const std::string& text);

// A flat JSON object of strings, numbers, booleans and null, as its members'
// decoded texts (\u00XX escapes become the byte XX); nullopt when the line is
// not exactly one such object.
std::optional<std::vector<std::pair<std::string, std::string>>> ParseFlatJson(std::string_view line);

} // namespace tkr740::test
