/*
 * Inspects a shared library's headers with plain file reads, without loading it. The checks run
 * from the ELF header to the program and section header tables and then the segments, and the
 * first one that fails supplies the returned text. The order matters: each offset or count is
 * tested against the file size or the expected layout before a later step relies on it.
 */
#include "ElfObjectCheck.h"

#include <elf.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace
{
#if defined(__x86_64__)
constexpr uint16_t expectedMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr uint16_t expectedMachine = EM_AARCH64;
#else
 #error "Unsupported machine for the ELF check"
#endif

// Lets unique_ptr close the file on every early return; it doesn't call the deleter for a null
// pointer.
struct FileCloser
{
    void operator() (std::FILE* file) const { std::fclose (file); }
};

// Both bounds in bytes; written so that no sum can overflow.
bool fitsInFile (uint64_t offset, uint64_t length, uint64_t fileSize)
{
    // Offset 100 with length 2^64 - 1 would sum to 99 and pass; here the length is compared with
    // fileSize - 100 and refused.
    return offset <= fileSize && length <= fileSize - offset;
}

bool readAt (std::FILE* file, uint64_t offset, void* destination, size_t length)
{
    // The cast keeps its value because callers pass 0 or an offset already found to lie within a
    // size that ftell returned as a long.
    return std::fseek (file, static_cast<long> (offset), SEEK_SET) == 0
           && std::fread (destination, 1, length, file) == length;
}
} // namespace

std::string findElfObjectProblem (const std::string& path)
{
    std::unique_ptr<std::FILE, FileCloser> file (std::fopen (path.c_str(), "rb"));
    if (file == nullptr)
        return "cannot be opened";

    if (std::fseek (file.get(), 0, SEEK_END) != 0)
        return "cannot be read";
    const long end = std::ftell (file.get());
    if (end < 0)
        return "cannot be read";
    const auto fileSize = static_cast<uint64_t> (end);

    Elf64_Ehdr header {};
    if (fileSize < sizeof (header) || ! readAt (file.get(), 0, &header, sizeof (header)))
        return "is shorter than an ELF header (" + std::to_string (fileSize) + " bytes)";
    if (std::memcmp (header.e_ident, ELFMAG, SELFMAG) != 0)
        return "is not an ELF file";
    // Class and byte order come first, since the wider fields below only make sense in the Elf64
    // little-endian layout.
    if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB
        || header.e_ident[EI_VERSION] != EV_CURRENT)
        return "is not a 64-bit little-endian ELF file";
    if (header.e_machine != expectedMachine)
        return "is built for another machine (ELF machine " + std::to_string (header.e_machine) + ")";
    if (header.e_type != ET_DYN)
        return "is not a shared object";
    // The entry size must match exactly because the table is read straight into an array of
    // Elf64_Phdr.
    if (header.e_phnum == 0 || header.e_phentsize != sizeof (Elf64_Phdr))
        return "has no usable program headers";
    if (! fitsInFile (header.e_phoff, uint64_t { header.e_phnum } * sizeof (Elf64_Phdr), fileSize))
        return "is truncated: its program headers lie past the end of the file";
    // Offset 0 means there is no section table, which is accepted.
    if (header.e_shoff != 0
        && (header.e_shentsize != sizeof (Elf64_Shdr)
            || ! fitsInFile (header.e_shoff, uint64_t { header.e_shnum } * sizeof (Elf64_Shdr), fileSize)))
        return "is truncated: its section headers lie past the end of the file";

    std::vector<Elf64_Phdr> segments (header.e_phnum);
    if (! readAt (file.get(), header.e_phoff, segments.data(), segments.size() * sizeof (Elf64_Phdr)))
        return "cannot be read";

    int loadable = 0;
    for (const auto& segment : segments)
    {
        if (segment.p_type != PT_LOAD && segment.p_type != PT_DYNAMIC)
            continue;
        // Only p_filesz has to be in the file, as memory beyond it is zero-filled. Offset 4096
        // with 8192 bytes ends at 12288, so a 10000-byte file is refused.
        if (! fitsInFile (segment.p_offset, segment.p_filesz, fileSize))
            return "is truncated: a " + std::string (segment.p_type == PT_LOAD ? "loadable" : "dynamic")
                   + " segment ends at byte " + std::to_string (segment.p_offset + segment.p_filesz)
                   + " of a " + std::to_string (fileSize) + "-byte file";
        if (segment.p_type == PT_LOAD)
        {
            if (segment.p_filesz > segment.p_memsz)
                return "has a loadable segment larger on disk than in memory";
            ++loadable;
        }
    }
    if (loadable == 0)
        return "has no loadable segment";
    return {};
}
