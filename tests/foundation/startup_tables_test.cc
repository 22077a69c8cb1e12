/*
 * Runs the foundation start-up once and then compares the tables and constants it leaves behind
 * with literal values. The suite covers media types, API errors and matchers, storage formats,
 * client settings, private addresses and metrics. The tests only read the shared tables, so they
 * may run in any order. Where a table comes from a builder or is used by a function, small inputs
 * also check the rule behind it.
 */
#include <gtest/gtest.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include "foundation/startup/api.h"
#include "foundation/startup/clients.h"
#include "foundation/startup/fh.h"
#include "foundation/startup/iputil.h"
#include "foundation/startup/metrics.h"
#include "foundation/startup/mime.h"
#include "foundation/startup/startup.h"
#include "foundation/startup/tbs.h"

namespace vamu {
namespace {

class StartupTables : public ::testing::Test {
 protected:
  // Googletest calls this once before the suite's first test, not before each one, so the tests
  // share one set of tables.
  static void SetUpTestSuite() { startup::RunFoundation(); }
};

TEST_F(StartupTables, MediaTypes) {
  EXPECT_EQ(mime::mimes().at(".ogg"), "application/ogg");  // beats audio/ogg, which sorts later
  // at() throws for a missing key, so this proves that the type is present with an empty
  // extension, which a lookup with a default could not tell apart.
  EXPECT_EQ(mime::rmimes().at("application/octet-stream"), "");
  EXPECT_EQ(mime::rmimes().at("audio/ogg"), ".oga");

  // The misspelled prefix wins; otherwise byte order; the visiting order does not matter.
  for (const char* table : {R"({"b/x":[".a"],"applicaiton/z":[".a",".z"],"A/y":[".a",".b"]})",
                            R"({"A/y":[".a",".b"],"b/x":[".a"],"applicaiton/z":[".a",".z"]})"}) {
    // Both tables hold the same entries in different orders. Extension .a is claimed by all three
    // types and goes to the misspelled one, although "A/y" sorts before it; .b has a single
    // claimant. In the reverse map, a type with several extensions gets .a rather than .z.
    std::map<std::string, std::string> m, r;
    ASSERT_TRUE(mime::Build(table, m, r));
    EXPECT_EQ(m.at(".a"), "applicaiton/z");
    EXPECT_EQ(m.at(".b"), "A/y");
    EXPECT_EQ(r.at("applicaiton/z"), ".a");
  }
  std::map<std::string, std::string> m, r;
  // The extensions must be a JSON array, so a bare string is refused, and so is text that is cut
  // short.
  EXPECT_FALSE(mime::Build(R"({"a/b":".x"})", m, r));
  EXPECT_FALSE(mime::Build("[1", m, r));
}

TEST_F(StartupTables, ApiValues) {
  const auto& e = api::errors();
  // The comparison is exact: the trailing blank is part of the code.
  EXPECT_EQ(e.EGetUserFailed->ErrCode, "GetUserFailed ");
  EXPECT_EQ(e.EGetUserFailed->Code, 401);
  EXPECT_EQ(e.EInvalidArgs->Err, "invalid argument");
  EXPECT_EQ(e.EIamAuthFailed->ErrCode, "AccessDenied");
  EXPECT_EQ(e.EInternalError->Code, 999);
  EXPECT_EQ(api::uc::tables().ENotFound->Code, 701);
  EXPECT_EQ(api::uc::tables().AllEvents.size(), 18u);
  EXPECT_EQ(api::uc::tables().S3eventMapVamuEvent.at("s3:ObjectCreated:CompleteMultipartUpload"), "mkfile");

  const auto suffix = api::uc::stylerewrite::matchFuncs().at("SUFFIX");
  // The first list holds the value and the second the candidate suffixes. One matching suffix is
  // enough, and an empty candidate list matches nothing, whereas ANY accepts even an empty value
  // with no candidates.
  EXPECT_TRUE(suffix({"a/b.png"}, {".jpg", ".png"}));
  EXPECT_FALSE(suffix({"a/b.gif"}, {".jpg", ".png"}));
  EXPECT_FALSE(suffix({"a/b.png"}, {}));
  EXPECT_TRUE(api::uc::stylerewrite::matchFuncs().at("ANY")({""}, {}));

  const struct {
    const char* host;
    bool ok;
  } hosts[] = {{"*", true},         {"*.example.com", true}, {"a-1.b.c:8080", true}, {"a.b:123456", false},
               {"example", false},  {"A.example", false},    {"*.*.com", false},     {"a.b\n", false}};
  // Accepted are a lone star, a star as the first label, and lower-case dotted names with a port.
  // A single label, an upper-case letter, a second star, a six-digit port and a trailing newline
  // each fail.
  for (const auto& h : hosts) EXPECT_EQ(api::uc::MatchPattern(h.host), h.ok) << h.host;
}

TEST_F(StartupTables, StorageFormatValues) {
  // The numbers in the name fill the four bytes from high to low: 16, 3, 28 and 4 become 0x10,
  // 0x03, 0x1C and 0x04.
  EXPECT_EQ(tbs::proto::Mode16R3N28M4, 0x10031C04u);
  EXPECT_EQ(tbs::proto::Mode17R1N28M4, 0x11011C04u);
  EXPECT_EQ(tbs::proto::Mode0R3N28M4, 0x00031C04u);
  EXPECT_EQ(tbs::proto::Mode1R1N28M4, 0x01011C04u);
  EXPECT_TRUE(tbs::proto::blockCapMap()->empty());
  EXPECT_EQ(tbs::msfproto::errors().ErrAppendStripeReachLimit->Code, 507);
  EXPECT_EQ(base::ErrText(tbs::crc32util::ErrUnmatchedChecksum()), "unmatched crc32");

  // This is the SHA-1 of no bytes at all, which every zero-length entry below must equal.
  const fh::Sha1Sum empty = {0xda, 0x39, 0xa3, 0xee, 0x5e, 0x6b, 0x4b, 0x0d, 0x32, 0x55,
                             0xbf, 0xef, 0x95, 0x60, 0x18, 0x90, 0xaf, 0xd8, 0x07, 0x09};
  EXPECT_EQ(fh::tables().appendZeroSha1, empty);
  EXPECT_EQ(fh::tables().multipartZeroSha1, empty);
  for (const auto& z : fh::tables().zeroSha1) EXPECT_EQ(z, empty);
}

TEST_F(StartupTables, ClientValues) {
  // 28800 seconds is eight hours ahead of UTC.
  EXPECT_EQ(cctime::Location().OffsetSeconds, 28800);
  EXPECT_EQ(kafka::SupportedVersions().size(), 21u);
  EXPECT_EQ(kafka::MinVersion().String(), "0.8.2.0");
  EXPECT_EQ(kafka::MaxVersion().String(), "2.2.0.0");
  EXPECT_TRUE(kafka::ValidClientID("svc.worker_1-a"));
  EXPECT_FALSE(kafka::ValidClientID("a b"));
  // CRC-32C of "123456789" is e3069283.
  uint32_t crc = 0xffffffff;
  // This is the bit-reflected form: the low byte of the register picks the table entry and the
  // rest shifts right. The register starts as all ones and is inverted again at the end, without
  // which the check value would differ.
  for (char c : std::string("123456789")) crc = kafka::castagnoliTable()[(crc ^ uint8_t(c)) & 0xff] ^ (crc >> 8);
  EXPECT_EQ(crc ^ 0xffffffff, 0xe3069283u);
  EXPECT_EQ(mgo3::g_modes().at("secondarypreferred"), 5);

  for (size_t n : {16, 24, 32}) EXPECT_EQ(textencrypt::CheckKeyLength(std::string(n, 'k')), "") << n;
  // This key is 17 bytes long, so it is refused. The message must give the length but not the key;
  // as the key's own text contains "17", the first search alone would not tell the two apart.
  const std::string bad = textencrypt::CheckKeyLength("secret-key-17byte");
  EXPECT_NE(bad.find("17"), std::string::npos);
  EXPECT_EQ(bad.find("secret"), std::string::npos);
  EXPECT_EQ(textencrypt::CheckKeyLength(textencrypt::KEY()), "");
}

TEST_F(StartupTables, PrivateAddresses) {
  const struct {
    const char* ip;
    bool priv;
  } cases[] = {{"10.1.2.3", true},  {"172.31.255.1", true}, {"172.32.0.1", false}, {"192.168.0.9", true},
               {"127.0.0.1", true}, {"169.254.1.1", true},  {"8.8.8.8", false},    {"::1", true},
               {"fe80::1", true},   {"fd00::2", true},      {"2001:db8::1", false}, {"nonsense", false}};
  for (const auto& c : cases) EXPECT_EQ(iputil::IsPrivate(c.ip), c.priv) << c.ip;
  EXPECT_EQ(iputil::idcIPMap().size(), 21u);
}

TEST_F(StartupTables, MetricVectorsRegisteredOnce) {
  const struct {
    const char* name;
    const char* help;
    std::vector<std::string> labels;
    metrics::Kind kind;
  } want[] = {
      {"remote_reload_cfg_status", "Status of loading remote configuration, 0 for failure and 1 for success",
       {"conf_name"}, metrics::Kind::Gauge},
      {"vamu_redis_timeout_total", "Number of redis connection timeout", {"cluster"}, metrics::Kind::Counter},
      {"vamu_redis_commands_duration_milliseconds", "Duration in milliseconds to execute a single command.",
       {"cluster", "cmd"}, metrics::Kind::Histogram},
      {"vamu_redis_connection_pool_total", "Number of total connections in the pool", {"cluster"},
       metrics::Kind::Gauge},
      {"vamu_redis_connection_pool_free", "Number of free connections in the pool", {"cluster"},
       metrics::Kind::Gauge},
      {"vamu_redis_connection_pool_timeout_total", "Number of times a wait timeout occurred in connection pool",
       {"cluster"}, metrics::Kind::Gauge},
  };
  for (const auto& w : want) {
    const auto info = metrics::Info(w.name);
    // The assertion ends the test here, because the lines below dereference info.
    ASSERT_TRUE(info) << w.name;
    EXPECT_EQ(info->help, w.help);
    EXPECT_EQ(info->kind, w.kind) << w.name;
    // Label names are compared in order as well as by content.
    EXPECT_EQ(info->labels, w.labels) << w.name;
    // The registry holds the family: a second family of that name is refused.
    EXPECT_THROW(prometheus::BuildGauge().Name(w.name).Register(metrics::Default()), std::invalid_argument);
  }
  EXPECT_EQ(metrics::Info("vamu_redis_commands_duration_milliseconds")->buckets.size(), 12u);
}

}  // namespace
}  // namespace vamu
