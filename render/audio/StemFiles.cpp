#include "StemFiles.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace StemFiles
{
namespace
{
// Held over every create, delete and rename of temporaries, and for good by whoever
// ends the process: a pair is never half-renamed and a temporary never outlives it.
std::recursive_mutex& guard()
{
    static std::recursive_mutex m;
    return m;
}

// Temporaries alive now (under guard()).
std::set<std::string>& live()
{
    static std::set<std::string> s;
    return s;
}

std::atomic<unsigned> nextNumber { 0 };

constexpr const char* marker = ".partiva-";

void unlinkLive()
{
    for (const auto& path : live())
        ::unlink (path.c_str());
}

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

bool sameFile (int fd, const std::string& path)
{
    struct stat opened {}, named {};
    return ::fstat (fd, &opened) == 0 && ::lstat (path.c_str(), &named) == 0 && opened.st_dev == named.st_dev
           && opened.st_ino == named.st_ino;
}

// Locks fd and checks that path still names it: a run clearing stale temporaries may
// have taken and deleted it between its creation and the lock.
bool lockAndConfirm (int fd, const std::string& path)
{
    while (::flock (fd, LOCK_EX) != 0)
        if (errno != EINTR)
            return false;
    return sameFile (fd, path);
}

const int handledSignals[] = { SIGINT, SIGTERM, SIGHUP };

sigset_t handledSet()
{
    sigset_t set;
    sigemptyset (&set);
    for (const int s : handledSignals)
        sigaddset (&set, s);
    return set;
}
} // namespace

void removeTemporariesOnSignals()
{
    static std::once_flag started;
    std::call_once (started, []
    {
        const auto set = handledSet();
        pthread_sigmask (SIG_BLOCK, &set, nullptr);
        std::thread ([set]
        {
            int signalNumber = 0;
            while (sigwait (&set, &signalNumber) != 0)
            {
            }
            guard().lock(); // kept: nothing may be created or renamed after this
            unlinkLive();
            std::signal (signalNumber, SIG_DFL);
            sigset_t only;
            sigemptyset (&only);
            sigaddset (&only, signalNumber);
            ::raise (signalNumber);
            pthread_sigmask (SIG_UNBLOCK, &only, nullptr); // delivers it: the process ends here
            std::_Exit (128 + signalNumber);
        }).detach();
    });
}

void exitRemovingTemporaries (int exitCode)
{
    guard().lock();
    unlinkLive();
    std::_Exit (exitCode);
}

std::string temporaryPathFor (const std::string& target, long pid, unsigned number)
{
    const auto folder = folderOf (target);
    auto name = nameOf (target);
    const auto suffix = std::string (marker) + std::to_string (pid) + "-" + std::to_string (number) + ".tmp";
    // Where the final name is near NAME_MAX or the path near PATH_MAX, the temporary
    // gives up bytes of the name instead of failing where the final file would not.
    const size_t overName = 1 + name.size() + suffix.size() > NAME_MAX ? 1 + name.size() + suffix.size() - NAME_MAX : 0;
    const size_t pathRoom = PATH_MAX - 1;
    const size_t whole = folder.size() + 2 + name.size() + suffix.size();
    const size_t overPath = whole > pathRoom && target.size() <= pathRoom ? whole - pathRoom : 0;
    name.resize (name.size() - std::min (name.size(), std::max (overName, overPath)));
    return folder + "/." + name + suffix;
}

Temporary::Temporary (const std::string& target) : targetPath (target)
{
    std::lock_guard<std::recursive_mutex> lock (guard());
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt)
    {
        auto path = temporaryPathFor (target, ::getpid(), nextNumber.fetch_add (1));
        const int created = ::open (path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (created < 0)
        {
            if (errno == EEXIST)
                continue;
            failure = std::strerror (errno);
            return;
        }
        live().insert (path);
        if (lockAndConfirm (created, path))
        {
            fd = created;
            temporaryPath = std::move (path);
            return;
        }
        live().erase (path);
        ::close (created);
    }
    if (failure.empty())
        failure = "no free temporary name";
}

Temporary::Temporary (const std::string& target, Backup) : targetPath (target)
{
    std::lock_guard<std::recursive_mutex> lock (guard());
    // Locking the current file before it gets its second name means the hard link is
    // never seen unlocked by a run clearing stale temporaries.
    const int current = ::open (target.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (current < 0)
    {
        failure = std::strerror (errno);
        return;
    }
    struct stat info {};
    if (::fstat (current, &info) != 0 || ! S_ISREG (info.st_mode) || ::flock (current, LOCK_EX) != 0)
    {
        failure = "not a regular file";
        ::close (current);
        return;
    }
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        auto path = temporaryPathFor (target, ::getpid(), nextNumber.fetch_add (1));
        live().insert (path);
        if (::link (target.c_str(), path.c_str()) == 0 && sameFile (current, path))
        {
            fd = current;
            temporaryPath = std::move (path);
            return;
        }
        const int reason = errno;
        live().erase (path);
        if (reason != EEXIST)
            break;
    }
    failure = "cannot keep the earlier file";
    ::close (current);
}

std::string Temporary::writePath() const
{
    static const bool procMounted = ::access ("/proc/self/fd", X_OK) == 0;
    return procMounted && fd >= 0 ? "/proc/self/fd/" + std::to_string (fd) : temporaryPath;
}

Temporary::~Temporary()
{
    std::lock_guard<std::recursive_mutex> lock (guard());
    if (! temporaryPath.empty())
    {
        ::unlink (temporaryPath.c_str());
        live().erase (temporaryPath);
    }
    if (fd >= 0)
        ::close (fd);
}

void Temporary::forget()
{
    live().erase (temporaryPath);
    temporaryPath.clear();
}

bool commit (std::vector<Temporary*> files, std::string& error)
{
    std::lock_guard<std::recursive_mutex> lock (guard());

    // Hard links to the current targets, so that a failed later rename can put the
    // earlier set back instead of leaving a new stem beside an old one.
    std::vector<std::unique_ptr<Temporary>> previous;
    for (auto* file : files)
    {
        std::unique_ptr<Temporary> keep (new Temporary (file->target(), Temporary::Backup {}));
        if (! keep->valid())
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
    while (const dirent* entry = ::readdir (listing))
    {
        const std::string name = entry->d_name;
        const auto at = name.rfind (marker);
        if (name.empty() || name[0] != '.' || at == std::string::npos || name.size() < 4
            || name.compare (name.size() - 4, 4, ".tmp") != 0)
            continue;
        const char* digits = name.c_str() + at + std::strlen (marker);
        char* end = nullptr;
        const long owner = std::strtol (digits, &end, 10);
        if (end == digits || *end != '-' || owner <= 0)
            continue;

        // Free lock: its run has ended (the kernel drops the lock with the process),
        // however its PID has been reused since and whichever machine it ran on.
        const auto path = folder + "/" + name;
        const int fd = ::open (path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0)
            continue;
        struct stat info {};
        if (::fstat (fd, &info) == 0 && S_ISREG (info.st_mode) && ::flock (fd, LOCK_EX | LOCK_NB) == 0 && sameFile (fd, path)
            && ::unlink (path.c_str()) == 0)
            ++removed;
        ::close (fd);
    }
    ::closedir (listing);
    return removed;
}
} // namespace StemFiles
