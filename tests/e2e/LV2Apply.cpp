// partiva_lv2_apply: runs an LV2 plug-in over a stereo file the way a host exporting a
// session does, for the package test. Debian's lv2apply cannot load a JUCE plug-in: it
// offers no host features (JUCE needs urid:map, options and a bounded block length) and
// runs one frame at a time; this host offers them and runs whole blocks.
//
//   partiva_lv2_apply -i IN.f32 -o OUT.f32 [-b BLOCK] [-r RATE] [-c SYMBOL VALUE]... [--twice] URI
//
// Files are raw interleaved stereo 32-bit floats. After the input, silence is fed until
// the reported latency has come out too, in whole blocks; every output frame is written.
// --twice deactivates, activates and renders the file again into the same output,
// which a plug-in that resets on activation renders as it did the first time.
// The plug-in is looked up through LV2_PATH.

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/options/options.h>
#include <lv2/urid/urid.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace
{
// Hosts one LV2 plug-in through lilv and writes what it makes of a raw stereo file. main parses
// the arguments, reads the whole input into memory, instantiates the plug-in with the host
// features, connects each port and then runs equal blocks until input and latency are out.
// UridTable turns URIs into the numbers that type the options and atoms, and the plug-in uses the
// same table through the map and unmap features. The table, options and port buffers are locals of
// main that the plug-in gets pointers to, so they must outlive the instance.
struct UridTable
{
    std::unordered_map<std::string, LV2_URID> ids;
    std::vector<std::string> names;

    static LV2_URID map (LV2_URID_Map_Handle handle, const char* uri)
    {
        auto& table = *static_cast<UridTable*> (handle);
        // IDs count from 1, because 0 stands for no URID in LV2: the first two calls in main give
        // atomInt 1 and atomFloat 2. A URI seen before keeps its ID and adds no name, so names[id
        // - 1] stays the URI of id.
        const auto [it, added] = table.ids.try_emplace (uri, static_cast<LV2_URID> (table.names.size() + 1));
        if (added)
            table.names.emplace_back (uri);
        return it->second;
    }

    static const char* unmap (LV2_URID_Unmap_Handle handle, LV2_URID urid)
    {
        auto& table = *static_cast<UridTable*> (handle);
        // 0 and numbers not handed out yet give null instead of an index outside names.
        return urid >= 1 && urid <= table.names.size() ? table.names[urid - 1].c_str() : nullptr;
    }
};

int fail (const std::string& message)
{
    std::cerr << "partiva_lv2_apply: " << message << "\n";
    return 1;
}

// An atom sequence port's buffer, 8-byte aligned as atoms must be.
struct AtomBuffer
{
    // 8192 words of 8 bytes give each port 65536 bytes.
    std::vector<uint64_t> storage = std::vector<uint64_t> (8192);
    LV2_Atom* atom() { return reinterpret_cast<LV2_Atom*> (storage.data()); }
    uint32_t capacity() const { return static_cast<uint32_t> (storage.size() * sizeof (uint64_t)); }
};
} // namespace

