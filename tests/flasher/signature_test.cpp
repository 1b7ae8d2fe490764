// Publisher signatures: minisign's key and signature files, their verification, the trusted
// keys and the check a run makes before it touches the board.
//
// signatures/ holds files made by the minisign program (minisign -G -W; minisign -S, and
// -S -l for the legacy format): release.bin signed by publisher.pub's key with both
// algorithms, and by other.pub's key. signed_run_test.cpp makes its own keys with minisign
// when it is installed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "flasher/errors.hpp"
#include "flasher/minisign.hpp"
#include "flasher/package_signature.hpp"
#include "flasher/trusted_keys.hpp"
#include "platform/codec.hpp"
#include "platform/http.hpp"
#include "platform/output.hpp"
#include "platform/testing/local_http_server.hpp"

#include "package_builder.hpp"

namespace {

namespace fs = std::filesystem;
using flasher::MinisignFormatError;
using flasher::SignatureRefused;
using platform::testing::LocalHttpServer;
using qvtest::slurp;
using qvtest::TempDir;
using qvtest::write_file;

// Built from QV_SOURCE_DIR, so the fixtures are found whatever directory the tests are started
// from.
const fs::path FIXTURES = fs::path(QV_SOURCE_DIR) / "tests" / "flasher" / "signatures";
// The ids of publisher.pub and other.pub as key_id_text writes them: 8 bytes as 16 hex digits.
// Several expected messages below spell them out again, so new fixture keys mean changing those
// texts too.
const char* const PUBLISHER_ID = "64A54B20234753CA";
const char* const OTHER_ID = "FBFFC04D2BA79F6F";

std::string fixture(const std::string& name) { return slurp(FIXTURES / name); }

// Takes the length from the string, so zero bytes inside a package are kept.
std::vector<uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// Builds a key set from fixture files, with the file name as each key's origin. A fixture that is
// no public key throws MinisignFormatError out of the calling test.
flasher::TrustedKeys keys_of(std::initializer_list<const char*> files) {
    flasher::TrustedKeys keys;
    for (const char* file : files) keys.add(flasher::parse_minisign_key(fixture(file)), file);
    return keys;
}

// The lines of a signature file, one of them replaced.
std::string with_line(const std::string& signature, size_t index, const std::string& line) {
    // The index counts from 0, so in a signature file 0 is the untrusted comment, 1 the signature,
    // 2 the trusted comment and 3 the signature over that comment. An index past the end changes
    // nothing. getline drops the newline and the loop puts one back, so a last line without a
    // newline gains one.
    std::istringstream in(signature);
    std::string out, each;
    for (size_t i = 0; std::getline(in, each); ++i) out += (i == index ? line : each) + "\n";
    return out;
}

// ---- the formats ----

TEST(MinisignKey, ReadsKeyFilesAndKeyLinesAsMinisignWritesThem) {
    const std::string file = fixture("publisher.pub");
    // This parse of the whole file is the reference that the other spellings below are compared
    // with, the full key and not just its id.
    const flasher::MinisignKey key = flasher::parse_minisign_key(file);
    EXPECT_EQ(flasher::key_id_text(key.key_id), PUBLISHER_ID);
    // The key line alone, with a carriage return, between blank lines: the same key.
    const std::string line = file.substr(file.find('\n') + 1, 56);
    // The first three texts have no comment line at all. The fourth is the whole file again, its
    // comment line replaced by one ending in a carriage return, so that line endings are tested on
    // the comment as well as on the key.
    for (const std::string& text : {line, line + "\r\n", "\n" + line + "\n\n", with_line(file, 0, "untrusted comment: x\r")}) {
        EXPECT_EQ(flasher::parse_minisign_key(text), key) << text;
    }
    // A second key with another id shows that the id really comes from the file's own bytes.
    EXPECT_EQ(flasher::key_id_text(flasher::parse_minisign_key(fixture("other.pub")).key_id), OTHER_ID);
}

TEST(MinisignKey, RefusesWhatIsNoPublicKey) {
    // The key line begins after the first newline. It holds 2 bytes of algorithm, 8 of key id and
    // 32 of key, 42 in total, which base64 writes as 42 / 3 * 4 = 56 characters without padding.
    const std::string line = fixture("publisher.pub").substr(fixture("publisher.pub").find('\n') + 1, 56);
    // The line is decoded, changed and encoded again in the table, so it still has 56 characters.
    // It passes the length check and gets as far as the algorithm check.
    std::vector<uint8_t> raw = platform::base64_decode(line);
    raw[1] = 'D';  // "ED" names a signature algorithm, not a key's
    // Lengths 55 and 57 lie on either side of the right one. The text with '*' swaps one character
    // and stays at 56, so only the alphabet is wrong there. The signature file comes last: it has
    // four lines where a key file has two.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "there is no key line"},
        {"untrusted comment: only a comment\n", "there is no key line"},
        {line.substr(0, 55), "the key line is not 56 characters of base64 (42 bytes)"},
        {line + "A", "the key line is not 56 characters of base64 (42 bytes)"},
        {line.substr(0, 20) + "*" + line.substr(21), "the key line is not 56 characters of base64 (42 bytes)"},
        {line + "\n" + line, "a public key file holds one comment line and one key line"},
        {platform::base64_encode(raw), "the key is not an Ed25519 key (its algorithm is not \"Ed\")"},
        {fixture("release.bin.minisig"), "a public key file holds one comment line and one key line"},
    };
    for (const auto& [text, problem] : cases) {
        try {
            flasher::parse_minisign_key(text);
            // Reached only when the parser accepts the text, which would otherwise pass unnoticed.
            ADD_FAILURE() << text;
        } catch (const MinisignFormatError& e) {
            // The expected text is a std::string, so this compares characters and not pointers.
            // The parser's message names no file; callers such as load_trusted_keys put the name
            // in front.
            EXPECT_EQ(e.what(), problem) << text;
        }
    }
}

