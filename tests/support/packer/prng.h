// A small seeded generator (xoshiro256**, seeded through splitmix64) whose
// output is the same on every little-endian machine and compiler, unlike the
// standard distributions. One object per thread.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace qvl::packer {

inline std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

class Prng {
 public:
  explicit Prng(std::uint64_t seed) {
    for (auto& word : state_) word = splitmix64(seed);
  }

  std::uint64_t next() {
    const std::uint64_t result = rotl(state_[1] * 5, 7) * 9;
    const std::uint64_t t = state_[1] << 17;
    state_[2] ^= state_[0];
    state_[3] ^= state_[1];
    state_[1] ^= state_[2];
    state_[0] ^= state_[3];
    state_[2] ^= t;
    state_[3] = rotl(state_[3], 45);
    return result;
  }

  // Uniform enough in [low, high] for test data; high >= low.
  std::uint64_t between(std::uint64_t low, std::uint64_t high) {
    const std::uint64_t span = high - low;
    return span == UINT64_MAX ? next() : low + next() % (span + 1);
  }

  // True with the given probability (0 to 1).
  bool chance(double probability) {
    return static_cast<double>(next() >> 11) * 0x1.0p-53 < probability;
  }

  void fill(char* out, std::size_t size) {
    for (; size >= 8; out += 8, size -= 8) {
      const std::uint64_t word = next();
      std::memcpy(out, &word, 8);
    }
    if (size > 0) {
      const std::uint64_t word = next();
      std::memcpy(out, &word, size);
    }
  }

 private:
  static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::uint64_t state_[4];
};

// A seed derived from a parent seed and a label, so each file's bytes depend
// only on the tree seed and the file's own name, not on generation order.
inline std::uint64_t derive_seed(std::uint64_t seed, const std::string& label) {
  std::uint64_t state = seed;
  for (unsigned char c : label) {
    state ^= c;
    state = splitmix64(state);
  }
  return splitmix64(state);
}

}  // namespace qvl::packer
