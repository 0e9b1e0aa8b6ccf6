// The updater against loopback HTTPS servers, with keys and signatures that the minisign tool makes here.
#include "shell/plugins/updater.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>

#include "fake_provider.h"
#include "shell/plugins/http_fetch.h"
#include "shell/plugins/minisign.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace vellicor;
using namespace vellicor::shell;

namespace {

// The version taken as installed in the manifest and fetch tests: 1.6.0 is offered against it,
// while 1.5.0 and 1.4.2 are not.
const config::SemVer kCurrent = config::parse_semver("1.5.0");

// The length libsodium reports includes a closing NUL. For 3 bytes it is 5: four characters and
// the NUL, which is cut off at the end.
std::string base64(const std::string &bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();  // the terminating NUL
    return out;
}

std::string gzip(const std::string &bytes) {
    z_stream z{};
    // Adding 16 to the window size of 15 makes zlib write a gzip header and trailer instead of its
    // own format.
    deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    // deflateBound gives an upper limit for the output, so a single deflate call with Z_FINISH is
    // enough and needs no loop. It has to come after deflateInit2, since the limit depends on the
    // settings chosen there.
    std::string out(deflateBound(&z, bytes.size()), '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    // Cuts the buffer from that upper limit down to the bytes really written; spare zeros at the
    // end would become part of the package that is signed.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// ASSERT_EQ can be used only in a function that returns void. When it fails it leaves just this
// function, and the caller goes on with the test marked as failed.
void run(const std::string &command) { ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command; }

// A minisign key pair in a folder of its own, and signatures made with the minisign tool.
class Signer {
public:
    explicit Signer(const fs::path &dir) : dir_(dir) {
        fs::create_directories(dir);
        // -G makes a new key pair. -W leaves the secret key without a password, so the tool does
        // not stop to ask for one.
        run("minisign -G -W -p " + (dir / "key.pub").string() + " -s " + (dir / "key.sec").string());
    }
    // Encodes the whole key file, its comment line included, and not just the key inside it.
    std::string public_key() const { return base64(read_text(dir_ / "key.pub")); }
    minisign::PublicKey key() const { return minisign::parse_public_key(public_key()); }
    // The base64 of the signature file, as a manifest carries it.
    std::string sign(const std::string &bytes, const std::string &trusted, bool legacy = false) const {
        // The same two file names are used for each call on this signer. That works because the
        // signature is read into a string before the function returns.
        const fs::path file = dir_ / "signed";
        write_text(file, bytes);
        // -l asks for the older kind of signature, made over the file itself and not over its
        // hash. The trusted comment stands in single quotes so that its spaces survive the shell,
        // and it must therefore contain no single quote.
        run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + (dir_ / "key.sec").string() + " -t '" +
            trusted + "' -m " + file.string() + " -x " + (dir_ / "signed.minisig").string());
        return base64(read_text(dir_ / "signed.minisig"));
    }

private:
    fs::path dir_;
};

// Goes through the steps of a check in order: parse the signature, check the signed comment, hash
// the bytes, verify. A std::invalid_argument from any step counts as "does not hold", just like a
// false from verify; other exceptions pass through and fail the test.
bool signature_holds(const minisign::PublicKey &key, const std::string &signature, const std::string &bytes) {
    try {
        const auto s = minisign::parse_signature(signature);
        minisign::check_signed_comment(key, s);
        minisign::FileHash hash;
        hash.update(bytes);
        return hash.verify(key, s);
    } catch (const std::invalid_argument &) {
        return false;
    }
}

// Swaps one character of the base64 signature file's decoded text.
std::string altered(const std::string &signature_b64, const std::string &from, const std::string &to) {
    // Decoding turns 4 characters into at most 3 bytes, so a buffer as long as the input is large
    // enough. n then holds the real length.
    std::vector<unsigned char> raw(signature_b64.size());
    std::size_t n = 0;
    sodium_base642bin(raw.data(), raw.size(), signature_b64.data(), signature_b64.size(), nullptr, &n, nullptr,
                      sodium_base64_VARIANT_ORIGINAL);
    std::string text(raw.begin(), raw.begin() + static_cast<long>(n));
    // Finds the first occurrence only. If there is none, EXPECT_NE records the failure and replace
    // then throws std::out_of_range, so an unchanged signature is not returned by mistake.
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos);
    text.replace(at, from.size(), to);
    return base64(text);
}

class UpdaterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The loopback servers use a test certificate, which the HTTP client accepts only with
        // this extra CA file. The setting is shared beyond the fixture, so TearDown clears it.
        http::testing::set_extra_ca_file(fake::test_certificate().ca_file);
        target = tmp / "bin" / "vellicor";
        write_text(target, "old program");
        // Installing has to carry this mode over to the new file, or the updated program could not
        // be started; a test below compares it.
        fs::permissions(target, fs::perms(0755));
    }
    void TearDown() override { http::testing::set_extra_ca_file(""); }

    // Builds a manifest with a single platform entry, the one for the running platform. The
    // signature is put in as given, so the fetch tests can use text that signs nothing.
    std::string manifest(const std::string &version, const std::string &url, const std::string &signature) {
        nlohmann::json m = {{"version", version},
                            {"notes", "Fixes"},
                            {"pub_date", "2026-12-01T00:00:00Z"},
                            {"platforms", {{kUpdatePlatform, {{"url", url}, {"signature", signature}}}}}};
        return m.dump();
    }
    // What is in the target's folder besides the target itself.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> out;
        for (const auto &e : fs::directory_iterator(target.parent_path())) {
            if (e.path() != target) out.push_back(e.path().filename().string());
        }
        return out;
    }

    // Members are initialised in the order they are declared, and signer needs tmp for its folder,
    // so tmp has to come first. GoogleTest builds the fixture anew for each test, which gives each
    // one a fresh folder and key pair.
    TempDir tmp;
    fs::path target;
    Signer signer{tmp / "keys"};
    // Answers that nobody has cancelled, so a download in these tests ends by finishing or by
    // failing.
    const Cancelled never = [] { return false; };
};

}  // namespace

