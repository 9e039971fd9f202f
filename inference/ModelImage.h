#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// The separation model travels inside the plug-in image, XOR-scrambled with a
// 32-byte key chosen at build time (PARTIVA_MODEL_KEY), so no model file lies on disk.

constexpr size_t modelKeySize = 32;

// The scrambled image exactly as embedded; its length is the stored length constant.
std::span<const uint8_t> storedModelImage() noexcept;

// Restores the embedded model into a fresh buffer holding the model file byte for byte.
std::vector<uint8_t> unscrambleModel();

// The restore step over any image and key: buffer[i] = key[i mod 32] XOR image[i].
// XOR is its own inverse, so the same call also scrambles.
std::vector<uint8_t> unscrambleImage (std::span<const uint8_t> image, std::span<const uint8_t, modelKeySize> key);
