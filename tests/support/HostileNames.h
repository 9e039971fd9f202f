#pragma once

#include <fstream>
#include <map>
#include <string>

// The names the hostile corpus script writes (names.tsv: hex bytes, then what the tool
// must do with the file), as bytes.
inline std::map<std::string, std::string> hostileNames (const std::string& folder)
{
    std::map<std::string, std::string> names;
    std::ifstream list (folder + "/names.tsv");
    std::string hex, expected;
    while (list >> hex >> expected)
    {
        std::string name;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            name += static_cast<char> (std::stoi (hex.substr (i, 2), nullptr, 16));
        names[name] = expected;
    }
    return names;
}