TEST(UpdaterVersions, SemanticVersionPrecedence) {
    // The parts are compared as numbers, not as text: 1.10.0 is above 1.9.0, and rc.2 is below
    // rc.10. A pre-release comes before its release, fewer identifiers come before more, and what
    // follows a plus does not count.
    struct Case {
        const char *a, *b;
        int sign;
    } cases[] = {{"1.6.0", "1.5.0", 1},
                 {"1.5.0", "1.5.0", 0},
                 {"1.4.9", "1.5.0", -1},
                 {"1.10.0", "1.9.0", 1},
                 {"1.6.0-rc.1", "1.5.0", 1},
                 {"1.5.0-rc.1", "1.5.0", -1},
                 {"1.5.0-rc.2", "1.5.0-rc.10", -1},
                 {"1.5.0-rc", "1.5.0-rc.1", -1},
                 {"1.5.0+build.7", "1.5.0", 0}};
    for (const auto &c : cases) {
        const int r = compare_versions(config::parse_semver(c.a), config::parse_semver(c.b));
        // Reduces the result to -1, 0 or 1, since only its sign matters: 5 gives 1 - 0 = 1, and -5
        // gives 0 - 1 = -1.
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
    }
}

TEST(UpdaterManifest, OffersOnlyANewerVersionWithAnHttpsPackage) {
    const auto with = [](const std::string &version, const nlohmann::json &platforms) {
        return nlohmann::json{{"version", version}, {"platforms", platforms}}.dump();
    };
    // read_manifest is given no key, so it cannot verify this signature. That is left to
    // download_package.
    const nlohmann::json good = {{kUpdatePlatform, {{"url", "https://example.com/p.gz"}, {"signature", "c2ln"}}}};
    struct Case {
        const char *what;
        std::string body;
        // None and Refused are different results: None is a sound manifest with nothing newer,
        // which returns an empty optional, while Refused is a manifest that cannot be used, which
        // throws.
        enum { Offer, None, Refused } expect;
    } cases[] = {
        {"older", with("1.4.2", good), Case::None},
        {"same", with("1.5.0", good), Case::None},
        {"older pre-release of this version", with("1.5.0-rc.1", good), Case::None},
        {"newer", with("1.6.0", good), Case::Offer},
        {"newer with a leading v", with("v1.6.0", good), Case::Offer},
        {"newer without this platform", with("1.6.0", {{"darwin-aarch64", good[kUpdatePlatform]}}), Case::Refused},
        {"newer with an http package",
         with("1.6.0", {{kUpdatePlatform, {{"url", "http://example.com/p.gz"}, {"signature", "c2ln"}}}}),
         Case::Refused},
        {"newer without a signature", with("1.6.0", {{kUpdatePlatform, {{"url", "https://example.com/p.gz"}}}}),
         Case::Refused},
        {"not JSON", "{\"version\": ", Case::Refused},
        {"a list", "[]", Case::Refused},
        {"a version that is not one", with("1.6", good), Case::Refused},
        {"a number as version", nlohmann::json{{"version", 2}, {"platforms", good}}.dump(), Case::Refused},
        {"oversize", with("1.6.0", good) + std::string(kManifestLimit, ' '), Case::Refused},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Handled before the call below, because read_manifest throws for these and there is no
        // offer to look at.
        if (c.expect == Case::Refused) {
            EXPECT_THROW(read_manifest(c.body, kCurrent), std::invalid_argument);
            continue;
        }
        const auto offer = read_manifest(c.body, kCurrent);
        ASSERT_EQ(offer.has_value(), c.expect == Case::Offer);
        // Also covers the manifest that says v1.6.0: the leading v is gone from the version that
        // is offered.
        if (offer) EXPECT_EQ(offer->version, "1.6.0");
    }
}

