#include "ModelImage.h"

#include <array>
#include <cstring>

// Emitted by the generated ModelImage.S: read-only data, hidden from other modules.
extern "C" const unsigned char partiva_modelImage[];
extern "C" const unsigned char partiva_modelImageLength[sizeof (uint64_t)]; // right after the image, maybe unaligned
extern "C" const unsigned char partiva_modelKey[modelKeySize];

namespace
{
uint64_t storedModelLength() noexcept
{
    uint64_t length = 0;
    std::memcpy (&length, partiva_modelImageLength, sizeof (length));
    return length;
}

// A plain memset may be dropped by the optimiser because the key copy is dead afterwards.
void wipe (std::array<uint8_t, modelKeySize>& key) noexcept
{
    volatile uint8_t* bytes = key.data();
    for (size_t i = 0; i < key.size(); ++i)
        bytes[i] = 0;
}
} // namespace

std::span<const uint8_t> storedModelImage() noexcept
{
    return { reinterpret_cast<const uint8_t*> (partiva_modelImage), static_cast<size_t> (storedModelLength()) };
}

std::vector<uint8_t> unscrambleImage (std::span<const uint8_t> image, std::span<const uint8_t, modelKeySize> key)
{
    std::array<uint8_t, modelKeySize> workingKey;
    std::memcpy (workingKey.data(), key.data(), modelKeySize);

    std::vector<uint8_t> buffer;
    try
    {
        buffer.assign (image.size(), 0);
    }
    catch (...)
    {
        wipe (workingKey);
        throw;
    }

    for (size_t i = 0; i < image.size(); ++i)
        buffer[i] = static_cast<uint8_t> (workingKey[i & (modelKeySize - 1)] ^ image[i]);

    wipe (workingKey);
    return buffer;
}

std::vector<uint8_t> unscrambleModel()
{
    return unscrambleImage (storedModelImage(), std::span<const uint8_t, modelKeySize> (partiva_modelKey, modelKeySize));
}
