// The connect phase: TLS with a self-signed certificate made here with OpenSSL, and the TLS
// handshake and dial time-outs of our own watchdog.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/http/errors.h"
#include "base/http/transport.h"

namespace vamu::base::http {
namespace {

using namespace std::chrono_literals;

// A listening socket on 127.0.0.1 with an ephemeral port.
int Listen(int backlog, int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero from the braces, so bind lets the kernel pick a free one, and getsockname
  // below reads back which it was.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, backlog);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// A TLS server with a fresh self-signed certificate for 127.0.0.1 that answers "ok" to each
// request, one connection at a time.
class TlsServer {
 public:
  // The thread starts last because Loop uses ctx_ and fd_ without a lock: both must be set before
  // it runs and stay unchanged until it is joined.
  TlsServer() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Validity starts a minute in the past and ends an hour ahead, so the dates are not what makes
    // a client refuse the certificate.
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer and subject are the same name and the key signs its own certificate, which makes it
    // self-signed.
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1");
    X509_add_ext(cert, san, -1);
    X509_EXTENSION_free(san);
    // The signature covers the fields and the extension, so it comes after all of them are set.
    X509_sign(cert, key, EVP_sha256());
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    // The context holds its own references to certificate and key, so the local ones can go.
    X509_free(cert);
    EVP_PKEY_free(key);
    fd_ = Listen(16, &port_);
    thread_ = std::thread([this] { Loop(); });
  }
  ~TlsServer() {
    // The flag is set before the shutdown that wakes a blocked accept. The join comes before the
    // socket is closed and the context freed, since Loop may use both until it returns.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }

 private:
  void Loop() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      // A client that refuses the certificate makes the handshake fail; the connection is then
      // dropped and the loop goes on to the next one.
      if (SSL_accept(ssl) == 1) {
        std::string req;
        char buf[4096];
        // The search runs over all bytes so far, so a blank line split between two reads is still
        // found.
        while (req.find("\r\n\r\n") == std::string::npos) {
          int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
        }
        std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
        SSL_shutdown(ssl);
      }
      // SSL_set_fd leaves the descriptor with the caller, so freeing the SSL does not close it.
      SSL_free(ssl);
      ::close(c);
    }
  }
  SSL_CTX* ctx_;
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

Result<std::unique_ptr<Response>> Get(Transport& t, const std::string& u) {
  auto req = NewRequest("GET", u);
  return t.RoundTrip(Context(), req.value);
}

TEST(ConnectTest, SelfSignedCertificateFailsUnlessChecksAreSkipped) {
  TlsServer srv;
  std::string u = "https://127.0.0.1:" + std::to_string(srv.port()) + "/";
  auto checked = NewClientTransport({});
  Error err = Get(*checked, u).err;
  ASSERT_NE(err, nullptr);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(ErrText(err).rfind("tls: ", 0), 0u) << ErrText(err);
  EXPECT_NE(ErrText(err).find("certificate"), std::string::npos) << ErrText(err);
  // The TCP connection was made before the certificate failed, so this must not count as a dial
  // error.
  EXPECT_FALSE(IsDialError(err));

  TransportConfig cfg;
  cfg.tls = TlsConfig{true};
  auto skipping = NewClientTransport(cfg);
  auto [resp, err2] = Get(*skipping, u);
  ASSERT_EQ(err2, nullptr) << ErrText(err2);
  EXPECT_EQ(resp->statusCode, 200);
  EXPECT_EQ(ReadAll(*resp->body).value, "ok");
}

TEST(ConnectTest, HandshakeAndDialTimeOuts) {
  // A peer that accepts but never speaks TLS.
  int port = 0;
  // Nobody calls accept: the kernel completes the TCP connection from the backlog, so the dial
  // succeeds and the client waits for a TLS answer that never comes.
  int silent = Listen(16, &port);
  TransportConfig cfg;
  cfg.tlsHandshakeTimeout = 200ms;
  auto tr = NewClientTransport(cfg);
  auto t0 = std::chrono::steady_clock::now();
  Error err = Get(*tr, "https://127.0.0.1:" + std::to_string(port) + "/").err;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  EXPECT_EQ(ErrText(err), "http: TLS handshake timeout");
  EXPECT_TRUE(IsTimeout(err));
  ::close(silent);

  // A listener whose accept queue is full drops new connection attempts: the dial times out.
  int full = Listen(0, &port);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, so a connect that finds the queue full returns at once instead of holding up
    // the test.
    int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(f);
  }
  // Gives the fillers' connections time to take up the queue before the measured dial starts.
  std::this_thread::sleep_for(50ms);
  TransportConfig dcfg;
  dcfg.dialer.timeout = 300ms;
  auto dt = NewClientTransport(dcfg);
  t0 = std::chrono::steady_clock::now();
  err = Get(*dt, "http://127.0.0.1:" + std::to_string(port) + "/").err;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  EXPECT_TRUE(IsTimeout(err)) << ErrText(err);
  EXPECT_TRUE(IsDialError(err)) << ErrText(err);
  EXPECT_EQ(ErrText(err), "dial tcp 127.0.0.1:" + std::to_string(port) + ": i/o timeout");
  // The fillers stay open until here so that the queue remains full during the dial.
  for (int f : fillers) ::close(f);
  ::close(full);
}

}  // namespace
}  // namespace vamu::base::http
