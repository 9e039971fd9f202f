#pragma once

#include <cstddef>

// The first run of a rare path on the audio thread (output arriving late, a stem
// switch) would otherwise fault on a code page that no block has needed yet: a page
// fault is a trip into the kernel in the middle of a block. Preparation calls this
// to map every page of the module holding the plug-in's code (its code, constants
// and static data) into the process's page tables in advance.
namespace ModulePages
{
// Bytes of the module's load segments that were mapped (0 where this is not
// supported). Never throws; a page that cannot be mapped is left as it was.
size_t prefault() noexcept;
}
