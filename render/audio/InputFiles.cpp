/*
 * Turns command line arguments into a list of input files without duplicates, and works out and
 * checks where their stems will go. collect() makes paths absolute, searches folders through
 * scan() and records unusable arguments as inputs with a nonzero failure instead of stopping.
 * checkOutputs() runs on that list before anything is written: it marks inputs whose stem names
 * are too long and returns the conflicts between files. Both compare files by the key from
 * identity(), so different spellings of one path count as the same file.
 */
#include "InputFiles.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace InputFiles
{
namespace
{
const char* const audioExtensions[] = { "wav", "wave", "bwf", "rf64", "w64", "aif", "aiff", "aifc", "flac", "ogg",
                                        "oga", "opus", "mp3", "m4a", "mp4", "aac" };
const char* const pcmExtensions[] = { "wav", "wave", "bwf", "rf64", "w64", "aif", "aiff", "aifc" };

std::string nameOf (const std::string& path)
{
    const auto slash = path.rfind ('/');
    return slash == std::string::npos ? path : path.substr (slash + 1);
}

// "song.wav" gives ".", "/song.wav" gives "/" and "/a/song.wav" gives "/a".
std::string folderOf (const std::string& path)
{
    const auto slash = path.rfind ('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr (0, slash));
}

// An empty name returns the folder unchanged, which collect() relies on for files directly in a
// searched folder.
std::string join (const std::string& folder, const std::string& name)
{
    if (name.empty())
        return folder;
    return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

// ASCII only: bytes of other encodings are compared as they are.
std::string lowerAscii (std::string text)
{
    for (auto& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char> (c - 'A' + 'a');
    return text;
}

std::string extensionOf (const std::string& path)
{
    const auto name = nameOf (path);
    const auto dot = name.rfind ('.');
    return dot == std::string::npos ? std::string() : lowerAscii (name.substr (dot + 1));
}

std::string withoutExtension (const std::string& name)
{
    const auto dot = name.rfind ('.');
    return dot == std::string::npos ? name : name.substr (0, dot);
}

// The lists hold lower-case extensions without a dot, the form extensionOf() returns.
template <size_t n>
bool oneOf (const std::string& extension, const char* const (&list)[n])
{
    return std::any_of (std::begin (list), std::end (list), [&] (const char* e) { return extension == e; });
}

bool endsWith (const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare (text.size() - end.size(), end.size(), end) == 0;
}

// The stems of a render of our own: never taken as input when a folder is searched.
bool looksLikeAStem (const std::string& name)
{
    const auto extension = extensionOf (name);
    const auto base = withoutExtension (name);
    return (extension == "wav" || extension == "flac") && (endsWith (base, ".vocals") || endsWith (base, ".instrumental"));
}

// The real path where it exists, else the real folder and the name: two spellings of
// one file give one key, and a name too long to resolve still gives its own.
std::string identity (const std::string& path)
{
    if (char* real = ::realpath (path.c_str(), nullptr))
    {
        std::string result (real);
        std::free (real);
        return result;
    }
    if (char* real = ::realpath (folderOf (path).c_str(), nullptr))
    {
        std::string result = join (real, nameOf (path));
        std::free (real);
        return result;
    }
    return path;
}

// relativeFolder is the way from the searched folder to the file's own, empty for files at the
// top; collect() uses it to rebuild the tree under the output folder.
struct Found
{
    std::string path;
    std::string relativeFolder;
};

// Adds the audio files below folder to found, in whatever order the system lists them. A folder
// that cannot be opened adds nothing.
void scan (const std::string& folder, const std::string& relative, std::set<std::pair<dev_t, ino_t>>& visited,
           std::vector<Found>& found)
{
    DIR* listing = ::opendir (folder.c_str());
    if (listing == nullptr)
        return;
    // The names are read in full and the listing closed before going deeper, so recursion does not
    // hold one open descriptor per level.
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir (listing))
        if (entry->d_name[0] != '.') // hidden, and . and ..
            names.emplace_back (entry->d_name);
    ::closedir (listing);

    for (const auto& name : names)
    {
        const auto path = join (folder, name);
        struct stat info {};
        if (::stat (path.c_str(), &info) != 0) // a dangling symlink, or gone since
            continue;
        if (S_ISDIR (info.st_mode))
        {
            // stat() follows symlinks, so a link to a parent folder would recurse for ever; a
            // folder whose device and inode were seen before is not entered again.
            if (visited.insert ({ info.st_dev, info.st_ino }).second)
                scan (path, join (relative, name), visited, found);
        }
        // Only regular files: opening a FIFO would wait for a writer for ever.
        else if (S_ISREG (info.st_mode) && oneOf (extensionOf (name), audioExtensions) && ! looksLikeAStem (name))
        {
            found.push_back ({ path, relative });
        }
    }
}
} // namespace

// Works on the text alone and leaves symlinks unresolved: in /home, "a/../b/" becomes "/home/b".
// An empty path gives the current folder, and "/" keeps its slash.
std::string absolute (const std::string& path)
{
    std::string full = path;
    if (full.empty() || full[0] != '/')
    {
        char* here = ::getcwd (nullptr, 0);
        full = join (here != nullptr ? here : ".", path);
        std::free (here);
    }
    auto normal = std::filesystem::path (full).lexically_normal().native();
    while (normal.size() > 1 && normal.back() == '/')
        normal.pop_back();
    return normal;
}

// Keeps the order of the arguments. A file named twice, or named and also found in a folder,
// appears once, with the output folder of its first mention.
std::vector<Input> collect (const std::vector<std::string>& arguments, const std::string& outputDir)
{
    std::vector<Input> inputs;
    std::set<std::string> seen;
    auto add = [&] (const std::string& path, const std::string& folder, int failure = 0, std::string message = {})
    {
        if (seen.insert (identity (path)).second)
            inputs.push_back ({ path, folder, failure, std::move (message) });
    };

    const bool intoOutputDir = ! outputDir.empty();
    for (const auto& argument : arguments)
    {
        const auto path = absolute (argument);
        const auto beside = intoOutputDir ? outputDir : folderOf (path);
        struct stat info {};
        if (::stat (path.c_str(), &info) != 0)
        {
            add (path, beside, 2,
                 errno == ENOENT ? "input file not found: " + path : "cannot read " + path + ": " + std::strerror (errno));
            continue;
        }
        if (S_ISREG (info.st_mode))
        {
            add (path, beside);
            continue;
        }
        if (! S_ISDIR (info.st_mode))
        {
            add (path, beside, 2, "not a regular file (a FIFO, device or socket): " + path);
            continue;
        }

        // Starts with the folder itself, so that a link back to it from below is not searched
        // again.
        std::set<std::pair<dev_t, ino_t>> visited { { info.st_dev, info.st_ino } };
        std::vector<Found> found;
        scan (path, {}, visited, found);
        // Directory order is arbitrary; sorting makes the result repeatable, including which of
        // two links to one file is kept.
        std::sort (found.begin(), found.end(), [] (const Found& a, const Found& b) { return a.path < b.path; });
        // With output folder /out, /music/live/a.wav found under /music goes to /out/live; without
        // one its stems go beside it in /music/live.
        for (const auto& file : found)
            add (file.path, intoOutputDir ? join (outputDir, file.relativeFolder) : folderOf (file.path));
        if (found.empty())
            // Reported like an unreadable file, so that the others still render.
            add (path, path, 2, "no audio files in the folder " + path);
    }
    return inputs;
}

// In automatic mode the extension decides, not the content: the PCM types give WAV, and other
// names, including those without an extension, give FLAC.
bool writesFlac (const std::string& input, Format format)
{
    if (format != Format::automatic)
        return format == Format::flac;
    return ! oneOf (extensionOf (input), pcmExtensions);
}

// In automatic mode "mix.v2.mp3" with the stem "vocals" becomes "mix.v2.vocals.flac": just the
// last extension is dropped.
std::string stemPath (const std::string& input, const std::string& folder, const std::string& stem, Format format)
{
    return join (folder, withoutExtension (nameOf (input)) + "." + stem + (writesFlac (input, format) ? ".flac" : ".wav"));
}

// Returns one line per conflict, empty when there is none. A name that is too long is the fault of
// one input, so it is marked there and the others can go on.
std::vector<std::string> checkOutputs (std::vector<Input>& inputs, const std::vector<std::string>& stems, Format format)
{
    std::vector<std::string> conflicts;
    // Filled from the whole list before any target is checked, so that a stem is also compared
    // with inputs that come later or have already failed. The pointers stay valid because the
    // vector is not resized here.
    std::map<std::string, const Input*> inputKeys;
    std::set<std::pair<dev_t, ino_t>> inputIds;
    for (const auto& input : inputs)
    {
        inputKeys[identity (input.path)] = &input;
        struct stat info {};
        if (::stat (input.path.c_str(), &info) == 0)
            inputIds.insert ({ info.st_dev, info.st_ino });
    }

    std::map<std::string, const Input*> targets;
    for (auto& input : inputs)
    {
        if (input.failure != 0)
            continue;
        // The lengths of an input's stems are checked first, so that a rejected input leaves no
        // entries in targets to clash with others. Both limits count bytes, and PATH_MAX includes
        // the closing zero, hence >= there.
        for (const auto& stem : stems)
        {
            const auto target = stemPath (input.path, input.outputFolder, stem, format);
            if (nameOf (target).size() > NAME_MAX || target.size() >= PATH_MAX)
            {
                input.failure = 4;
                input.message = "cannot write " + target + ": " + std::strerror (ENAMETOOLONG);
                break;
            }
        }
        if (input.failure != 0)
            continue;

        for (const auto& stem : stems)
        {
            const auto target = stemPath (input.path, input.outputFolder, stem, format);
            const auto key = identity (target);
            struct stat info {};
            // The key catches other spellings and symlinks; device and inode also catch a hard
            // link, which has a real path of its own. A target that does not exist yet can match
            // by key alone.
            const bool isAnInput = inputKeys.count (key) > 0
                                   || (::stat (target.c_str(), &info) == 0 && inputIds.count ({ info.st_dev, info.st_ino }) > 0);
            if (isAnInput)
                conflicts.push_back ("the " + stem + " stem of " + input.path + " would overwrite the input " + target);
            else if (const auto other = targets.find (key); other != targets.end())
                conflicts.push_back (other->second->path + " and " + input.path + " would both write " + target
                                     + " (use -o with separate folders, or rename one)");
            else
                targets[key] = &input;
        }
    }
    return conflicts;
}
} // namespace InputFiles
