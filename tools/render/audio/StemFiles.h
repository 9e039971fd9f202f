#pragma once

#include <string>
#include <utility>
#include <vector>

// Where a render writes: hidden temporaries beside the final files, renamed into place
// only together, and removed when the process is interrupted. Plain POSIX, no JUCE.
namespace StemFiles
{
// Removes every registered temporary on SIGINT, SIGTERM and SIGHUP, then lets the
// signal end the process as it would have.
void removeTemporariesOnSignals();

// Deletes every temporary still registered (before the process gives up and exits).
void removeAllTemporaries();

// A temporary for target, in target's folder: ".<name>.partiva-<pid>-<n>.tmp". It is
// deleted by the destructor and by the signal handler unless it has been committed.
class Temporary
{
public:
    explicit Temporary (const std::string& target);
    ~Temporary();
    Temporary (const Temporary&) = delete;
    Temporary& operator= (const Temporary&) = delete;

    const std::string& path() const noexcept { return temporaryPath; }
    const std::string& target() const noexcept { return targetPath; }

private:
    friend bool commit (std::vector<Temporary*>, std::string&);
    void forget(); // renamed into place: nothing left to delete

    std::string targetPath;
    std::string temporaryPath;
    int slot = -1;
};

// Renames all temporaries onto their targets, or leaves every target as it was (an
// earlier pair stays intact) and returns false with a reason.
bool commit (std::vector<Temporary*> files, std::string& error);

// Deletes temporaries that a killed earlier run (one no longer alive) left in folder.
// Returns how many were removed.
int removeStaleTemporaries (const std::string& folder);
} // namespace StemFiles
