/*
 * Checks findElfObjectProblem(), which answers with an empty string for a usable shared object and
 * with a description of the problem otherwise. The fixture loads the real runtime library into
 * memory. Each test writes that image, or a damaged copy of it, to a scratch folder and passes the
 * path to the check.
 */
#include "ElfObjectCheck.h"

#include <gtest/gtest.h>

#include <elf.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace
{
namespace fs = std::filesystem;

// A file that cannot be opened gives an empty vector, which the size check in SetUp() turns into a
// failure.
std::vector<char> readAll (const std::string& path)
{
    std::ifstream in (path, std::ios::binary);
    return { std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>() };
}

// Offset one past the end of the last loadable segment's bytes in the file.
size_t endOfLastLoadableSegment (const std::vector<char>& image)
{
    // The headers are copied out of the byte buffer rather than read through a cast pointer, so
    // their alignment in the buffer does not matter.
    Elf64_Ehdr header;
    std::memcpy (&header, image.data(), sizeof (header));
    size_t end = 0;
    for (int i = 0; i < header.e_phnum; ++i)
    {
        Elf64_Phdr segment;
        std::memcpy (&segment, image.data() + header.e_phoff + size_t (i) * sizeof (Elf64_Phdr), sizeof (segment));
        if (segment.p_type == PT_LOAD)
            end = std::max (end, size_t (segment.p_offset + segment.p_filesz));
    }
    return end;
}

class ElfObjectCheck : public ::testing::Test
{
protected:
    void SetUp() override
    {
        folder = fs::path (PARTIVA_TEST_BINARY_DIR) / "elf_check";
        fs::create_directories (folder);
        runtime = readAll (std::string (PARTIVA_TEST_BINARY_DIR) + "/libonnxruntime_tessaron.so");
        // Stops the test before its body if the library is missing or tiny, since the cuts below
        // count on offsets that lie inside the image.
        ASSERT_GT (runtime.size(), 1u << 20);
    }

    std::string write (const std::string& name, const std::vector<char>& bytes)
    {
        const auto path = (folder / name).string();
        // The temporary stream closes at the end of this statement, so the file is complete before
        // its path is returned.
        std::ofstream (path, std::ios::binary).write (bytes.data(), static_cast<std::streamsize> (bytes.size()));
        return path;
    }

    fs::path folder;
    std::vector<char> runtime;
};
} // namespace

TEST_F (ElfObjectCheck, AcceptsTheShippedRuntime)
{
    EXPECT_EQ (findElfObjectProblem (write ("whole.so", runtime)), "");
}

TEST_F (ElfObjectCheck, RefusesDamagedOrForeignFiles)
{
    std::mt19937 random (11);
    std::vector<char> noise (4096);
    for (auto& byte : noise)
        byte = static_cast<char> (random());

    const auto cutTo = [this] (size_t length) { return std::vector<char> (runtime.begin(), runtime.begin() + long (length)); };
    // Overwrites two bytes, the width of both e_machine and e_type; a field of another size would
    // need another value type.
    const auto withField = [this] (size_t offset, uint16_t value) {
        auto copy = runtime;
        std::memcpy (copy.data() + offset, &value, sizeof (value));
        return copy;
    };

    struct Case
    {
        const char* name;
        std::vector<char> bytes;
        // Part of the message is enough, so the rest of its wording may change.
        const char* expected;
    };
    // The two late cuts tell two checks apart. Ending 100 bytes before the end of the last
    // loadable segment loses bytes that have to be mapped, while dropping the last 10 bytes of the
    // file must be reported as a section header problem.
    const std::vector<Case> cases {
        { "empty", {}, "shorter than an ELF header" },
        { "noise", noise, "not an ELF file" },
        { "first kilobyte", cutTo (1024), "truncated" },
        { "cut inside the last segment", cutTo (endOfLastLoadableSegment (runtime) - 100), "truncated" },
        { "cut before the section headers", cutTo (runtime.size() - 10), "section headers" },
        { "another machine", withField (offsetof (Elf64_Ehdr, e_machine), EM_386), "another machine" },
        { "an executable", withField (offsetof (Elf64_Ehdr, e_type), ET_EXEC), "not a shared object" },
    };
    for (const auto& c : cases)
    {
        const auto problem = findElfObjectProblem (write (c.name, c.bytes));
        EXPECT_NE (problem.find (c.expected), std::string::npos) << c.name << ": " << problem;
    }
    // No case writes this name, so the path leads to no file.
    EXPECT_EQ (findElfObjectProblem ((folder / "missing.so").string()), "cannot be opened");
}
