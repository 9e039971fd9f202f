// A loadable module built like the plug-in binary: the inference library linked in,
// so its folder lookup must name this module's folder, not the test executable's.
#include "RuntimeLibrary.h"

#include <cstring>
#include <string>

extern "C" __attribute__ ((visibility ("default"))) void partivaProbePluginFolder (char* out, size_t size)
{
    const std::string folder = pluginFolder();
    std::strncpy (out, folder.c_str(), size - 1);
    out[size - 1] = '\0';
}
