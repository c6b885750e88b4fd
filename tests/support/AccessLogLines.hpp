#pragma once

// The access log as tests read it: its lines, each as KEY=VALUE fields.

#include <chrono>
#include <cstddef>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace accesslog
{
using Fields = std::map<std::string, std::string>;

inline std::vector<std::string> readLines(const std::string& path)
{
    std::ifstream file(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);)
        lines.push_back(line);
    return lines;
}

inline Fields fieldsOf(const std::string& line)
{
    Fields fields;
    std::istringstream words(line);
    for (std::string word; words >> word;)
    {
        const auto equals = word.find('=');
        fields[word.substr(0, equals)] = equals == std::string::npos ? "" : word.substr(equals + 1);
    }
    return fields;
}

/// Waits (ten seconds at the most) until the log holds `count` lines; all
/// of them, as fields.
inline std::vector<Fields> waitForLines(const std::string& path, std::size_t count)
{
    std::vector<std::string> lines;
    for (int i = 0; i < 500 && (lines = readLines(path)).size() < count; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::vector<Fields> out;
    for (const auto& line : lines)
        out.push_back(fieldsOf(line));
    return out;
}
} // namespace accesslog