TEST(MinisignSignature, ReadsBothAlgorithmsAndTheTrustedComment) {
    const auto prehashed = flasher::parse_minisign_signature(fixture("release.bin.minisig"));
    // The flag decides what has to be verified: a prehashed signature covers the BLAKE2b-512 hash
    // of the file, a legacy one the file's bytes themselves.
    EXPECT_TRUE(prehashed.prehashed);
    EXPECT_EQ(flasher::key_id_text(prehashed.key_id), PUBLISHER_ID);
    // The comment is returned without its "trusted comment: " prefix, since it is shown to the
    // user in the "Signed:" line.
    EXPECT_EQ(prehashed.trusted_comment, "Varnix demo 1.0.0 for the test board");
    const auto legacy = flasher::parse_minisign_signature(fixture("release.bin.legacy.minisig"));
    EXPECT_FALSE(legacy.prehashed);
    EXPECT_EQ(legacy.trusted_comment, "Varnix demo 1.0.0, legacy signature");
}

// ---- verification of the committed fixtures ----

TEST(PackageSignature, AcceptsOnlyWhatTheTrustedPublisherSigned) {
    const std::string package = fixture("release.bin");
    const std::string good = fixture("release.bin.minisig");
    std::string tampered_package = package;
    // Flips a single bit and leaves the length alone, so only the signature itself can tell the
    // two packages apart.
    tampered_package[1500] ^= 0x01;
    // The same key id with another key's bytes: the id alone proves nothing.
    flasher::MinisignKey impostor = flasher::parse_minisign_key(fixture("other.pub"));
    // With the publisher's id on it, this key is found when the signature's id is looked up. The
    // case must therefore fail in the signature check and not as an unknown key.
    impostor.key_id = flasher::parse_minisign_key(fixture("publisher.pub")).key_id;
    flasher::TrustedKeys impostor_keys;
    impostor_keys.add(impostor, "impostor");

    // One outcome field serves acceptance and refusal alike, because the loop below compares it
    // with whichever of the two texts the verifier produces.
    struct Case {
        const char* what;
        std::string package, signature;
        flasher::TrustedKeys keys;
        std::string outcome;  // the line shown, or the problem named
    };
    // The messages show the order of the checks. The cut at 150 characters ends inside the
    // signature line, yet the complaint is about 2 of 4 lines, so lines are counted before their
    // content is decoded. To reach the base64 check, the next case shortens that line but keeps
    // all four. The three-line case searches back from before the final newline and cuts after the
    // third line. The garbage is built with an explicit length of 16, as its zero bytes would
    // otherwise end the string early. The legacy case lists the right key second, so the lookup
    // must go past the first.
    const std::vector<Case> cases = {
        {"prehashed", package, good, keys_of({"publisher.pub"}),
         "Signed: Varnix demo 1.0.0 for the test board (key id 64A54B20234753CA)"},
        {"legacy", package, fixture("release.bin.legacy.minisig"), keys_of({"other.pub", "publisher.pub"}),
         "Signed: Varnix demo 1.0.0, legacy signature (key id 64A54B20234753CA)"},
        {"tampered package", tampered_package, good, keys_of({"publisher.pub"}),
         "the signature does not match the package (key id 64A54B20234753CA): the package or its signature was "
         "altered"},
        {"one byte more", package + "\n", fixture("release.bin.legacy.minisig"), keys_of({"publisher.pub"}),
         "the signature does not match the package (key id 64A54B20234753CA): the package or its signature was "
         "altered"},
        {"tampered trusted comment", package, with_line(good, 2, "trusted comment: Varnix demo 9.9.9 for the test board"),
         keys_of({"publisher.pub"}), "the trusted comment does not match its signature: the signature file was altered"},
        {"untrusted comment changed", package, with_line(good, 0, "untrusted comment: anything at all"),
         keys_of({"publisher.pub"}), "Signed: Varnix demo 1.0.0 for the test board (key id 64A54B20234753CA)"},
        {"wrong key", package, good, keys_of({"other.pub"}),
         "the package is signed with key id 64A54B20234753CA, which is not a trusted key"},
        {"another publisher's signature", package, fixture("release.bin.other.minisig"), keys_of({"publisher.pub"}),
         "the package is signed with key id FBFFC04D2BA79F6F, which is not a trusted key"},
        {"same key id, other key", package, good, impostor_keys,
         "the signature does not match the package (key id 64A54B20234753CA): the package or its signature was "
         "altered"},
        {"truncated", package, good.substr(0, 150), keys_of({"publisher.pub"}),
         "'sig' is not a minisign signature: it has 2 of its 4 lines"},
        {"signature line cut short", package, good.substr(0, 100) + "\n" + good.substr(good.find("\ntrusted comment") + 1),
         keys_of({"publisher.pub"}),
         "'sig' is not a minisign signature: the signature line is not 100 characters of base64 (74 bytes)"},
        {"truncated after three lines", package, good.substr(0, good.rfind('\n', good.size() - 2) + 1),
         keys_of({"publisher.pub"}), "'sig' is not a minisign signature: it has 3 of its 4 lines"},
        {"empty", package, "", keys_of({"publisher.pub"}),
         "'sig' is not a minisign signature: its first line does not begin with \"untrusted comment: \""},
        {"garbage", package, std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(300, '\xff'),
         keys_of({"publisher.pub"}),
         "'sig' is not a minisign signature: its first line does not begin with \"untrusted comment: \""},
        {"a key instead", package, fixture("publisher.pub"), keys_of({"publisher.pub"}),
         "'sig' is not a minisign signature: it has 2 of its 4 lines"},
        {"text after the signature", package, good + "more\n", keys_of({"publisher.pub"}),
         "'sig' is not a minisign signature: text follows its 4 lines"},
    };
    for (const Case& c : cases) {
        try {
            // No ADD_FAILURE is needed here: if a package that should be refused is accepted, its
            // "Signed:" line differs from the expected problem and the comparison fails.
            EXPECT_EQ(flasher::verify_package_signature(bytes_of(c.package), c.signature, "sig", c.keys).line(),
                      c.outcome)
                << c.what;
        } catch (const SignatureRefused& e) {
            EXPECT_EQ(e.problem, c.outcome) << c.what;
            // The exception carries the bare problem for observers and the full sentence for the
            // user. The full stop is added here, so a problem text must not end in one.
            EXPECT_EQ(std::string(e.what()), "Signature check failed: " + c.outcome + ". The board was not touched.");
        }
    }
}

