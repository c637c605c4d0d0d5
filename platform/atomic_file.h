#pragma once
// Replacing a small file whole: the bytes go to a temporary file beside it, are flushed to the disk
// and renamed over the old file, so that a reader sees the old content or the new, never a part.
#include <cstdint>
#include <filesystem>
#include <vector>

namespace r7k::platform {

// False when the file could not be written; the old file is then left as it was.
bool ReplaceFileAtomically(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);

}  // namespace r7k::platform
