// Fingerprints and link forms of shared files, used by the client's share
// processing and by the administration tool:
// - the Jfile quick hash, a cheap identity and damage check of a file from a
//   few samples of its bytes (no secret: anyone can forge it);
// - the Zt and Jfile links rebuilt in the form shown and copied to users
//   (the name in Base64, so that any name survives a copy and paste).
// Each function reports only through its result and writes nothing else.
#pragma once

#include <cstdint>
#include <span>
#include <string>

// Files up to this size are fingerprinted whole, larger ones by samples.
inline constexpr int64_t kJfileWholeFileBytes = 66560;

// What ComputeJfileQuickHash gives for one file.
struct JfileQuickHash {
  int64_t size = 0;
  int64_t modified = 0;  // seconds since 1970
  uint64_t word1 = 0;    // hash 1 of the Jfile link
  uint64_t word2 = 0;    // hash 2 of the Jfile link
};

// The fingerprint of the file at the UTF-8 `path`: false for a path of 1280
// bytes or more, a file that cannot be opened or examined, or a short read.
bool ComputeJfileQuickHash(const char* path, int64_t* size, int64_t* modified, uint64_t* word1, uint64_t* word2);
bool ComputeJfileQuickHash(const char* path, JfileQuickHash& out);

// The two words of a file of at most kJfileWholeFileBytes bytes, from its
// whole contents.
void JfileQuickHashOfSmallFile(std::span<const uint8_t> bytes, uint64_t* word1, uint64_t* word2);

// Splits a Zt link and writes it again with its name in Base64. `out` is
// cleared first; true when the new text is longer than 10 bytes (the
// library's refusal texts are such texts too). False, `out` empty, for a
// text that is not a Zt link or whose new text is shorter.
bool RebuildZtLink(const char* link, std::string& out);

// Parses a Jfile link (null fails) and writes it again with its name in
// Base64. `out` is cleared first; true when the new link was built.
bool RebuildJfileLink(const char* link, std::string& out);