// ---- reading and fetching signatures ----

TEST(SignatureFile, FindsTheSignatureBesideThePackageOrWhereTheCatalogSays) {
    using Location = flasher::SignatureLocation;
    // The second field says how read_signature gets the text: true fetches a URL, false opens a
    // file. Without a signature URL the location is the package's name with ".minisig" added.
    EXPECT_EQ(flasher::signature_location(std::string("dir/p.zip"), std::nullopt), (Location{"dir/p.zip.minisig", false}));
    EXPECT_EQ(flasher::signature_location(std::string("https://varnix.io/p.zip"), std::nullopt),
              (Location{"https://varnix.io/p.zip.minisig", true}));
    // Not a URL to the package reader (a numeric host): a file beside a file of that name.
    EXPECT_EQ(flasher::signature_location(std::string("http://127.0.0.1/p.zip"), std::nullopt),
              (Location{"http://127.0.0.1/p.zip.minisig", false}));
    // A signature URL given with the package is always fetched.
    EXPECT_EQ(flasher::signature_location(std::string("https://varnix.io/p.zip"), "https://sig.varnix.io/p.sig"),
              (Location{"https://sig.varnix.io/p.sig", true}));
    // The numeric host that made a package name count as a file above does not matter for a
    // signature URL, and a package held in a stream can have one too.
    EXPECT_EQ(flasher::signature_location(std::make_shared<std::istringstream>("PK"), "http://127.0.0.1:80/p.sig"),
              (Location{"http://127.0.0.1:80/p.sig", true}));
    // A stream has no name to add ".minisig" to, so there is no location at all.
    EXPECT_FALSE(flasher::signature_location(std::make_shared<std::istringstream>("PK"), std::nullopt));

    TempDir dir;
    try {
        // Nothing was written to this directory. A signature that is absent has to be a refusal
        // naming the path, never an empty text handed on to the parser.
        flasher::read_signature({(dir.path / "p.zip.minisig").string(), false});
        ADD_FAILURE();
    } catch (const SignatureRefused& e) {
        EXPECT_EQ(e.problem, "there is no signature file '" + (dir.path / "p.zip.minisig").string() + "'");
    }
}

