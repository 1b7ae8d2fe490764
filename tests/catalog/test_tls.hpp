// A certificate authority and a server certificate for 127.0.0.1, made with openssl at
// test time, and an HTTPS file server (python3) using them.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace catalog::testing {

// The constructor does all the work, so callers must check ok() before they use the paths. The
// files live as long as the object does; a server reading them must not outlast it.
class TestAuthority {
public:
    TestAuthority() {
        char pattern[] = "/tmp/qv-tls-XXXXXX";
        dir_ = ::mkdtemp(pattern);
        const std::string d = dir_.string();
        // Clients match an IP address against this extension, and it is handed over again at
        // signing through -extfile. The unnamed stream closes at the end of the statement, so the
        // file is complete before openssl reads it.
        std::ofstream(d + "/server.ext") << "subjectAltName=IP:127.0.0.1\n";
        // -nodes leaves the keys unencrypted, so no command stops to ask for a passphrase.
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
        // Each step needs the files of the one before: the authority's own certificate, then the
        // server's key and request, then the signature. The chain stops at the first failure.
        ok_ = run("openssl req -x509" + ec + "-keyout " + d + "/ca.key -out " + d +
                  "/ca.pem -days 2 -subj /CN=quorvinflasher-test-ca -addext basicConstraints=critical,CA:TRUE"
                  " -addext keyUsage=critical,keyCertSign,cRLSign") &&
              run("openssl req" + ec + "-keyout " + d + "/server.key -out " + d + "/server.csr -subj /CN=127.0.0.1") &&
              run("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
                  "/ca.key -CAcreateserial -out " + d + "/server.pem -days 2 -extfile " + d + "/server.ext");
    }
    ~TestAuthority() {
        // Taking an error code keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    bool ok() const { return ok_; }
    std::string ca() const { return (dir_ / "ca.pem").string(); }
    std::string cert() const { return (dir_ / "server.pem").string(); }
    std::string key() const { return (dir_ / "server.key").string(); }
    std::filesystem::path dir() const { return dir_; }

private:
    static bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }
    std::filesystem::path dir_;
    bool ok_ = false;
};

// The python3 HTTPS server on a directory; stopped (by its process id) on destruction.
class HttpsFileServer {
public:
    // Blocks until the script prints its port as the first line. If python3 cannot be started, the
    // child exits, the pipe reaches its end and port() stays 0.
    HttpsFileServer(const TestAuthority& authority, const std::string& directory, const std::string& script) {
        int out[2];
        if (::pipe(out) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::close(out[0]);
            ::close(out[1]);
            ::execlp("python3", "python3", script.c_str(), authority.cert().c_str(), authority.key().c_str(),
                     directory.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        FILE* from_server = ::fdopen(out[0], "r");
        char line[32] = {0};
        if (from_server && std::fgets(line, sizeof line, from_server)) port_ = std::atoi(line);
        if (from_server) std::fclose(from_server);
    }
    ~HttpsFileServer() {
        // The test matters: kill() with -1, the value left when no child was started, would signal
        // every process it may reach.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    int port() const { return port_; }
    // The path must bring its own leading slash, as it directly follows the port.
    std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace catalog::testing
