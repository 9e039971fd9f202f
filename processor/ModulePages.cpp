#include "ModulePages.h"

#if defined(__linux__)
 #include <dlfcn.h>
 #include <link.h>
 #include <sys/mman.h>
 #include <unistd.h>

 #include <cerrno>
 #include <cstdint>

namespace
{
struct Search
{
    uintptr_t address = 0;
    size_t bytes = 0;
};

bool contains (const dl_phdr_info& module, uintptr_t address)
{
    for (int i = 0; i < module.dlpi_phnum; ++i)
    {
        const auto& segment = module.dlpi_phdr[i];
        const uintptr_t start = module.dlpi_addr + segment.p_vaddr;
        if (segment.p_type == PT_LOAD && address >= start && address - start < segment.p_memsz)
            return true;
    }
    return false;
}

void touchEachPage (uintptr_t start, uintptr_t end, uintptr_t pageSize)
{
    for (uintptr_t page = start; page < end; page += pageSize)
        (void) *reinterpret_cast<const volatile unsigned char*> (page);
}

// Read-only pages are mapped for reading (which is all that running code needs). The
// static data is mapped for writing page by page: the relocation-protected part of it
// refuses that and stays mapped for reading only.
void prefaultSegment (uintptr_t start, uintptr_t end, bool writable, uintptr_t pageSize)
{
    // EINVAL: a kernel before 5.14, which does not know the advice. Any other failure
    // (a page not mapped at all) must not be touched.
    if (madvise (reinterpret_cast<void*> (start), end - start, MADV_POPULATE_READ) != 0 && errno == EINVAL)
        touchEachPage (start, end, pageSize);

    if (writable)
        for (uintptr_t page = start; page < end; page += pageSize)
            (void) madvise (reinterpret_cast<void*> (page), pageSize, MADV_POPULATE_WRITE);
}

int prefaultIfOwnModule (dl_phdr_info* module, size_t, void* data)
{
    auto& search = *static_cast<Search*> (data);
    if (! contains (*module, search.address))
        return 0;

    const auto pageSize = static_cast<uintptr_t> (sysconf (_SC_PAGESIZE));
    for (int i = 0; i < module->dlpi_phnum; ++i)
    {
        const auto& segment = module->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD || segment.p_memsz == 0)
            continue;
        const uintptr_t start = (module->dlpi_addr + segment.p_vaddr) & ~(pageSize - 1);
        const uintptr_t end = (module->dlpi_addr + segment.p_vaddr + segment.p_memsz + pageSize - 1) & ~(pageSize - 1);
        prefaultSegment (start, end, (segment.p_flags & PF_W) != 0, pageSize);
        search.bytes += end - start;
    }
    return 1;
}
} // namespace

size_t ModulePages::prefault() noexcept
{
    Search search;
    search.address = reinterpret_cast<uintptr_t> (&ModulePages::prefault);
    dl_iterate_phdr (prefaultIfOwnModule, &search);
    return search.bytes;
}

#else

size_t ModulePages::prefault() noexcept
{
    return 0;
}

#endif