TEST(SignatureFile, RefusesAHundredMegabyteFileWithoutReadingIt) {
    TempDir dir;
    // By the size the file states.
    const fs::path large = dir.path / "large.minisig";
    { std::ofstream(large, std::ios::binary) << fixture("release.bin.minisig"); }
    // The file starts with a valid signature and is stretched with zero bytes to 104857600, so the
    // refusal has to come from its size.
    fs::resize_file(large, 100u << 20);
    try {
        flasher::read_signature({large.string(), false});
        ADD_FAILURE();
    } catch (const SignatureRefused& e) {
        EXPECT_EQ(e.problem, "the signature file '" + large.string() +
                                 "' cannot be read: it is larger than 16384 bytes, too large for a minisign file");
    }

    // Through a pipe, which states no size: the reader stops one byte past the bound, and
    // the writer of 100 MB finds the pipe closed long before it is done.
    const fs::path fifo = dir.path / "pipe.minisig";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Writing to a pipe whose reader has gone raises SIGPIPE, which by default ends the whole test
    // program. Ignored, it lets write return -1 and the loop stop. It has to be set before the
    // writer starts and put back only after the join.
    auto old_handler = ::signal(SIGPIPE, SIG_IGN);
    std::atomic<uint64_t> written{0};
    // Opening a FIFO for writing blocks until someone opens it for reading, and the other way
    // round, so the two ends need separate threads.
    std::thread writer([&] {
        int fd = ::open(fifo.c_str(), O_WRONLY);
        const std::string block(65536, 'A');
        while (written < (100u << 20)) {
            // A write to a pipe may take only part of the block, so the count adds what was
            // accepted and not the block's size.
            ssize_t n = ::write(fd, block.data(), block.size());
            if (n <= 0) break;
            written += static_cast<uint64_t>(n);
        }
        ::close(fd);
    });
    EXPECT_THROW(flasher::read_signature({fifo.string(), false}), SignatureRefused);
    writer.join();
    ::signal(SIGPIPE, old_handler);
    // The count includes bytes left unread in the pipe's buffer, 64 KiB by default on Linux, so it
    // can pass 16384 by a good deal. One MiB leaves room for that and is still about a hundredth
    // of what the writer had to offer.
    EXPECT_LT(written.load(), 1u << 20);
}

