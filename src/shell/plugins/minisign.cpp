/*
 * Turns base64-wrapped minisign text into keys and signatures, then checks two Ed25519 signatures
 * with libsodium. The parsers undo two layers of base64: the outer one gives the lines of the
 * file, the inner one the binary key or signature. With both values in hand,
 * check_signed_comment() vouches for the trusted comment, and a FileHash fed piece by piece
 * vouches for the file. Bad text or a bad comment throws, while a file that does not match makes
 * verify() return false.
 */
#include "shell/plugins/minisign.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace vellicor::shell::minisign {
namespace {

constexpr std::size_t kFileLimit = 4096;

// sodium_init() returns 1 when the library is already running, so only a negative result is a
// failure. A throw leaves the flag unset, and the next caller tries again.
void init_sodium() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
    });
}

std::vector<unsigned char> decode_base64(std::string_view text, const char *what) {
    if (text.size() > kFileLimit) throw std::invalid_argument(std::string(what) + " is too long");
    // Decoded bytes are fewer than the base64 characters they come from, so the text's own size is
    // always room enough.
    std::vector<unsigned char> out(text.size());
    std::size_t length = 0;
    const char *end = nullptr;
    // Given an end pointer, libsodium stops at a foreign character and still reports success;
    // comparing end with the end of the text catches trailing junk. Line breaks are skipped.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), "\r\n", &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        throw std::invalid_argument(std::string(what) + " is not valid base64");
    }
    out.resize(length);
    return out;
}

std::vector<std::string> lines_of(const std::vector<unsigned char> &bytes) {
    std::vector<std::string> lines;
    std::string current;
    for (unsigned char c : bytes) {
        if (c == '\n') {
            if (!current.empty() && current.back() == '\r') current.pop_back();
            lines.push_back(std::move(current));
            // A moved-from string has unspecified contents, so it is emptied before the next line
            // is collected.
            current.clear();
        } else {
            current.push_back(static_cast<char>(c));
        }
    }
    if (!current.empty()) lines.push_back(std::move(current));
    return lines;
}

}  // namespace

PublicKey parse_public_key(std::string_view base64_file) {
    init_sodium();
    const auto lines = lines_of(decode_base64(base64_file, "the public key"));
    if (lines.size() != 2 || !lines[0].starts_with("untrusted comment: ")) {
        throw std::invalid_argument("the public key is not a minisign key file");
    }
    const auto raw = decode_base64(lines[1], "the public key line");
    // The layout is two algorithm letters, eight bytes of key id, then the key from byte 10. Keys
    // say "Ed" even though the accepted signatures say "ED".
    if (raw.size() != 2 + 8 + crypto_sign_PUBLICKEYBYTES || raw[0] != 'E' || raw[1] != 'd') {
        throw std::invalid_argument("the public key is not an Ed25519 minisign key");
    }
    PublicKey key;
    std::copy_n(raw.begin() + 2, 8, key.id.begin());
    std::copy_n(raw.begin() + 10, key.key.size(), key.key.begin());
    return key;
}

Signature parse_signature(std::string_view base64_file) {
    init_sodium();
    const auto lines = lines_of(decode_base64(base64_file, "the signature"));
    constexpr std::string_view kTrusted = "trusted comment: ";
    if (lines.size() != 4 || !lines[0].starts_with("untrusted comment: ") || !lines[2].starts_with(kTrusted)) {
        throw std::invalid_argument("the signature is not a minisign signature file");
    }
    const auto raw = decode_base64(lines[1], "the signature line");
    if (raw.size() != 2 + 8 + crypto_sign_BYTES) throw std::invalid_argument("the signature line has a wrong length");
    if (raw[0] == 'E' && raw[1] == 'd') {
        throw std::invalid_argument("the signature is of the legacy kind; only prehashed signatures are accepted");
    }
    if (raw[0] != 'E' || raw[1] != 'D') throw std::invalid_argument("the signature's algorithm is unknown");
    const auto global = decode_base64(lines[3], "the global signature");
    if (global.size() != crypto_sign_BYTES) throw std::invalid_argument("the global signature has a wrong length");
    Signature s;
    std::copy_n(raw.begin() + 2, 8, s.key_id.begin());
    std::copy_n(raw.begin() + 10, s.file_signature.size(), s.file_signature.begin());
    s.trusted_comment = lines[2].substr(kTrusted.size());
    std::copy(global.begin(), global.end(), s.global_signature.begin());
    return s;
}

void check_signed_comment(const PublicKey &key, const Signature &signature) {
    if (key.id != signature.key_id) throw std::invalid_argument("the signature was made with another key");
    // The global signature covers the file signature followed by the comment without its prefix,
    // which ties the comment to this one file signature.
    std::vector<unsigned char> signed_part(signature.file_signature.begin(), signature.file_signature.end());
    signed_part.insert(signed_part.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    if (crypto_sign_verify_detached(signature.global_signature.data(), signed_part.data(), signed_part.size(),
                                    key.key.data()) != 0) {
        throw std::invalid_argument("the trusted comment does not match its signature");
    }
}

FileHash::FileHash() {
    init_sodium();
    // No key is used. The length given here has to match the one passed to
    // crypto_generichash_final() in verify().
    crypto_generichash_init(&state_, nullptr, 0, crypto_generichash_BYTES_MAX);
}

void FileHash::update(std::string_view piece) {
    crypto_generichash_update(&state_, reinterpret_cast<const unsigned char *>(piece.data()), piece.size());
}

bool FileHash::verify(const PublicKey &key, const Signature &signature) {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    // This finishes the hash state, so verify() is called once, after the last update().
    crypto_generichash_final(&state_, digest.data(), digest.size());
    return key.id == signature.key_id && crypto_sign_verify_detached(signature.file_signature.data(), digest.data(),
                                                                     digest.size(), key.key.data()) == 0;
}

}  // namespace vellicor::shell::minisign
