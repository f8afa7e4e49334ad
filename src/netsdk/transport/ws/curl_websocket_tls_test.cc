// The client's TLS checks against a loopback TLS server whose certificates are made here: a
// certificate for another name, or one not signed by the CA the client trusts, is refused.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "netsdk/transport/ws/curl_websocket.h"

namespace qivnet {
namespace {

// Owns both objects and frees them, null included. It is handed around by pointer or reference,
// since a copy would free them twice.
struct KeyCert {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ~KeyCert() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

// A certificate for `name`, signed by `issuer` (self-signed, and a CA, without one).
void MakeCert(const char* name, const KeyCert* issuer, KeyCert* out) {
  out->key = EVP_EC_gen("P-256");
  out->cert = X509_new();
  // Versions count from zero, so 2 means X.509 v3, which the extensions below require.
  X509_set_version(out->cert, 2);
  // Gives each certificate its own serial number, as several share one issuer.
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(out->cert), serial++);
  // Valid from an hour ago to an hour ahead, so the test does not depend on the exact second.
  X509_gmtime_adj(X509_getm_notBefore(out->cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(out->cert), 3600);
  X509_set_pubkey(out->cert, out->key);
  X509_NAME* subject = X509_get_subject_name(out->cert);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  X509_set_issuer_name(out->cert, issuer ? X509_get_subject_name(issuer->cert) : subject);
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer ? issuer->cert : out->cert, out->cert, nullptr, nullptr, 0);
  const std::string san = std::string("DNS:") + name;
  // The CA flag lets the first certificate act as an issuer. The host is matched against the
  // subject alternative name, so the common name alone would not do.
  for (const auto& [nid, value] :
       {std::pair<int, std::string>{NID_basic_constraints, issuer ? "CA:FALSE" : "CA:TRUE"},
        std::pair<int, std::string>{NID_subject_alt_name, san}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    // Stores a copy, -1 meaning at the end, so the extension is freed here.
    X509_add_ext(out->cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Has to come last: the signature covers the fields and extensions set above.
  X509_sign(out->cert, issuer ? issuer->key : out->key, EVP_sha256());
}

// Accepts one TLS connection on loopback with the given certificate; records whether the
// handshake completed.
class TlsServer {
 public:
  explicit TlsServer(const KeyCert& leaf) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, leaf.cert);
    SSL_CTX_use_PrivateKey(ctx_, leaf.key);
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is left at zero, so the system picks a free one, which getsockname then reads back.
    // Listening starts before the thread, so a client can connect as soon as the constructor
    // returns.
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(fd_, 1);
    thread_ = std::thread([this] {
      int conn = accept(fd_, nullptr, nullptr);
      if (conn < 0) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, conn);
      // Gives 1 only for a completed handshake. The connection is then closed without any HTTP
      // answer.
      handshake_ok_ = SSL_accept(ssl) == 1;
      SSL_free(ssl);
      close(conn);
    });
  }
  ~TlsServer() {
    Join();
    close(fd_);
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }
  void Join() {
    // Wakes an accept that is still waiting, so the join cannot hang on a client that did not
    // come. The joinable check allows the second call from the destructor.
    shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }
  // Final only after Join, as the server thread sets it.
  bool handshake_ok() const { return handshake_ok_; }

 private:
  SSL_CTX* ctx_;
  int fd_;
  int port_ = 0;
  std::atomic<bool> handshake_ok_{false};
  std::thread thread_;
};

// Runs the transfer to its end; libcurl's result.
CURLcode RunToEnd(cws_client* client) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    int running = 0;
    curl_multi_perform(client->multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(client->multi, &left)) {
      // The result has to be read before the client is released, since the message belongs to the
      // multi handle.
      if (msg->msg == CURLMSG_DONE) return msg->data.result;
    }
    curl_multi_poll(client->multi, nullptr, 0, 10, nullptr);
  }
  return CURLE_OPERATION_TIMEDOUT;
}

TEST(CwsTlsTest, RefusesAWrongNameOrAnUntrustedIssuer) {
  // The test server writes with OpenSSL's plain socket writes: a client that hung up after
  // refusing the certificate must not end the test process.
  signal(SIGPIPE, SIG_IGN);
  KeyCert ca, right, other_name, self_signed;
  // Each refused certificate is wrong in one respect only: other_name has the right issuer but
  // another name, self_signed the right name but no signature by the CA.
  MakeCert("Test CA", nullptr, &ca);
  MakeCert("media.test", &ca, &right);
  MakeCert("other.test", &ca, &other_name);
  MakeCert("media.test", nullptr, &self_signed);
  char ca_path[] = "/tmp/cws_ca_XXXXXX";
  int ca_fd = mkstemp(ca_path);
  ASSERT_GE(ca_fd, 0);
  FILE* file = fdopen(ca_fd, "w");
  PEM_write_X509(file, ca.cert);
  // Flushes the PEM text and closes the descriptor fdopen took over, so the file is complete
  // before a client reads it.
  fclose(file);

  const struct {
    const char* name;
    const KeyCert* leaf;
    bool handshake;
  } kCases[] = {
      {"signed for the name", &right, true},
      {"another name", &other_name, false},
      {"not signed by the CA", &self_signed, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TlsServer server(*c.leaf);
    cws_client client{};
    // Only the address is pinned; the certificate is still checked against media.test.
    ASSERT_TRUE(cws_open("wss://media.test/app", "127.0.0.1", server.port(), ca_path, &client));
    const CURLcode result = RunToEnd(&client);
    cws_release(&client);
    server.Join();
    if (c.handshake) {
      EXPECT_TRUE(server.handshake_ok());
      // The server hangs up after the handshake, so the transfer need not succeed; it just must
      // not fail on the certificate.
      EXPECT_NE(CURLE_PEER_FAILED_VERIFICATION, result);
    } else {
      EXPECT_EQ(CURLE_PEER_FAILED_VERIFICATION, result);
    }
  }
  unlink(ca_path);
}

}  // namespace
}  // namespace qivnet
