#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

// Where a render writes: hidden temporaries beside the final files, renamed into place
// only together, and removed when the process is interrupted. Plain POSIX, no JUCE.
//
// Creating a temporary, deleting one and renaming a pair into place each happen under
// one lock that interruption takes too: a signal or a give-up ends the process either
// before such a step or after it, never inside it.
namespace StemFiles
{
// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread (and so in every thread it
// starts later; call it before any other thread exists) and hands them to a thread of
// their own, which removes every live temporary and then lets the signal end the
// process as it would have.
void removeTemporariesOnSignals();

// Removes every live temporary and ends the process with exitCode, outside any
// create, delete or rename of a pair (for a run that gives up).
[[noreturn]] void exitRemovingTemporaries (int exitCode);

// The call that takes flock-style locks: flock itself, or for tests one that fails as
// it does in a folder whose file system has no lock manager (ENOLCK).
using LockCall = int (*) (int fd, int operation);
void useLockCall (LockCall call);

// A temporary for target, created empty in target's folder:
// ".<name>.partiva-<pid>-<n>.tmp", with <name> shortened when the whole would not fit
// where target fits. The file stays locked (flock) while this object lives, which tells
// other runs that it is in use; where the file system refuses the lock it is used
// unlocked (other runs then cannot prove it stale and leave it). The destructor deletes
// it unless it has been committed.
class Temporary
{
public:
    explicit Temporary (const std::string& target);
    ~Temporary();
    Temporary (const Temporary&) = delete;
    Temporary& operator= (const Temporary&) = delete;

    // False when the file could not be created; error() says why.
    bool valid() const noexcept { return fd >= 0; }
    const std::string& error() const noexcept { return failure; }

    const std::string& path() const noexcept { return temporaryPath; }
    const std::string& target() const noexcept { return targetPath; }

    // The name to open it by for writing: its descriptor's /proc link, which reaches
    // the same file and can never create it again once an interruption has removed it.
    std::string writePath() const;

private:
    struct Backup {};
    Temporary (const std::string& target, Backup); // a locked hard link to target's current file
    friend bool commit (std::vector<Temporary*>, std::string&);
    void forget(); // renamed into place: nothing left to delete

    std::string targetPath;
    std::string temporaryPath;
    std::string failure;
    int fd = -1;
};

// The name of target's temporary number n of process pid (exposed for tests): never
// longer than NAME_MAX, and the path no longer than target's when target's name is
// within a few bytes of either limit.
std::string temporaryPathFor (const std::string& target, long pid, unsigned number);

// Renames all temporaries onto their targets, or leaves every target as it was (an
// earlier pair stays intact) and returns false with a reason.
bool commit (std::vector<Temporary*> files, std::string& error);

struct StaleTemporaries
{
    int removed = 0;
    int kept = 0;       // whose run may still live: their lock cannot tell
    std::string reason; // why those were kept
};

// Deletes the temporaries in folder that no live run holds: their lock is free, so the
// run that made them has ended. Where a free lock proves nothing (the file system takes
// no locks, or its locks are local to each machine while the folder is shared) they
// are kept and counted instead.
StaleTemporaries removeStaleTemporaries (const std::string& folder);

// Whether a free flock on a file system of this type (as /proc/self/mountinfo names
// it, with its super options) means no process anywhere holds the file.
bool locksSeenByEveryMachine (const std::string& fileSystemType, const std::string& superOptions);
} // namespace StemFiles