TEST_F(UpdaterTest, MinisignAcceptsOnlyAPrehashedSignatureOfThisFileAndKey) {
    const std::string file = "package bytes";
    const std::string good = signer.sign(file, "vellicor 1.6.0 linux-x86_64");
    Signer other(tmp / "other");
    // Each case changes one thing compared with the good one, so a failure points to the check
    // concerned. The altered trusted comment leaves the file and its signature as they were, so
    // what must catch it is the separate signature over the comment.
    struct Case {
        const char *what;
        minisign::PublicKey key;
        std::string signature;
        std::string bytes;
        bool holds;
    } cases[] = {
        {"good", signer.key(), good, file, true},
        {"a byte of the file changed", signer.key(), good, "package bytez", false},
        {"the trusted comment changed", signer.key(), altered(good, "1.6.0", "1.7.0"), file, false},
        {"another key", other.key(), good, file, false},
        {"legacy signature", signer.key(), signer.sign(file, "vellicor 1.6.0 linux-x86_64", true), file, false},
        {"bad base64", signer.key(), "not*base64", file, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(signature_holds(c.key, c.signature, c.bytes), c.holds) << c.what;
    }
    // The outer base64 is well formed, but the key line inside is far too short to hold a key.
    EXPECT_THROW(minisign::parse_public_key(base64("untrusted comment: x\nAAAA\n")), std::invalid_argument);
}

TEST_F(UpdaterTest, ChecksTheManifestOverHttps) {
    fake::FakeProvider server(fake::FakeProvider::Mode::Tls);
    server.respond({fake::send(fake::response(200, manifest("1.6.0", "https://127.0.0.1:1/p.gz", "c2ln")))});
    const auto offer = fetch_update(server.base_url("/vl/latest.json"), kCurrent, std::chrono::seconds(10), never);
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->version, "1.6.0");
    EXPECT_EQ(offer->notes, "Fixes");
    EXPECT_EQ(server.received().at(0).target, "/vl/latest.json");

    server.respond({fake::send(fake::response(200, manifest("1.5.0", "https://127.0.0.1:1/p.gz", "c2ln")))});
    // The same version gives an empty result and no exception, so "up to date" can be told from a
    // failed check.
    EXPECT_FALSE(fetch_update(server.base_url("/vl/latest.json"), kCurrent, std::chrono::seconds(10), never));

    // A redirect to a plain http address is not followed.
    server.respond(
        {fake::send("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/latest.json\r\nContent-Length: "
                    "0\r\nConnection: close\r\n\r\n")});
    // Following the redirect would allow the manifest to be replaced on the way, so leaving HTTPS
    // is an error even though the first answer came over TLS.
    EXPECT_THROW(fetch_update(server.base_url("/vl/latest.json"), kCurrent, std::chrono::seconds(10), never),
                 std::runtime_error);
    fake::FakeProvider plain(fake::FakeProvider::Mode::Plain);
    EXPECT_THROW(fetch_update(plain.base_url("/vl/latest.json"), kCurrent, std::chrono::seconds(10), never),
                 std::runtime_error);
    // The plain address is refused before any connection is opened, not after an answer has
    // arrived.
    EXPECT_EQ(plain.connections(), 0);
}

