// SPDX-License-Identifier: MIT
#pragma once
// The broker options of `watch --mqtt`, and its URL: mqtt://[user@]host[:port] or mqtts://.
#include <cstddef>
#include <string>
#include <string_view>

namespace tkr740::cli {

struct MqttUrl {
    bool tls = false;
    std::string user; // empty: no user name
    std::string host; // IPv6 literals without their brackets
    int port = 0;
};

// Parses text into url; returns an error text (one line), empty when fine.
std::string ParseMqttUrl(std::string_view text, MqttUrl& url);

struct MqttOptions {
    std::string url; // empty: no MQTT
    MqttUrl broker;
    std::string prefix; // empty: tkr740/<hostname>/<COMn or scan>
    std::string clientId; // empty: the prefix's text
    std::string caFile, certFile, keyFile, passwordFile;
    std::string spoolDir;
    std::size_t queueLimit = 10000;
};

// The checks that need all options together; returns an error text, empty when fine.
std::string CheckMqttOptions(const MqttOptions& o);

} // namespace tkr740::cli