TEST(SignatureFile, FetchesAtMostTheBoundFromAServer) {
    LocalHttpServer server;
    // A body that never ends: only the bound's worth is taken.
    LocalHttpServer::Response endless{200, "OK", std::string(65536, 'A'), {}, {}};
    endless.endless = true;
    server.route("/endless.minisig", endless);
    server.route("/p.zip.minisig", fixture("release.bin.minisig"));
    // Maps the made-up host name and the server's port to the loopback address, so a URL with a
    // named host is tested without any DNS lookup.
    platform::set_http_host_overrides({"sig.varnix.test:" + std::to_string(server.port()) + ":127.0.0.1"});
    const std::string base = "http://sig.varnix.test:" + std::to_string(server.port());

    EXPECT_EQ(flasher::read_signature({base + "/p.zip.minisig", true}), fixture("release.bin.minisig"));
    // No route is registered for the second path, so the server answers 404. The two problems are
    // worded differently: one signature is there but too large, the other does not exist.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"/endless.minisig", "the signature '" + base + "/endless.minisig' is larger than 16384 bytes: it is not a "
                             "minisign signature"},
        {"/missing.minisig", "there is no signature at '" + base + "/missing.minisig' (HTTP error: 404 Not Found)"},
    };
    for (const auto& [path, problem] : refused) {
        try {
            flasher::read_signature({base + path, true});
            ADD_FAILURE() << path;
        } catch (const SignatureRefused& e) {
            EXPECT_EQ(e.problem, problem);
        }
    }
    // Clears the overrides, which would otherwise stay in force for tests that run later in this
    // program.
    platform::set_http_host_overrides({});
}

// ---- trusted keys ----