TEST_F(UpdaterTest, AGoodPackageReplacesTheProgramAtomically) {
    // The literal is split after \x7f because a hex escape takes in each hex digit that follows,
    // and the E of ELF is one. The 300000 equal letters compress to very little, so the sizes of
    // program and package differ clearly.
    const std::string program = std::string(
                                    "\x7f"
                                    "ELF new program ") +
                                std::string(300000, 'x');
    const std::string package = gzip(program);
    fake::FakeProvider server(fake::FakeProvider::Mode::Tls);
    server.respond({fake::send(fake::response(200, package, "application/gzip"))});
    // The signature covers the compressed package as it is downloaded, not the program inside it.
    // Its trusted comment has to match the version in the offer.
    UpdateOffer offer{"1.6.0", "", "", server.base_url("/p.gz"),
                      signer.sign(package, expected_trusted_comment("1.6.0"))};

    struct stat before {};
    ::stat(target.c_str(), &before);
    std::optional<std::uint64_t> announced;
    std::size_t progressed = 0;
    bool finished = false;
    // length may be empty when the size is unknown, so announced is an optional. The progress
    // callback gets the size of each piece, not a running total, hence the addition.
    DownloadEvents events{[&](auto length) { announced = length; }, [&](std::size_t n) { progressed += n; },
                          [&] { finished = true; }};
    {
        // The inner block ends the life of verified before leftovers() is checked, so a temporary
        // file that it still holds would be gone by then.
        const VerifiedPackage verified = download_package(offer, signer.key(), target, events, never);
        EXPECT_EQ(read_text(target), "old program") << "nothing is installed by the download";
        install_package(verified, target);
    }
    EXPECT_EQ(announced, package.size());
    // Progress counts the compressed bytes that arrive, so it adds up to the announced length and
    // not to the size of the program.
    EXPECT_EQ(progressed, package.size());
    EXPECT_TRUE(finished);
    EXPECT_EQ(read_text(target), program);
    struct stat after {};
    ::stat(target.c_str(), &after);
    // A different inode shows that the program was not overwritten in place. A process still
    // running the old file keeps its content.
    EXPECT_NE(after.st_ino, before.st_ino) << "a new file renamed over the old one";
    EXPECT_EQ(after.st_mode & 0777, 0755u);
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(UpdaterTest, AFailedUpdateLeavesTheProgramAndNoTemporaryFile) {
    const std::string package = gzip("new program");
    const std::string signature = signer.sign(package, expected_trusted_comment("1.6.0"));
    // The last byte of a gzip file is the highest byte of the unpacked length. For the 11 bytes of
    // "new program" it is 0, so writing 1 there really changes the package.
    const std::string tampered = package.substr(0, package.size() - 1) + "\x01";
    Signer other(tmp / "other");
    // Announces the full length, sends half of the bytes and closes, as a broken connection would.
    const std::string half = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(package.size()) +
                             "\r\nConnection: close\r\n\r\n" + package.substr(0, package.size() / 2);
    // The expected requests show when each problem is found. A changed, short or missing package
    // shows up only after asking for it, hence 1. A wrong key, a trusted comment for 1.6.0 in an
    // offer of 1.7.0, and a legacy signature can be told from the signature alone, hence 0.
    struct Case {
        const char *what;
        std::string answer;
        std::string signature;
        std::string version;
        std::size_t requests;  // the package is not fetched when the signature already fails
    } cases[] = {
        {"a changed package", fake::response(200, tampered, "application/gzip"), signature, "1.6.0", 1},
        {"a truncated download", half, signature, "1.6.0", 1},
        {"no package at the address", fake::response(404, "gone", "text/plain"), signature, "1.6.0", 1},
        {"a signature by another key", fake::response(200, package, "application/gzip"),
         other.sign(package, expected_trusted_comment("1.6.0")), "1.6.0", 0},
        {"an older release's signature offered as newer", fake::response(200, package, "application/gzip"), signature,
         "1.7.0", 0},
        {"a legacy signature", fake::response(200, package, "application/gzip"),
         signer.sign(package, expected_trusted_comment("1.6.0"), true), "1.6.0", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fake::FakeProvider server(fake::FakeProvider::Mode::Tls);
        server.respond({fake::send(c.answer)});
        const UpdateOffer offer{c.version, "", "", server.base_url("/p.gz"), c.signature};
        // The empty {} stands for events without callbacks, which download_package has to accept.
        EXPECT_THROW(download_package(offer, signer.key(), target, {}, never), std::runtime_error);
        EXPECT_EQ(server.received().size(), c.requests);
        EXPECT_EQ(read_text(target), "old program");
        EXPECT_TRUE(leftovers().empty());
    }
}

TEST_F(UpdaterTest, ATargetThatCannotBeReplacedFailsBeforeTheDownload) {
    const std::string package = gzip("new program");
    fake::FakeProvider server(fake::FakeProvider::Mode::Tls);
    server.respond({fake::send(fake::response(200, package, "application/gzip"))});
    const UpdateOffer offer{"1.6.0", "", "", server.base_url("/p.gz"),
                            signer.sign(package, expected_trusted_comment("1.6.0"))};
    const fs::path folder_target = tmp / "bin" / "a-folder";
    fs::create_directories(folder_target);
    // Two targets that a rename could not replace: a path that is a folder, and a file in a folder
    // that does not exist.
    for (const fs::path &bad : {folder_target, tmp / "missing" / "vellicor"}) {
        // Written as try and catch because the message is checked too, so that some other
        // runtime_error, such as a failed connection, does not pass for the right one.
        try {
            download_package(offer, signer.key(), bad, {}, never);
            ADD_FAILURE() << bad << " was accepted";
        } catch (const std::runtime_error &e) {
            EXPECT_NE(std::string(e.what()).find("cannot be replaced"), std::string::npos) << e.what();
        }
    }
    // Both targets were refused before the server was contacted, so nobody waits for a download
    // that could not be installed.
    EXPECT_EQ(server.connections(), 0);

    // A package that verifies but is not gzip is refused at installation, the program untouched.
    const std::string plain = "not gzip at all";
    server.respond({fake::send(fake::response(200, plain, "application/gzip"))});
    // This signature is genuine, so the download succeeds. Verifying shows who signed the bytes
    // and not that they can be unpacked, which is why install_package has to handle bad data
    // itself.
    const UpdateOffer raw{"1.6.0", "", "", server.base_url("/p.gz"),
                          signer.sign(plain, expected_trusted_comment("1.6.0"))};
    const auto verified = download_package(raw, signer.key(), target, {}, never);
    EXPECT_THROW(install_package(verified, target), std::runtime_error);
    EXPECT_EQ(read_text(target), "old program");
}
