#pragma once
// minisign public keys and signatures, checked with libsodium. Only prehashed signatures ("ED": Ed25519
// over the BLAKE2b-512 of the file) are accepted, so a large file is hashed as it streams in.
#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vellicor::shell::minisign {

struct PublicKey {
    std::array<unsigned char, 8> id{};
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

struct Signature {
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, crypto_sign_BYTES> file_signature{};
    std::string trusted_comment;
    std::array<unsigned char, crypto_sign_BYTES> global_signature{};
};

// Both take the base64 of the whole file (the comment line and the key or signature lines), as the
// configuration and the release manifest carry them. Throw std::invalid_argument on anything else,
// a legacy (not prehashed) signature included.
PublicKey parse_public_key(std::string_view base64_file);
Signature parse_signature(std::string_view base64_file);

// Checks that the signature was made with this key and that its trusted comment is the one it signed;
// throws std::invalid_argument otherwise. Nothing of the file is needed yet.
void check_signed_comment(const PublicKey &key, const Signature &signature);

// Hashes a file as it arrives; verify() tells whether the signature covers exactly these bytes.
class FileHash {
public:
    FileHash();
    void update(std::string_view piece);
    bool verify(const PublicKey &key, const Signature &signature);

private:
    crypto_generichash_state state_;
};

}  // namespace vellicor::shell::minisign
