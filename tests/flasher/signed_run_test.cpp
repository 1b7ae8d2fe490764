// Runs with publisher keys trusted: packages signed by the minisign program itself are
// flashed, anything else is refused before the port is opened; without trusted keys a run
// is what it always was. The keys are made with `minisign -G -W` when minisign is installed;
// otherwise those tests are skipped (signature_test.cpp checks the committed fixtures).
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "flasher/errors.hpp"
#include "flasher/package_signature.hpp"
#include "flasher/run.hpp"
#include "flasher/trusted_keys.hpp"
#include "platform/clock.hpp"
#include "platform/http.hpp"
#include "platform/output.hpp"
#include "platform/testing/local_http_server.hpp"
#include "sim/sim_port.hpp"

#include "captured_run.hpp"
#include "package_builder.hpp"

namespace {

namespace fs = std::filesystem;
using platform::testing::LocalHttpServer;
using qvtest::slurp;
using qvtest::TempDir;
using qvtest::write_file;

const fs::path EXAMPLE_PACKAGE = fs::path(QV_SOURCE_DIR) / "examples" / "varnix-demo-1.0.0.zip";
const fs::path FIXTURES = fs::path(QV_SOURCE_DIR) / "tests" / "flasher" / "signatures";
const std::string PROGRAM = std::string(QV_BINARY_DIR) + "/flasher/quorvinflasher";
// A port that cannot be opened: a run that reached it would fail with the port's error.
const std::string NO_PORT = "/nonexistent/qv-signed-run-port";

std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

int shell(const std::string& command) {
    int raw = std::system(command.c_str());
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

bool have_minisign() { return shell("command -v minisign >/dev/null 2>&1") == 0; }

// A publisher's key pair made by minisign, and signatures made with it.
struct Publisher {
    explicit Publisher(const fs::path& dir, const std::string& name)
        : public_key(dir / (name + ".pub")), secret_key(dir / (name + ".key")) {
        EXPECT_EQ(shell("minisign -G -W -p " + quoted(public_key.string()) + " -s " + quoted(secret_key.string()) +
                        " >/dev/null 2>&1 </dev/null"),
                  0);
    }
    // Signs `file` into `file`.minisig; the legacy format with `legacy`; minisign's own
    // trusted comment when `comment` is empty.
    void sign(const fs::path& file, bool legacy, const std::string& comment = "") const {
        std::string command = "minisign -S" + std::string(legacy ? " -l" : "") + " -s " + quoted(secret_key.string()) +
                              " -m " + quoted(file.string());
        if (!comment.empty()) command += " -t " + quoted(comment);
        EXPECT_EQ(shell(command + " >/dev/null 2>&1 </dev/null"), 0);
    }
    // The key id minisign wrote into the key file's comment.
    std::string key_id() const {
        std::smatch m;
        const std::string text = slurp(public_key);
        return std::regex_search(text, m, std::regex("minisign public key ([0-9A-F]{16})")) ? m[1].str() : "";
    }
    std::shared_ptr<const flasher::TrustedKeys> trusted() const {
        return std::make_shared<const flasher::TrustedKeys>(flasher::load_trusted_keys({public_key.string()}, {}));
    }
    fs::path public_key, secret_key;
};

class SignedRun : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_minisign()) GTEST_SKIP() << "minisign is not installed";
        sim::register_sim_scheme();
        package = dir.path / "varnix-demo-1.0.0.zip";
        fs::copy_file(EXAMPLE_PACKAGE, package);
    }

    std::string run(const std::string& port, std::shared_ptr<const flasher::TrustedKeys> keys,
                    const flasher::PackageSource& source, std::optional<std::string> signature_url = std::nullopt) {
        flasher::FlasherSettings settings;
        settings.port = port;
        settings.package = source;
        settings.trusted_keys = std::move(keys);
        settings.signature_url = std::move(signature_url);
        return flasher::testing::run_captured(settings, clock, output);
    }
    std::string board() const { return "sim://esp32?flash=" + (dir.path / "flash.bin").string(); }

    TempDir dir;
    fs::path package;
    platform::FakeClock clock;
    std::string output;
};

TEST_F(SignedRun, FlashesAPackageSignedWithEitherAlgorithm) {
    Publisher publisher(dir.path, "publisher");
    ASSERT_EQ(publisher.key_id().size(), 16u);
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy" : "prehashed");
        // The legacy signature carries minisign's own comment, which holds a tab.
        publisher.sign(package, legacy, legacy ? "" : "Varnix demo 1.0.0, signed by the test publisher");
        std::string out = run(board(), publisher.trusted(), package.string());
        const std::string signed_line =
            legacy ? "Signed: timestamp:[0-9]+ file:varnix-demo-1\\.0\\.0\\.zip( hashed)? \\(key id " + publisher.key_id() + "\\)\n"
                   : "Signed: Varnix demo 1\\.0\\.0, signed by the test publisher \\(key id " + publisher.key_id() + "\\)\n";
        EXPECT_TRUE(std::regex_search(out, std::regex("Starting firmware upgrade\\.\\.\\.\n" + signed_line + "File 1: ")))
            << out;
        EXPECT_NE(out.find("Done! Flashing is complete!"), std::string::npos);
    }
}

