#pragma once

#include <iostream>
#include <string>

// Every error the tool reports has this one form.
inline void printError (const std::string& message, std::ostream& stream = std::cerr)
{
    stream << "partiva-render: error: " << message << std::endl;
}
