#pragma once

// Set on a thread while what it does is to be counted (its allocations, its lock and
// wait calls). Initialised constant: no allocation on first use from inside malloc.
inline thread_local bool countThisThread = false;