TEST_F(SignedRun, RefusesEverythingElseBeforeThePortOpens) {
    Publisher publisher(dir.path, "publisher");
    Publisher stranger(dir.path, "stranger");
    const fs::path signature = package.string() + ".minisig";
    publisher.sign(package, false, "Varnix demo 1.0.0");
    const std::string good = slurp(signature);
    const std::string zip = slurp(package);

    struct Case {
        const char* what;
        std::string package, signature;  // the signature's absence: "-"
        const Publisher* trusted;
        std::string problem;
    };
    const std::string altered = "the signature does not match the package (key id " + publisher.key_id() +
                                "): the package or its signature was altered";
    std::string tampered_zip = zip;
    tampered_zip[tampered_zip.size() / 2] ^= 0x40;
    const size_t comment = good.find("\ntrusted comment: ") + 18;
    const std::vector<Case> cases = {
        {"tampered package", tampered_zip, good, &publisher, altered},
        {"package with one byte more", zip + "x", good, &publisher, altered},
        {"tampered trusted comment", zip, good.substr(0, comment) + "Varnix demo 2.0.0" + good.substr(good.find('\n', comment)),
         &publisher, "the trusted comment does not match its signature: the signature file was altered"},
        {"wrong key", zip, good, &stranger,
         "the package is signed with key id " + publisher.key_id() + ", which is not a trusted key"},
        {"missing signature", zip, "-", &publisher, "there is no signature file '" + signature.string() + "'"},
        {"truncated signature", zip, good.substr(0, 60), &publisher,
         "'" + signature.string() + "' is not a minisign signature: it has 2 of its 4 lines"},
        {"garbage signature", zip, std::string(200, '\0'), &publisher,
         "'" + signature.string() + "' is not a minisign signature: its first line does not begin with "
                                    "\"untrusted comment: \""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(package, c.package);
        fs::remove(signature);
        if (c.signature != "-") write_file(signature, c.signature);
        try {
            run(NO_PORT, c.trusted->trusted(), package.string());
            ADD_FAILURE() << output;
        } catch (const flasher::SignatureRefused& e) {
            EXPECT_EQ(e.problem, c.problem);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what() << "\n" << output;
        }
        // Nothing of the package was read, and no port was looked at.
        EXPECT_EQ(output, "Using '" + NO_PORT + "' as serial port.\nStarting firmware upgrade...\n");
    }
}

TEST_F(SignedRun, WithoutTrustedKeysNothingChanges) {
    LocalHttpServer server;
    server.route("/firmware/demo.zip", slurp(package));
    Publisher publisher(dir.path, "publisher");
    publisher.sign(package, false, "Varnix demo 1.0.0");
    server.route("/firmware/demo.zip.minisig", slurp(package.string() + ".minisig"));
    server.route("/signatures/demo.minisig", slurp(package.string() + ".minisig"));
    platform::set_http_host_overrides({"pkg.varnix.test:" + std::to_string(server.port()) + ":127.0.0.1"});
    const std::string url = "http://pkg.varnix.test:" + std::to_string(server.port()) + "/firmware/demo.zip";

    // No keys, or an empty set of them: the same lines, and only the package is fetched.
    std::vector<std::string> outputs;
    for (auto keys : {std::shared_ptr<const flasher::TrustedKeys>(), std::make_shared<const flasher::TrustedKeys>()}) {
        EXPECT_ANY_THROW(run(NO_PORT, keys, url));
        outputs.push_back(output);
    }
    EXPECT_EQ(outputs[0], outputs[1]);
    EXPECT_EQ(outputs[0].find("Signed"), std::string::npos);
    EXPECT_NE(outputs[0].find("Varnix Version: "), std::string::npos) << outputs[0];
    EXPECT_EQ(server.requested(), (std::vector<std::string>{"/firmware/demo.zip", "/firmware/demo.zip"}));

    // With a key: the signature beside the package, or where the catalog says.
    std::string out = run(board(), publisher.trusted(), url);
    EXPECT_NE(out.find("Getting signature: " + url + ".minisig\nSigned: Varnix demo 1.0.0 (key id "), std::string::npos)
        << out;
    const std::string catalog_signature =
        "http://pkg.varnix.test:" + std::to_string(server.port()) + "/signatures/demo.minisig";
    EXPECT_ANY_THROW(run(NO_PORT, publisher.trusted(), url, catalog_signature));
    EXPECT_NE(output.find("Signed: Varnix demo 1.0.0"), std::string::npos) << output;
    platform::set_http_host_overrides({});
    EXPECT_EQ(server.requested(),
              (std::vector<std::string>{"/firmware/demo.zip", "/firmware/demo.zip", "/firmware/demo.zip",
                                        "/firmware/demo.zip.minisig", "/firmware/demo.zip", "/signatures/demo.minisig"}));
}

// Several boards at once: the package is verified once, before any of their ports is opened.
TEST(SignedBoards, SeveralBoardsAreNotTouchedByARefusedPackage) {
    TempDir dir;
    write_file(dir.path / "p.zip", slurp(FIXTURES / "release.bin"));
    write_file(dir.path / "p.zip.minisig", slurp(FIXTURES / "release.bin.other.minisig"));
    flasher::FlasherOptions options;
    options.port = NO_PORT;
    options.more_ports = {NO_PORT + "-2"};
    options.package = (dir.path / "p.zip").string();
    flasher::TrustedKeys keys;
    keys.add(flasher::read_trust_key_argument((FIXTURES / "publisher.pub").string()), "--trust-key");
    options.trusted_keys = std::make_shared<const flasher::TrustedKeys>(keys);
    auto sink = std::make_shared<platform::StringSink>();
    {
        platform::ScopedOutput capture(sink);
        try {
            flasher::run_quorvinflasher_args(options);
            ADD_FAILURE();
        } catch (const flasher::SignatureRefused& e) {
            EXPECT_EQ(e.problem, "the package is signed with key id FBFFC04D2BA79F6F, which is not a trusted key");
        }
    }
    EXPECT_EQ(sink->text(), "Starting firmware upgrade...\n");
}

// The program itself, with the committed fixtures: --trust-key takes a key file or the key
// line, and the signature is checked before the package is opened.
TEST(SignedProgram, TrustKeyChecksTheSignatureFirst) {
    TempDir dir;
    write_file(dir.path / "p.zip", slurp(FIXTURES / "release.bin"));
    write_file(dir.path / "p.zip.minisig", slurp(FIXTURES / "release.bin.minisig"));
    const std::string pub = slurp(FIXTURES / "publisher.pub");
    const std::string key_line = pub.substr(pub.find('\n') + 1, 56);
    auto run_program = [&](const std::vector<std::string>& args) {
        std::string command = "XDG_CONFIG_HOME=" + quoted((dir.path / "config").string()) + " " + quoted(PROGRAM);
        for (const std::string& arg : args) command += " " + quoted(arg);
        command += " >" + quoted((dir.path / "out").string()) + " 2>" + quoted((dir.path / "err").string()) + " </dev/null";
        return shell(command);
    };
    const std::string package = (dir.path / "p.zip").string();

    // Verified, then opened: release.bin is no ZIP archive, which only the package reader finds.
    for (const std::string& key : {(FIXTURES / "publisher.pub").string(), key_line}) {
        EXPECT_EQ(run_program({"--trust-key", key, "-p", NO_PORT, package}), 1);
        EXPECT_EQ(slurp(dir.path / "out"), "Using '" + NO_PORT +
                                                "' as serial port.\nStarting firmware upgrade...\nSigned: Varnix demo "
                                                "1.0.0 for the test board (key id 64A54B20234753CA)\n");
        EXPECT_NE(slurp(dir.path / "err").find("error: "), std::string::npos);
    }
    // Another publisher's key: refused, with the problem named.
    EXPECT_EQ(run_program({"--trust-key", (FIXTURES / "other.pub").string(), "--trust-key", (FIXTURES / "other.pub").string(),
                           "-p", NO_PORT, package}),
              1);
    EXPECT_EQ(slurp(dir.path / "out"),
              "Using '" + NO_PORT +
                  "' as serial port.\nStarting firmware upgrade...\nSignature check failed: the package is signed with "
                  "key id 64A54B20234753CA, which is not a trusted key. The board was not touched.\n");
    // A key the user trusted before (in the window) counts as well.
    write_file(dir.path / "config" / "quorvinflasher" / "trusted-keys" / "other.pub", slurp(FIXTURES / "other.pub"));
    EXPECT_EQ(run_program({"-p", NO_PORT, package}), 1);
    EXPECT_NE(slurp(dir.path / "out").find("which is not a trusted key"), std::string::npos);
    // A --trust-key that is no key ends the run before anything else.
    EXPECT_EQ(run_program({"--trust-key", "RWQ", "-p", NO_PORT, package}), 1);
    EXPECT_EQ(slurp(dir.path / "out"), "--trust-key 'RWQ': neither a minisign public key nor a key file that exists\n");
}

}  // namespace
