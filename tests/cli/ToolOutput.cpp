// SPDX-License-Identifier: MIT
#include "ToolOutput.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

namespace tkr740::test {

// Same split as the reader's helper: '\n' only, no trailing empty line, and empty text gives
// nothing.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return lines;
}

// Parsing is left to Qt's JSON reader. Members go into a map, so they come back ordered by key.
std::optional<std::map<std::string, std::string>> ParseFlatJson(std::string_view line)
{
    QJsonParseError error{};
    const QJsonDocument doc
        = QJsonDocument::fromJson(QByteArray(line.data(), static_cast<qsizetype>(line.size())), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    std::map<std::string, std::string> members;
    const QJsonObject object = doc.object();
    for (auto it = object.begin(); it != object.end(); ++it) {
        const QJsonValue v = it.value();
        std::string text;
        if (v.isString())
            text = v.toString().toStdString();
        else if (v.isBool())
            text = v.toBool() ? "true" : "false";
        else if (v.isNull())
            text = "null";
        else if (v.isDouble())
            text = v.toDouble() == static_cast<double>(v.toInteger()) ? std::to_string(v.toInteger())
                                                                      : QString::number(v.toDouble()).toStdString();
        else
            return std::nullopt; // an array or an object: not flat
        members.emplace(it.key().toStdString(), std::move(text));
    }
    return members;
}

} // namespace tkr740::test
