/*
 * Checks that the embedded model image turns back into the model file and that the transformation
 * behind it is a repeating XOR with the key. Two tests use the real image through
 * storedModelImage() and unscrambleModel(). The others feed random bytes and keys to
 * unscrambleImage(), so they need no model file and can try awkward lengths.
 */
#include "ModelImage.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

namespace
{
std::vector<uint8_t> readFile (const char* path)
{
    std::ifstream in (path, std::ios::binary);
    return { std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>() };
}

// The seed fixes the bytes, so a failure can be repeated; each byte is the low eight bits of one
// draw.
std::vector<uint8_t> randomBytes (size_t count, uint32_t seed)
{
    std::mt19937 rng (seed);
    std::vector<uint8_t> bytes (count);
    for (auto& b : bytes)
        b = static_cast<uint8_t> (rng());
    return bytes;
}

std::array<uint8_t, modelKeySize> randomKey (uint32_t seed)
{
    const auto bytes = randomBytes (modelKeySize, seed);
    std::array<uint8_t, modelKeySize> key;
    std::copy (bytes.begin(), bytes.end(), key.begin());
    return key;
}

// Where one buffer is the start of the other, or both are equal, this gives the length of the
// shorter one.
size_t firstDifference (const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    return static_cast<size_t> (std::mismatch (a.begin(), a.end(), b.begin(), b.end()).first - a.begin());
}
} // namespace

TEST (ModelImage, EmbeddedImageRestoresToTheModelFile)
{
    const auto modelFile = readFile (PARTIVA_MODEL_FILE);
    ASSERT_FALSE (modelFile.empty()) << "cannot read " << PARTIVA_MODEL_FILE;

    const auto stored = storedModelImage();
    EXPECT_EQ (stored.size(), modelFile.size()) << "the stored length constant must be the model file's size";

    const auto restored = unscrambleModel();
    ASSERT_EQ (restored.size(), modelFile.size());
    // Comparing inside EXPECT_TRUE makes a failure report one offset instead of printing the
    // contents of both buffers.
    EXPECT_TRUE (restored == modelFile) << "first differing byte at " << firstDifference (restored, modelFile);

    const std::vector<uint8_t> storedBytes (stored.begin(), stored.end());
    EXPECT_NE (storedBytes, modelFile) << "the image must not be embedded in plain form";
}

TEST (ModelImage, TwoRestoresAreIdentical)
{
    const auto first = unscrambleModel();
    const auto second = unscrambleModel();
    ASSERT_EQ (first.size(), second.size());
    EXPECT_TRUE (first == second) << "first differing byte at " << firstDifference (first, second);
    // Both buffers are alive at this point, so equal addresses could only mean shared storage.
    EXPECT_NE (first.data(), second.data()) << "each restore gets its own buffer";
}

// Each byte uses key[i mod 32]; lengths around and between multiples of 32 check the
// tail, where the last len mod 32 bytes use key bytes 0 .. len mod 32 - 1.
TEST (ModelImage, EveryByteUsesTheKeyByteOfItsPositionModulo32)
{
    // Length 76 is two whole key lengths plus 12, and the last entry, 172, is five plus 12. Length
    // 0 must give an empty result.
    for (const size_t length : { size_t (0), size_t (1), size_t (12), size_t (31), size_t (32), size_t (33), size_t (76), size_t (32 * 5 + 12) })
    {
        SCOPED_TRACE ("length " + std::to_string (length));
        const auto image = randomBytes (length, static_cast<uint32_t> (length) + 1);
        const auto key = randomKey (99);

        const auto restored = unscrambleImage (image, key);
        ASSERT_EQ (restored.size(), length);

        for (size_t i = 0; i < length; ++i)
            ASSERT_EQ (restored[i], static_cast<uint8_t> (image[i] ^ key[i % modelKeySize])) << "byte " << i;

        // At length 33 the tail is 1, so byte 32 must use key[0] again; at 32 the tail is 0 and
        // the loop below does nothing.
        const size_t tail = length % modelKeySize;
        for (size_t j = 0; j < tail; ++j)
            EXPECT_EQ (restored[length - tail + j] ^ image[length - tail + j], key[j]) << "tail byte " << j;

        // XOR with the same byte twice cancels out, so one function both scrambles and restores.
        EXPECT_EQ (unscrambleImage (restored, key), image) << "scrambling twice with one key must give the input back";
    }
}

TEST (ModelImage, ADifferentKeyGivesDifferentBytes)
{
    const auto image = randomBytes (1000, 5);
    const auto rightKey = randomKey (1);
    auto otherKey = rightKey;
    // One flipped bit in key byte 7 must change positions 7, 39, 71 and so on up to 999, and leave
    // the others alone.
    otherKey[7] ^= 0x40;

    const auto right = unscrambleImage (image, rightKey);
    const auto other = unscrambleImage (image, otherKey);
    for (size_t i = 0; i < image.size(); ++i)
        EXPECT_EQ (right[i] != other[i], i % modelKeySize == 7) << "byte " << i;
}
