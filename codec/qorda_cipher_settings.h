// The fixed values of the archive ciphers that every writer and reader of
// their data must share: data enciphered with one set of values deciphers
// only with the same set.  They live here, once, and nowhere else.
//
// The block-shuffle cipher and Crypt32 are obfuscation of archive entries
// and profiles, not protection: nothing here keeps data from a determined
// reader.
#pragma once

#include <cstdint>

// Block-shuffle cipher: the byte appended after a key shorter than one
// block before the key is stretched to 32 bytes.
constexpr uint8_t QDI_BSHF_KEY_SEPARATOR = 0xA7;
// Block-shuffle cipher: the key used when no password (or an empty one) is
// given.  It is the starting value of the library's default-key setting
// (QDIBshfBuffer::SetDefaultKey).
constexpr char QDI_BSHF_DEFAULT_KEY = 'K';

// Crypt32 key schedule: the 8-bit weight that multiplies the complemented
// password bytes folded into the tail of the key block, and the factor and
// addend that step the weight each time the password has been used up.
constexpr uint8_t QORDA_CRYPT32_INITIAL_WEIGHT = 0x9D;
constexpr uint8_t QORDA_CRYPT32_WEIGHT_FACTOR = 0x2B;
constexpr uint8_t QORDA_CRYPT32_WEIGHT_ADDEND = 0x64;

// RSA96 mask derivation.  R is the CRC-32 register run from all ones over
// the password's UTF-8 bytes, without the final complement.  The first
// key-mask word is ~R, the standard CRC-32 of the bytes; every other mask
// word is the complement of (source x first factor), times the second
// factor, modulo 2^32, where the source is R for the first block-mask word
// and the word before otherwise.  The factors are small and odd, so each
// step is a bijection of the 32-bit words.
//
// RSA96 is obfuscation, not protection: a 96-bit modulus is factored in
// moments and the fill of the last block is fixed, so anyone holding the
// masked key and the data can read it.
constexpr uint32_t QORDA_RSA96_BLOCK_MASK_FACTORS[3][2] = {{0x0D, 0x25}, {0x13, 0x3B}, {0x1F, 0x29}};
constexpr uint32_t QORDA_RSA96_KEY_MASK_FACTORS[2][2] = {{0x17, 0x2F}, {0x0B, 0x35}};
// One derivation step of the chains above.
constexpr uint32_t QordaRSA96MaskStep(uint32_t nSource, const uint32_t (&factors)[2])
{
    return ~(nSource * factors[0]) * factors[1];
}
