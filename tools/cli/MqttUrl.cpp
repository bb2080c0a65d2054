// SPDX-License-Identifier: MIT
#include "MqttUrl.h"

namespace tkr740::cli {
namespace {

bool HostChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
        || c == '_';
}

} // namespace

std::string ParseMqttUrl(std::string_view text, MqttUrl& url)
{
    // The text as typed, in quotes, is kept before text is narrowed, so every error message can
    // show the whole URL the user gave.
    const std::string shown = "'" + std::string(text) + "'";
    // The reset means no field from an earlier call to this function can survive, and TLS and the
    // port follow only from the scheme.
    url = MqttUrl{};
    if (text.starts_with("mqtt://")) {
        text.remove_prefix(7);
        url.port = 1883;
    } else if (text.starts_with("mqtts://")) {
        text.remove_prefix(8);
        url.tls = true;
        url.port = 8883;
    } else {
        return "--mqtt wants mqtt://[user@]host[:port] or mqtts://..., not " + shown;
    }
    if (!text.empty() && text.back() == '/')
        text.remove_suffix(1);
    if (text.find_first_of("/?#") != std::string_view::npos)
        return "--mqtt takes no path, query or fragment: " + shown;
    if (const auto at = text.rfind('@'); at != std::string_view::npos) {
        url.user = std::string(text.substr(0, at));
        text.remove_prefix(at + 1);
        if (url.user.empty())
            return "--mqtt: empty user name before '@' in " + shown;
        if (url.user.find(':') != std::string::npos)
            return "--mqtt: no password in the URL (use --mqtt-password-file): " + shown;
    }
    std::string_view portText;
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string_view::npos)
            return "--mqtt: unclosed '[' in " + shown;
        url.host = std::string(text.substr(1, close - 1));
        for (char c : url.host)
            if (!(c == ':' || c == '.' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
                return "--mqtt: bad IPv6 address in " + shown;
        text.remove_prefix(close + 1);
        if (!text.empty() && !text.starts_with(':'))
            return "--mqtt: unexpected text after ']' in " + shown;
        if (!text.empty())
            portText = text.substr(1);
        // Here text is ":" only when a colon follows ']' with nothing after it; portText is then
        // empty, and without this test the scheme's default port would be used silently.
        if (text == ":")
            return "--mqtt: empty port in " + shown;
    } else {
        const auto colon = text.find(':');
        url.host = std::string(text.substr(0, colon));
        if (colon != std::string_view::npos) {
            portText = text.substr(colon + 1);
            if (portText.empty())
                return "--mqtt: empty port in " + shown;
        }
        for (char c : url.host)
            if (!HostChar(c))
                return "--mqtt: bad host name in " + shown;
    }
    if (url.host.empty())
        return "--mqtt: no host in " + shown;
    if (!portText.empty()) {
        long port = 0;
        for (char c : portText) {
            // Testing port before each new digit stops a long digit string from overflowing:
            // "700000" fails once port reaches 70000, while "70000" and "0" fail the range test
            // after the loop.
            if (c < '0' || c > '9' || port > 65535)
                return "--mqtt: the port must be a number from 1 to 65535 in " + shown;
            port = port * 10 + (c - '0');
        }
        if (port < 1 || port > 65535)
            return "--mqtt: the port must be a number from 1 to 65535 in " + shown;
        url.port = static_cast<int>(port);
    }
    return {};
}

std::string CheckMqttOptions(const MqttOptions& o)
{
    // any records whether an option that only matters with MQTT was given, so giving one without
    // --mqtt is an error rather than ignored.
    const bool any = !o.prefix.empty() || !o.clientId.empty() || !o.caFile.empty() || !o.certFile.empty()
        || !o.keyFile.empty() || !o.passwordFile.empty() || !o.spoolDir.empty();
    if (o.url.empty())
        return any ? "the --mqtt-... and --spool options need --mqtt URL" : std::string();
    if (!o.broker.tls && (!o.caFile.empty() || !o.certFile.empty() || !o.keyFile.empty()))
        return "--mqtt-cafile, --mqtt-cert and --mqtt-key need an mqtts:// URL";
    // The two emptinesses differ exactly when only one of the certificate and the key is given.
    if (o.certFile.empty() != o.keyFile.empty())
        return "--mqtt-cert and --mqtt-key go together";
    if (!o.passwordFile.empty() && o.broker.user.empty())
        return "--mqtt-password-file needs a user name in the URL (mqtt://user@host)";
    return {};
}

} // namespace tkr740::cli
