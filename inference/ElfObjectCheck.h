#pragma once

#include <string>

// A damaged install (a library cut short by a failed copy or a full disk) makes the
// loader map pages past the end of the file and the process dies of SIGBUS on first
// touch. Checking the file first turns that into an ordinary, reportable failure.
//
// Returns an empty string when the file at path is a complete shared object for the
// machine this code was built for: ELF headers present and consistent, and every
// loadable segment, the program headers and the section headers inside the file.
// Otherwise returns one line saying what is wrong.
std::string findElfObjectProblem (const std::string& path);
