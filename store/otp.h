// One-time passwords (RFC 2289) with MD5 as the hash.
//
// The account's stored password is the pass phrase; the challenge sent to
// the client names the seed and the sequence number. A response is either
// 16 hexadecimal digits or six words of the standard dictionary (2,048
// words of one to four letters, in dictionary order; a word's index is its
// position in the table). No shared state: calls may run on any thread.
#pragma once
#include <array>
#include <cstdint>
#include <string_view>

namespace store {

// The 64-bit one-time password, byte 0 first (most significant bits).
using OTPValue = std::array<uint8_t, 8>;

constexpr int kOTPDictionarySize = 2048;

// The dictionary word at index (0 to 2047); "" out of range.
std::string_view OTPWord(int index);
// The index of word (matched without regard to ASCII case); -1 when the
// word is not in the dictionary.
int OTPWordIndex(std::string_view word);

// The two-bit checksum: the sum of the 32 two-bit groups of the 64 bits,
// modulo 4.
int OTPChecksum(const OTPValue& value);

// The one-time password for passPhrase, seed and sequence: the seed in
// lower case followed by the pass phrase is hashed, then re-hashed sequence
// times; every MD5 digest is folded to 8 bytes (byte i XOR byte i + 8).
// A negative sequence has no one-time password: false, value untouched.
bool ComputeOTP(std::string_view passPhrase, std::string_view seed, int sequence,
                OTPValue& value);

// The 8 bytes of a response. Exactly 16 hexadecimal digits are read as
// hexadecimal; anything else as six space-separated words (runs of spaces
// count as one, case ignored, a word not in the dictionary counts as index
// 0, missing words likewise). Words 1-5 give 11 bits each; word 6 gives the
// last 9 bits and, in its low 2 bits, the transmitted checksum.
// checksumOK: whether OTPChecksum of the value equals the transmitted one
// (always true for the hexadecimal form).
void DecodeOTPResponse(std::string_view response, bool& checksumOK, OTPValue& value);

// True when response decodes to the one-time password of passPhrase, seed
// and sequence. The checksum of a six-word response does not take part.
bool CheckOTPResponse(std::string_view response, std::string_view passPhrase,
                      std::string_view seed, int sequence);

}  // namespace store
