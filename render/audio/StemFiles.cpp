#include "StemFiles.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <set>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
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

std::atomic<LockCall> lockCall { &::flock };

// 0, or the errno of a lock the file system refused (EWOULDBLOCK when another holds it).
int lock (int fd, int operation)
{
    while (lockCall.load() (fd, operation) != 0)
        if (errno != EINTR)
            return errno;
    return 0;
}

// NFS takes an exclusive flock only on a descriptor open for writing; a file of another
// user in a shared folder may allow reading only.
int openForLock (const std::string& path)
{
    constexpr int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    const int fd = ::open (path.c_str(), O_RDWR | flags);
    return fd >= 0 || (errno != EACCES && errno != EROFS && errno != ETXTBSY) ? fd : ::open (path.c_str(), O_RDONLY | flags);
}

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

// Why a free lock on a file in folder proves nothing about the run that made it; empty
// when it proves that run has ended.
std::string whyLocksProveNothing (const std::string& folder)
{
    struct stat info {};
    if (::stat (folder.c_str(), &info) != 0)
        return std::strerror (errno);
    std::ifstream mounts ("/proc/self/mountinfo");
    for (std::string line; std::getline (mounts, line);)
    {
        // "id parent major:minor root point options [optional...] - type source superoptions"
        std::istringstream fields (line);
        std::string id, parent, device, field;
        fields >> id >> parent >> device;
        if (device != std::to_string (major (info.st_dev)) + ":" + std::to_string (minor (info.st_dev)))
            continue;
        while (fields >> field && field != "-")
        {
        }
        std::string type, source, options;
        fields >> type >> source >> options;
        return locksSeenByEveryMachine (type, options)
                   ? std::string()
                   : "the folder is on a " + type + " file system whose locks other machines sharing it may not see";
    }
    // No mount table: only a network file system's magic number tells.
    struct statfs fileSystem {};
    if (::statfs (folder.c_str(), &fileSystem) != 0)
        return std::strerror (errno);
    for (const auto network : { 0x6969L, 0x517BL, 0xFF534D42L, 0xFE534D42L, 0x65735546L, 0x01021997L, 0x00C36400L, 0x5346414FL })
        if (static_cast<long> (fileSystem.f_type) == network)
            return "the folder is on a network file system whose locks other machines sharing it may not see";
    return {};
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

void useLockCall (LockCall call)
{
    lockCall = call;
}

bool locksSeenByEveryMachine (const std::string& fileSystemType, const std::string& superOptions)
{
    const auto options = "," + superOptions + ",";
    auto has = [&options] (const char* option) { return options.find ("," + std::string (option) + ",") != std::string::npos; };
    // NFS passes flock to the server only with local_lock=none (NFSv4's default, NFSv3's
    // with a lock manager); CIFS and SMB pass it unless mounted nobrl.
    if (fileSystemType == "nfs" || fileSystemType == "nfs4")
        return has ("local_lock=none");
    if (fileSystemType == "cifs" || fileSystemType == "smb3")
        return ! has ("nobrl");
    // Other shared file systems (FUSE ones such as sshfs among them) keep flock on
    // each machine.
    for (const char* shared : { "fuse", "9p", "ceph", "afs", "coda", "ncpfs", "smbfs", "glusterfs", "lustre", "gpfs", "ocfs2", "gfs2", "virtiofs" })
        if (fileSystemType == shared || fileSystemType.rfind (std::string (shared) + ".", 0) == 0)
            return false;
    return true;
}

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
    std::lock_guard<std::recursive_mutex> guarded (guard());
    for (int attempt = 0; attempt < 100; ++attempt)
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
        // A refused lock (ENOLCK on NFS without a lock manager) leaves the file usable;
        // other runs cannot lock it either and so leave it alone.
        lock (created, LOCK_EX);
        // A run clearing stale temporaries may have taken and deleted it between its
        // creation and the lock: the name is no longer ours.
        if (sameFile (created, path))
        {
            fd = created;
            temporaryPath = std::move (path);
            return;
        }
        live().erase (path);
        ::close (created);
    }
    failure = "no free temporary name after 100 attempts";
}

Temporary::Temporary (const std::string& target, Backup) : targetPath (target)
{
    std::lock_guard<std::recursive_mutex> guarded (guard());
    // Locking the current file before it gets its second name means the hard link is
    // never seen unlocked by a run clearing stale temporaries (where locks work at all).
    const int current = openForLock (target);
    if (current < 0)
    {
        failure = std::strerror (errno);
        return;
    }
    struct stat info {};
    if (::fstat (current, &info) != 0 || ! S_ISREG (info.st_mode))
    {
        failure = "not a regular file";
        ::close (current);
        return;
    }
    lock (current, LOCK_EX);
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

StaleTemporaries removeStaleTemporaries (const std::string& folder)
{
    StaleTemporaries result;
    DIR* listing = ::opendir (folder.c_str());
    if (listing == nullptr)
        return result;

    std::optional<std::string> whyNot;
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

        if (owner == ::getpid())
            continue; // this run's own, locked or not

        const auto path = folder + "/" + name;
        const int fd = openForLock (path);
        if (fd < 0)
            continue;
        // Free lock: its run has ended (the kernel drops the lock with the process),
        // however its PID has been reused since; but only where every run's lock shows.
        struct stat info {};
        const int refused = ::fstat (fd, &info) == 0 && S_ISREG (info.st_mode) ? lock (fd, LOCK_EX | LOCK_NB) : EISDIR;
        if (refused == 0 && ! whyNot)
            whyNot = whyLocksProveNothing (folder);
        if (refused == 0 && whyNot->empty())
        {
            std::lock_guard<std::recursive_mutex> guarded (guard());
            if (sameFile (fd, path) && ::unlink (path.c_str()) == 0)
                ++result.removed;
        }
        else if (refused != EWOULDBLOCK && refused != EISDIR)
        {
            ++result.kept;
            if (result.reason.empty())
                result.reason = refused != 0 ? "the folder's file system refuses file locks (" + std::string (std::strerror (refused)) + ")" : *whyNot;
        }
        ::close (fd);
    }
    ::closedir (listing);
    return result;
}
} // namespace StemFiles