TEST(TrustedKeys, ComeFromArgumentsAndKeyDirectories) {
    TempDir dir;
    const std::string line = fixture("publisher.pub").substr(fixture("publisher.pub").find('\n') + 1, 56);
    write_file(dir.path / "system" / "other.pub", fixture("other.pub"));
    // The content is no key, yet the load below has to succeed, so this file must be passed over
    // and not parsed.
    write_file(dir.path / "system" / ".hidden", "not a key");
    // Never created: a user who has stored no keys has no such directory, and loading must accept
    // that.
    const fs::path user = dir.path / "user";

    // The first list holds key lines or paths of key files, the second holds directories to
    // search.
    flasher::TrustedKeys keys = flasher::load_trusted_keys(
        {line, (FIXTURES / "publisher.pub").string()}, {(dir.path / "system").string(), user.string()});
    ASSERT_EQ(keys.keys().size(), 2u);  // the same key given twice is held once
    // Keys from arguments come before those from directories, and a key found in a directory has
    // its file's path as origin.
    EXPECT_EQ(keys.keys()[0].origin, "--trust-key");
    EXPECT_EQ(keys.keys()[1].origin, (dir.path / "system" / "other.pub").string());
    EXPECT_TRUE(flasher::load_trusted_keys({}, {(dir.path / "none").string()}).empty());

    // A key meant to be trusted is never silently lost.
    write_file(dir.path / "system" / "broken.pub", "untrusted comment: x\nRWQ\n");
    // The directory now holds broken.pub in each of these cases. The first two still complain
    // about the argument, so arguments are read before directories. The last gives no argument and
    // gets as far as the broken file.
    const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
        {{"no-such-key.pub"}, "--trust-key 'no-such-key.pub': neither a minisign public key nor a key file that exists"},
        {{(FIXTURES / "release.bin.minisig").string()},
         "'" + (FIXTURES / "release.bin.minisig").string() +
             "' is not a minisign public key: a public key file holds one comment line and one key line"},
        {{}, "'" + (dir.path / "system" / "broken.pub").string() +
                 "' is not a minisign public key: the key line is not 56 characters of base64 (42 bytes)"},
    };
    for (const auto& [arguments, message] : refused) {
        try {
            flasher::load_trusted_keys(arguments, {(dir.path / "system").string()});
            ADD_FAILURE() << message;
        } catch (const flasher::QuorvinflasherError& e) {
            EXPECT_EQ(e.what(), message);
        }
    }
}

TEST(TrustedKeys, TheUsersKeysAreStoredListedAndRemoved) {
    TempDir dir;
    // Neither this directory nor its parent exists yet, so storing the first key has to create
    // both.
    const fs::path user = dir.path / "config" / "trusted-keys";
    const std::string line = fixture("publisher.pub").substr(fixture("publisher.pub").find('\n') + 1, 56);

    // The three calls here cover the accepted forms: a bare key line, the path of a key file and
    // the text of a whole key file.
    EXPECT_EQ(flasher::key_id_text(flasher::store_user_key(line, user.string()).key_id), PUBLISHER_ID);
    flasher::store_user_key((FIXTURES / "other.pub").string(), user.string());
    flasher::store_user_key(fixture("other.pub"), user.string());  // again: still one file
    // A line that is too short, an empty text and a path that does not exist. The count of two
    // below also shows that none of them left a file behind.
    for (const char* bad : {"RWQ", "", "no-such-file.pub"}) {
        EXPECT_THROW(flasher::store_user_key(bad, user.string()), flasher::QuorvinflasherError) << bad;
    }
    std::vector<flasher::StoredKey> stored = flasher::stored_keys(user.string());
    ASSERT_EQ(stored.size(), 2u);
    // Files are named after the key id, so storing a key again meets the same name and adds no
    // second file.
    EXPECT_EQ(fs::path(stored[0].path).filename(), std::string(PUBLISHER_ID) + ".pub");
    EXPECT_EQ(fs::path(stored[1].path).filename(), std::string(OTHER_ID) + ".pub");
    // Stored as minisign writes key files, and trusted from there.
    EXPECT_EQ(slurp(stored[1].path), fixture("other.pub"));
    EXPECT_EQ(flasher::load_trusted_keys({}, {user.string()}).keys().size(), 2u);

    // Removal takes the path that stored_keys reported, not a key id. The list is a snapshot and
    // has to be read again afterwards.
    flasher::remove_user_key(stored[0].path);
    stored = flasher::stored_keys(user.string());
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(flasher::key_id_text(stored[0].key->key_id), OTHER_ID);
}

