/*
 * Computes SHA-256 digests, as 64 lowercase hex characters, of a buffer or of a regular file's
 * contents. Update gathers bytes into the 64-byte block of a Sha256State and hands each full block
 * to Compress, which folds it into the eight hash words. Finish pads the message and appends its
 * bit length, which pushes the last blocks through Compress, then prints the hash. A state is used
 * once: Finish leaves it padded.
 */
#include "run/sha256.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "run/descriptor.h"

namespace {

// Bytes per compressed block; Update folds one in whenever this many have gathered.
constexpr size_t BLOCK_BYTES = 64;
constexpr size_t READ_CHUNK = 64 * 1024;

constexpr std::array<uint32_t, 64> ROUND_CONSTANTS = {{
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
}};

constexpr std::array<uint32_t, 8> INITIAL_STATE = {
    {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19}};

// Every call here passes a count from 2 to 25, so neither shift reaches 32.
uint32_t RotateRight(uint32_t value, unsigned bits) { return (value >> bits) | (value << (32 - bits)); }

// The digest being computed: whole blocks are folded in as they fill.
struct Sha256State {
    std::array<uint32_t, 8> hash = INITIAL_STATE;
    std::array<uint8_t, BLOCK_BYTES> block{};
    size_t filled = 0;
    uint64_t total = 0;  // bytes taken in
};

void Compress(Sha256State& state) {
    std::array<uint32_t, 64> w{};
    // Block bytes are read big-endian: bytes 01 02 03 04 make the word 0x01020304.
    for (size_t i = 0; i < 16; i++)
        w[i] = uint32_t{state.block[4 * i]} << 24 | uint32_t{state.block[4 * i + 1]} << 16 |
               uint32_t{state.block[4 * i + 2]} << 8 | uint32_t{state.block[4 * i + 3]};
    for (size_t i = 16; i < 64; i++) {
        const uint32_t s0 = RotateRight(w[i - 15], 7) ^ RotateRight(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const uint32_t s1 = RotateRight(w[i - 2], 17) ^ RotateRight(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    // Rounds work on a copy; the result is added back into the hash word by word, modulo 2^32.
    std::array<uint32_t, 8> v = state.hash;
    for (size_t i = 0; i < 64; i++) {
        const uint32_t s1 = RotateRight(v[4], 6) ^ RotateRight(v[4], 11) ^ RotateRight(v[4], 25);
        const uint32_t choose = (v[4] & v[5]) ^ (~v[4] & v[6]);
        const uint32_t t1 = v[7] + s1 + choose + ROUND_CONSTANTS[i] + w[i];
        const uint32_t s0 = RotateRight(v[0], 2) ^ RotateRight(v[0], 13) ^ RotateRight(v[0], 22);
        const uint32_t majority = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
        const uint32_t t2 = s0 + majority;
        v = {{t1 + t2, v[0], v[1], v[2], v[3] + t1, v[4], v[5], v[6]}};
    }
    for (size_t i = 0; i < 8; i++) state.hash[i] += v[i];
}

void Update(Sha256State& state, const uint8_t* data, size_t length) {
    state.total += length;
    while (length > 0) {
        const size_t take = std::min(length, BLOCK_BYTES - state.filled);
        std::memcpy(state.block.data() + state.filled, data, take);
        state.filled += take;
        data += take;
        length -= take;
        if (state.filled == BLOCK_BYTES) {
            Compress(state);
            state.filled = 0;
        }
    }
}

std::string Finish(Sha256State& state) {
    // The length is taken before padding, since the padding's own Update calls raise total.
    const uint64_t bits = state.total * 8;
    const uint8_t one_bit = 0x80;
    Update(state, &one_bit, 1);
    const uint8_t zero = 0;
    while (state.filled != BLOCK_BYTES - 8) Update(state, &zero, 1);
    uint8_t length[8];
    // The bit count goes most significant byte first; its Update completes the block and runs the
    // last Compress.
    for (size_t i = 0; i < 8; i++) length[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    Update(state, length, sizeof length);

    static const char DIGITS[] = "0123456789abcdef";
    std::string text;
    for (uint32_t word : state.hash) {
        for (int shift = 28; shift >= 0; shift -= 4) text += DIGITS[(word >> shift) & 0xF];
    }
    return text;
}

}  // namespace

std::string Sha256Hex(const uint8_t* data, size_t length) {
    Sha256State state;
    Update(state, data, length);
    return Finish(state);
}

std::string Sha256OfFile(const char* path) {
    // Not following a last link is not asked for here: the image paths come
    // from the installation directories, and a link there is what the
    // flasher reads too.
    FileDescriptor fd;
    struct stat st;
    int error = 0;
    // A path that is missing, unreadable or not a regular file gives an empty string, never a
    // digest.
    if (!OpenRegularFile(path, LastLink::Follow, &fd, &st, &error)) return std::string();
    Sha256State state;
    std::string chunk(READ_CHUNK, '\0');
    for (;;) {
        const ssize_t got = read(fd.Get(), &chunk[0], chunk.size());
        // A read cut short by a signal is retried rather than failing the digest.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::string();
        // End of file; an empty file still gets the digest of no bytes, which is not empty.
        if (got == 0) break;
        Update(state, reinterpret_cast<const uint8_t*>(chunk.data()), static_cast<size_t>(got));
    }
    return Finish(state);
}
