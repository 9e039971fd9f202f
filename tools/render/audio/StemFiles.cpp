/*
 * Keeps finished output from appearing half-written: data goes to a hidden temporary beside its
 * target, and commit renames a whole set into place. Each Temporary also tries to register its
 * path in a fixed global table, which the signal handler and removeAllTemporaries walk to unlink
 * whatever is still armed. A successful commit makes each Temporary forget its path, so its
 * destructor deletes nothing. Leftovers of killed runs are recognised by the process id in their
 * names.
 */
#include "StemFiles.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace StemFiles
{
namespace
{
// The signal handler may only read plain memory and call async-signal-safe functions,
// so the live temporaries sit in a fixed table instead of a container.
enum SlotState { freeSlot = 0, fillingSlot = 1, armedSlot = 2 };

struct Slot
{
    // Moves from free to filling to armed; path may be read only while armed, so a signal arriving
    // during the copy never sees half a name.
    std::atomic<int> state { freeSlot };
    char path[4096] {};
};

constexpr int slotCount = 512;
Slot slots[slotCount];
std::atomic<unsigned> nextNumber { 0 };

// Returns -1 when the path with its terminator does not fit or the table is full. Such a temporary
// is still deleted by its destructor, but not on a signal.
int claimSlot (const std::string& path)
{
    if (path.size() >= sizeof (Slot::path))
        return -1;
    for (int i = 0; i < slotCount; ++i)
    {
        int expected = freeSlot;
        // The exchange lets just one thread win a free slot, so no lock is needed.
        if (slots[i].state.compare_exchange_strong (expected, fillingSlot))
        {
            std::memcpy (slots[i].path, path.c_str(), path.size() + 1);
            slots[i].state.store (armedSlot);
            return i;
        }
    }
    return -1;
}

void releaseSlot (int slot)
{
    if (slot >= 0)
        slots[slot].state.store (freeSlot);
}

void unlinkArmed()
{
    for (auto& slot : slots)
        if (slot.state.load() == armedSlot)
            ::unlink (slot.path);
}

extern "C" void removeTemporariesAndResignal (int signalNumber)
{
    unlinkArmed();
    // The handler was reset on entry: once this returns, the signal ends the process.
    ::raise (signalNumber);
}

// "out/a.wav" gives "out", "a.wav" gives "." and "/a.wav" gives "/".
std::string folderOf (const std::string& path)
{
    const auto slash = path.rfind ('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr (0, slash));
}

std::string nameOf (const std::string& path)
{
    const auto slash = path.rfind ('/');
    return slash == std::string::npos ? path : path.substr (slash + 1);
}

void syncFolder (const std::string& folder)
{
    const int fd = ::open (folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0)
    {
        ::fsync (fd);
        ::close (fd);
    }
}

constexpr const char* marker = ".partiva-";
} // namespace

void removeTemporariesOnSignals()
{
    struct sigaction action {};
    action.sa_handler = removeTemporariesAndResignal;
    action.sa_flags = SA_RESETHAND;
    sigemptyset (&action.sa_mask);
    for (const int signalNumber : { SIGINT, SIGTERM, SIGHUP })
        sigaction (signalNumber, &action, nullptr);
}

void removeAllTemporaries()
{
    unlinkArmed();
}

// The slot is claimed from temporaryPath, so the members must stay declared in this order. The
// process id and counter keep names distinct between live runs and within one.
Temporary::Temporary (const std::string& target)
    : targetPath (target),
      temporaryPath (folderOf (target) + "/." + nameOf (target) + marker + std::to_string (::getpid()) + "-"
                     + std::to_string (nextNumber.fetch_add (1)) + ".tmp"),
      slot (claimSlot (temporaryPath))
{
}

Temporary::~Temporary()
{
    // Unlink before releasing the slot, so a signal in between still finds the path registered.
    if (! temporaryPath.empty())
        ::unlink (temporaryPath.c_str());
    releaseSlot (slot);
}

void Temporary::forget()
{
    releaseSlot (slot);
    slot = -1;
    temporaryPath.clear();
}

bool commit (std::vector<Temporary*> files, std::string& error)
{
    // Hard links to the current targets, so that a failed later rename can put the
    // earlier set back instead of leaving a new stem beside an old one.
    std::vector<std::unique_ptr<Temporary>> previous;
    for (auto* file : files)
    {
        auto keep = std::make_unique<Temporary> (file->target());
        if (::link (file->target().c_str(), keep->path().c_str()) != 0)
            keep.reset(); // no earlier file (or a file system without links)
        previous.push_back (std::move (keep));
    }

    for (size_t i = 0; i < files.size(); ++i)
    {
        if (::rename (files[i]->path().c_str(), files[i]->target().c_str()) == 0)
            continue;

        error = "cannot rename the finished file to " + files[i]->target() + ": " + std::strerror (errno);
        for (size_t done = 0; done < i; ++done)
        {
            if (previous[done] != nullptr && ::rename (previous[done]->path().c_str(), files[done]->target().c_str()) == 0)
                previous[done]->forget();
            else if (previous[done] == nullptr)
                ::unlink (files[done]->target().c_str());
        }
        return false;
    }

    // From here the destructors of previous delete the hard links to the replaced files.
    for (auto* file : files)
        file->forget();
    if (! files.empty())
        syncFolder (folderOf (files.front()->target()));
    return true;
}

int removeStaleTemporaries (const std::string& folder)
{
    DIR* listing = ::opendir (folder.c_str());
    if (listing == nullptr)
        return 0;

    int removed = 0;
    const auto self = ::getpid();
    while (const dirent* entry = ::readdir (listing))
    {
        const std::string name = entry->d_name;
        // Searching from the end skips a marker inside the target's own name. For
        // ".a.wav.partiva-41-0.tmp" the digits start at "41-0.tmp" and parsing stops at the dash
        // with owner 41.
        const auto at = name.rfind (marker);
        if (name.empty() || name[0] != '.' || at == std::string::npos || name.size() < 4
            || name.compare (name.size() - 4, 4, ".tmp") != 0)
            continue;

        const char* digits = name.c_str() + at + std::strlen (marker);
        char* end = nullptr;
        const long owner = std::strtol (digits, &end, 10);
        if (end == digits || *end != '-' || owner <= 0 || owner == self)
            continue;
        // Only a run that has ended: another one may be writing right now.
        if (::kill (static_cast<pid_t> (owner), 0) == 0 || errno != ESRCH)
            continue;
        if (::unlink ((folder + "/" + name).c_str()) == 0)
            ++removed;
    }
    ::closedir (listing);
    return removed;
}
} // namespace StemFiles