TEST(TrustedKeys, TheUsersDirectoryFollowsXdgConfigHome) {
    const char* saved_config = std::getenv("XDG_CONFIG_HOME");
    // Copied at once, because the pointer from getenv may no longer be valid after setenv changes
    // the variable.
    const std::string saved = saved_config ? saved_config : "";
    ::setenv("XDG_CONFIG_HOME", "/tmp/qv-config", 1);
    EXPECT_EQ(flasher::user_trusted_keys_dir(), "/tmp/qv-config/quorvinflasher/trusted-keys");
    ::setenv("XDG_CONFIG_HOME", "relative", 1);  // not absolute: ignored, as the convention says
    EXPECT_EQ(flasher::user_trusted_keys_dir(), std::string(std::getenv("HOME")) + "/.config/quorvinflasher/trusted-keys");
    // The pointer is only tested for null here. It tells an unset variable from one set to an
    // empty text, which the saved copy alone cannot do.
    if (saved_config) {
        ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    } else {
        ::unsetenv("XDG_CONFIG_HOME");
    }
}

// ---- the check a run makes ----

TEST(CheckPackageSignature, WritesTheSignedLineOrRefusesAndTellsTheObserver) {
    // Keeps good and refused checks in one list, so their order can be compared too. The key id is
    // added only when there is one, and a refusal for want of a signature has none.
    struct Seen : flasher::RunObserver {
        std::vector<std::string> checks;
        void signature_checked(bool good, const std::string& detail, const std::string& key_id) override {
            checks.push_back((good ? "good: " : "refused: ") + detail + (key_id.empty() ? "" : " / " + key_id));
        }
    };
    TempDir dir;
    write_file(dir.path / "p.zip", fixture("release.bin"));
    write_file(dir.path / "p.zip.minisig", fixture("release.bin.minisig"));
    auto seen = std::make_shared<Seen>();
    LocalHttpServer server;
    server.route("/p.zip.minisig", fixture("release.bin.minisig"));
    flasher::FlasherOptions options;
    options.package = (dir.path / "p.zip").string();
    // One key in the set is enough to make a signature required; the end of the test shows the
    // opposite.
    options.trusted_keys = std::make_shared<const flasher::TrustedKeys>(keys_of({"publisher.pub"}));
    options.observer = seen;
    ASSERT_TRUE(flasher::requires_signature(options));

    auto sink = std::make_shared<platform::StringSink>();
    {
        platform::ScopedOutput capture(sink);
        // The bytes to verify are passed in already read, and options.package serves to find the
        // signature file beside the package.
        flasher::check_package_signature(bytes_of(fixture("release.bin")), options);
        // Held in memory, with nowhere to look for its signature.
        options.package = std::make_shared<std::istringstream>(fixture("release.bin"));
        // This refusal writes nothing to the console, as the expected text below shows, but the
        // observer is told of it before the exception leaves the call.
        EXPECT_THROW(flasher::check_package_signature(bytes_of(fixture("release.bin")), options), SignatureRefused);
        // The catalog names where it is (a server by its address, as a test's catalog is).
        options.signature_url = server.url("/p.zip.minisig");
        flasher::check_package_signature(bytes_of(fixture("release.bin")), options);
    }
    // Only the fetched signature is announced with a "Getting signature" line; the one read from a
    // file is not.
    EXPECT_EQ(sink->text(), "Signed: Varnix demo 1.0.0 for the test board (key id 64A54B20234753CA)\n"
                            "Getting signature: " + server.url("/p.zip.minisig") + "\n"
                            "Signed: Varnix demo 1.0.0 for the test board (key id 64A54B20234753CA)\n");
    EXPECT_EQ(seen->checks, (std::vector<std::string>{
                                "good: Varnix demo 1.0.0 for the test board / 64A54B20234753CA",
                                "refused: no signature was given for the package held in memory",
                                "good: Varnix demo 1.0.0 for the test board / 64A54B20234753CA"}));

    // An empty key set and a null pointer mean the same: nobody is trusted by name, so no
    // signature is asked for.
    options.trusted_keys = std::make_shared<const flasher::TrustedKeys>();
    EXPECT_FALSE(flasher::requires_signature(options));
    options.trusted_keys.reset();
    EXPECT_FALSE(flasher::requires_signature(options));
}

}  // namespace