int main (int argc, char** argv)
{
    std::string inPath, outPath, uri;
    int block = 512;
    double rate = 44100.0;
    bool twice = false;
    std::map<std::string, float> controls;
    // An option that lacks its value matches no option branch and, as it begins with a dash, ends
    // as an unknown argument. The first word without a dash is the URI; a second one is refused
    // too.
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "-i" && i + 1 < argc)
            inPath = argv[++i];
        else if (arg == "-o" && i + 1 < argc)
            outPath = argv[++i];
        else if (arg == "-b" && i + 1 < argc)
            block = std::atoi (argv[++i]);
        else if (arg == "-r" && i + 1 < argc)
            rate = std::atof (argv[++i]);
        else if (arg == "-c" && i + 2 < argc)
        {
            controls[argv[i + 1]] = static_cast<float> (std::atof (argv[i + 2]));
            i += 2;
        }
        else if (arg == "--twice")
            twice = true;
        else if (uri.empty() && arg[0] != '-')
            uri = arg;
        else
            return fail ("unknown argument " + arg);
    }
    // atoi gives 0 for a block size that is not a number, so the test for block < 1 catches that
    // as well.
    if (inPath.empty() || outPath.empty() || uri.empty() || block < 1)
        return fail ("usage: partiva_lv2_apply -i IN.f32 -o OUT.f32 [-b BLOCK] [-r RATE] [-c SYMBOL VALUE]... [--twice] URI");

    std::vector<float> input;
    {
        std::ifstream in (inPath, std::ios::binary | std::ios::ate);
        if (! in)
            return fail ("cannot read " + inPath);
        // The stream was opened at its end, so tellg is the file's size. Bytes short of a whole
        // float are dropped here, and a last sample without its partner is dropped by the frame
        // count below.
        input.resize (static_cast<size_t> (in.tellg()) / sizeof (float));
        in.seekg (0);
        in.read (reinterpret_cast<char*> (input.data()), static_cast<std::streamsize> (input.size() * sizeof (float)));
    }
    const size_t frames = input.size() / 2;

    LilvWorld* world = lilv_world_new();
    lilv_world_load_all (world);
    LilvNode* uriNode = lilv_new_uri (world, uri.c_str());
    const LilvPlugin* plugin = lilv_plugins_get_by_uri (lilv_world_get_all_plugins (world), uriNode);
    if (plugin == nullptr)
        return fail ("no plug-in " + uri + " on LV2_PATH");

    UridTable urids;
    LV2_URID_Map map { &urids, &UridTable::map };
    LV2_URID_Unmap unmap { &urids, &UridTable::unmap };
    const auto atomInt = UridTable::map (&urids, LV2_ATOM__Int);
    const auto atomFloat = UridTable::map (&urids, LV2_ATOM__Float);
    // Options carry pointers to their values, so these need variables of exactly the announced
    // type: int32_t for atomInt, float for atomFloat.
    const int32_t blockLength = block;
    const float sampleRate = static_cast<float> (rate);
    // Minimum, maximum and nominal length are equal because each run below gets exactly block
    // frames, the last one included. The entry with key 0 ends the list.
    const LV2_Options_Option options[] = {
        { LV2_OPTIONS_INSTANCE, 0, UridTable::map (&urids, LV2_BUF_SIZE__minBlockLength), sizeof (int32_t), atomInt, &blockLength },
        { LV2_OPTIONS_INSTANCE, 0, UridTable::map (&urids, LV2_BUF_SIZE__maxBlockLength), sizeof (int32_t), atomInt, &blockLength },
        { LV2_OPTIONS_INSTANCE, 0, UridTable::map (&urids, LV2_BUF_SIZE__nominalBlockLength), sizeof (int32_t), atomInt, &blockLength },
        { LV2_OPTIONS_INSTANCE, 0, UridTable::map (&urids, "http://lv2plug.in/ns/ext/parameters#sampleRate"), sizeof (float), atomFloat, &sampleRate },
        { LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr },
    };
    const LV2_Feature mapFeature { LV2_URID__map, &map };
    const LV2_Feature unmapFeature { LV2_URID__unmap, &unmap };
    const LV2_Feature optionsFeature { LV2_OPTIONS__options, const_cast<LV2_Options_Option*> (options) };
    const LV2_Feature boundedFeature { LV2_BUF_SIZE__boundedBlockLength, nullptr };
    const LV2_Feature* features[] = { &mapFeature, &unmapFeature, &optionsFeature, &boundedFeature, nullptr };

    LilvInstance* instance = lilv_plugin_instantiate (plugin, rate, features);
    if (instance == nullptr)
        return fail ("the plug-in could not be instantiated");

    LilvNode* audioClass = lilv_new_uri (world, LV2_CORE__AudioPort);
    LilvNode* controlClass = lilv_new_uri (world, LV2_CORE__ControlPort);
    LilvNode* atomClass = lilv_new_uri (world, LV2_ATOM__AtomPort);
    LilvNode* inputClass = lilv_new_uri (world, LV2_CORE__InputPort);

    const uint32_t ports = lilv_plugin_get_num_ports (plugin);
    // Ports are given raw pointers into these containers, so controlValues and atoms have their
    // final size before the first port is connected and are not resized afterwards.
    std::vector<float> controlValues (ports, 0.0f);
    std::vector<std::vector<float>> audioIn, audioOut;
    audioIn.reserve (ports);
    audioOut.reserve (ports);
    std::vector<AtomBuffer> atoms (ports);
    std::vector<uint32_t> atomInputs, atomOutputs;
    // Stays -1 when no control port has the symbol "latency"; then no extra silence is fed and no
    // latency is printed.
    int latencyPort = -1;
    const auto sequenceType = UridTable::map (&urids, LV2_ATOM__Sequence);
    const auto chunkType = UridTable::map (&urids, LV2_ATOM__Chunk);

    for (uint32_t p = 0; p < ports; ++p)
    {
        const LilvPort* port = lilv_plugin_get_port_by_index (plugin, p);
        const std::string symbol = lilv_node_as_string (lilv_port_get_symbol (plugin, port));
        const bool isInput = lilv_port_is_a (plugin, port, inputClass);
        if (lilv_port_is_a (plugin, port, audioClass))
        {
            auto& buffers = isInput ? audioIn : audioOut;
            buffers.emplace_back (static_cast<size_t> (block));
            lilv_instance_connect_port (instance, p, buffers.back().data());
        }
        else if (lilv_port_is_a (plugin, port, controlClass))
        {
            // lilv leaves this null when the port states no default, and the value is then 0. The
            // node belongs to the caller, hence the free.
            LilvNode* defaultValue = nullptr;
            lilv_port_get_range (plugin, port, &defaultValue, nullptr, nullptr);
            controlValues[p] = defaultValue != nullptr ? lilv_node_as_float (defaultValue) : 0.0f;
            lilv_node_free (defaultValue);
            // A value that finds its port is erased from controls, so whatever is left after the
            // loop names no control port and ends the program with an error.
            if (const auto given = controls.find (symbol); given != controls.end())
            {
                controlValues[p] = given->second;
                controls.erase (given);
            }
            if (symbol == "latency")
                latencyPort = static_cast<int> (p);
            lilv_instance_connect_port (instance, p, &controlValues[p]);
        }
        else if (lilv_port_is_a (plugin, port, atomClass))
        {
            (isInput ? atomInputs : atomOutputs).push_back (p);
            lilv_instance_connect_port (instance, p, atoms[p].atom());
        }
        else
            lilv_instance_connect_port (instance, p, nullptr);
    }
    if (! controls.empty())
        return fail ("no control port " + controls.begin()->first);
    if (audioIn.size() != 2 || audioOut.size() != 2)
        return fail ("the plug-in is not stereo in and out");

    std::ofstream out (outPath, std::ios::binary);
    std::vector<float> interleaved (2 * static_cast<size_t> (block));

    // Both passes write to the one open stream, so the second render follows the first in the
    // file.
    for (int pass = 0; pass < (twice ? 2 : 1); ++pass)
    {
        lilv_instance_activate (instance);
        size_t position = 0, total = frames;
        // total starts as the input length and grows once the first run has set the latency port.
        // With 1000 frames, blocks of 512 and a latency of 300 it becomes 1300: blocks start at 0,
        // 512 and 1024, and 1536 frames are written. An empty input runs no block at all.
        for (bool latencyKnown = false; position < total; position += static_cast<size_t> (block))
        {
            for (size_t i = 0; i < static_cast<size_t> (block); ++i)
                for (size_t ch = 0; ch < 2; ++ch)
                    audioIn[ch][i] = position + i < frames ? input[2 * (position + i) + ch] : 0.0f;
            // Set before each run to a sequence that holds only its body header, which tells the
            // plug-in that there are no events.
            for (auto p : atomInputs)
                *reinterpret_cast<LV2_Atom_Sequence*> (atoms[p].atom()) = { { sizeof (LV2_Atom_Sequence_Body), sequenceType }, { 0, 0 } };
            // Before a run, an output port's atom states the room behind its header, here 65536 -
            // 8 = 65528 bytes. The plug-in overwrites it with its result, so the size has to be
            // restored for each block.
            for (auto p : atomOutputs)
                *atoms[p].atom() = { atoms[p].capacity() - static_cast<uint32_t> (sizeof (LV2_Atom)), chunkType };

            lilv_instance_run (instance, static_cast<uint32_t> (block));

            // The latency is known once the plug-in has run; the output runs that much longer.
            if (! latencyKnown && latencyPort >= 0)
            {
                total = frames + static_cast<size_t> (controlValues[static_cast<size_t> (latencyPort)]);
                latencyKnown = true;
            }
            for (size_t i = 0; i < static_cast<size_t> (block); ++i)
                for (size_t ch = 0; ch < 2; ++ch)
                    interleaved[2 * i + ch] = audioOut[ch][i];
            out.write (reinterpret_cast<const char*> (interleaved.data()), static_cast<std::streamsize> (interleaved.size() * sizeof (float)));
        }
        lilv_instance_deactivate (instance);
        if (pass == 0 && latencyPort >= 0)
            std::cout << "latency " << controlValues[static_cast<size_t> (latencyPort)] << "\n";
    }

    // The instance and the nodes go before the world they were made from.
    lilv_instance_free (instance);
    for (auto* node : { uriNode, audioClass, controlClass, atomClass, inputClass })
        lilv_node_free (node);
    lilv_world_free (world);
    return out.good() ? 0 : fail ("cannot write " + outPath);
}
