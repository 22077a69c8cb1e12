/*
 * Runs the configuration through the stages it passes before a start: strict decoding from JSON,
 * defaults and limits for the scheduler and the worker, and the checks of host values. Bad
 * settings fail in one of two ways, and the tests keep them apart: some checks hand back a
 * base::Error whose text is compared, others end the process with code 1 and are run in a child
 * process. The table tests edit one setting of an otherwise acceptable configuration per case, so
 * a failure can come only from that edit. Host values are judged after the scheme has been put in
 * front, which is why many expected texts differ from the input.
 */
#include "vamuimport/model/config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>

#include "base/text.h"
#include "vamuimport/api/endpoint.h"
#include "vamuimport/model/config_check.h"
#include "vamuimport/model/hosts.h"

namespace vamu::model {
namespace {

// The src_* keys, and others of the source such as use_windows_separator, stand beside the rest in
// the JSON but land in c.src. The values differ from zero or empty, so a key that was dropped
// would show in the fields checked below.
TEST(ConfigTest, DecodesEveryKeyStrictlyWithSourceKeysAtTopLevel) {
  Config c;
  const char* text = R"({
    "debug_level": 1, "bind_host": ":8080", "dst_bucket": "b", "dst_access_key": "ak",
    "dst_secret_key": "sk", "dst_prefix": "p/", "dst_file_type": 1, "insert_only": true,
    "src_type": "S3", "src_bucket": "sb", "src_access_key": "sak", "src_secret_key": "ssk",
    "src_prefix": "x/", "ignore_dir": true, "src_endpoint": "s3.local", "src_s3_region": "r1",
    "s3_force_path_style": true, "s3_disable_ssl": true, "insecure_skip_verify": true, "use_https": true,
    "src_objects_count": 12, "src_host": "h", "key_file": "k", "key_file_download_url": "u",
    "key_file_size": 3, "key_file_md5": "m", "tovix_rsf_host": "rsf", "tovix_uc_host": "uc",
    "is_incremental": true, "incremental_mode_interval": 1000, "use_windows_separator": true,
    "work_dirs": ["/a", "/b"], "web_bind_host": "127.0.0.1:1", "scheduler_addr": "http://s:1",
    "input_chan_size": 5, "dump_progress_intervals": 6, "worker_report_intervals": 7,
    "worker_report_timeout": 2000, "worker_goroutine_num": 3, "worker_rate_limit_mb": 9,
    "need_check_md5": true, "del_query_hosts": ["http://d"], "host_retrys": 2, "uc_host": "http://uc",
    "rs_host": "rs1,rs2", "rs_max_try_times": 4, "io_host": "io", "io_max_try_times": 5,
    "region_up_host_map": {"r1": "up1", "r2": "up2"}, "local_file_dir": "/c", "enable_cache": true,
    "file_in_memory_mb": 10, "mode": 1, "is_scheduler": true, "upload_part_size_mb": 4,
    "max_fail_count": 11, "worker_resumable_up_size": 12, "persist_processed_intervals": 13,
    "detect_timeout_intervals": 14, "scheduler_token": "tok"
  })";
  // Strict decoding refuses unknown keys, so a null error here also proves that each key spelled
  // in the text is one the configuration has. The test stops on an error, since the fields would
  // then say nothing.
  ASSERT_EQ(base::json::DecodeStrict(text, c), nullptr);
  EXPECT_EQ(c.src.src_type, "S3");
  EXPECT_EQ(c.src.incremental_mode_interval, 1000);
  EXPECT_TRUE(c.src.use_windows_separator);
  EXPECT_EQ(c.work_dirs, (std::vector<std::string>{"/a", "/b"}));
  // at() throws on an absent key, so a lost region fails the test instead of comparing an empty
  // string.
  EXPECT_EQ(c.region_up_host_map.at("r2"), "up2");
  EXPECT_EQ(c.detect_timeout_intervals, 14u);
  EXPECT_EQ(c.mode, 1u);
  EXPECT_TRUE(c.is_scheduler);
  EXPECT_EQ(c.scheduler_token, "tok");

  struct Bad {
    const char* text;
    const char* want;  // part of the error
  };
  // One case for each way to be refused: an unknown key, a nested object, a negative number for an
  // unsigned field, a quoted number and a single string where a list belongs. The error has to
  // name the key, so that an operator can find it.
  const Bad bad[] = {
      {R"({"no_such_key": 1})", "no_such_key"},
      {R"({"src": {}})", "src"},  // the source settings are not a nested object
      {R"({"dump_progress_intervals": -1})", "dump_progress_intervals"},
      {R"({"worker_goroutine_num": "20"})", "worker_goroutine_num"},
      {R"({"work_dirs": "/a"})", "work_dirs"},
  };
  for (const auto& b : bad) {
    // A fresh target for each text, so values from a decode that stopped halfway cannot reach the
    // next case.
    Config x;
    base::Error err = base::json::DecodeStrict(b.text, x);
    // Stops the test on null, because the next line dereferences err.
    ASSERT_NE(err, nullptr) << b.text;
    EXPECT_NE(err->text().find(b.want), std::string::npos) << err->text();
  }
}

TEST(ConfigTest, BuiltInSettings) {
  EXPECT_TRUE(DefaultUcHost().starts_with("https://"));
  EXPECT_GT(DefaultUcHost().size(), 8u);
  const auto& regions = DefaultRegionUpHostMap();
  EXPECT_EQ(regions.size(), 7u);
  for (const auto& [region, hosts] : regions) {
    // Exactly one comma means two hosts in each region's list.
    EXPECT_EQ(std::count(hosts.begin(), hosts.end(), ','), 1) << region;
    EXPECT_EQ(hosts.find("://"), std::string::npos) << region;  // bare host names
  }
  // The match is exact in case: "S3" is accepted and "s3" is not, while "http" is accepted and
  // "HTTP" is not.
  for (const char* t : {"http", "tovix", "oss", "S3", "local"}) EXPECT_TRUE(IsSupportedSrcType(t)) << t;
  for (const char* t : {"s3", "HTTP", "", "ftp"}) EXPECT_FALSE(IsSupportedSrcType(t)) << t;
}

TEST(HostsTest, CreateEndPointAndValidateHost) {
  struct Case {
    bool https;
    const char* in;
    const char* want;
  };
  const Case endpoints[] = {
      {false, "", ""},
      {true, "", ""},
      {false, "h:80", "http://h:80"},
      {true, "h", "https://h"},
      {true, "http://h", "http://h"},
      {false, "https://h", "https://h"},
      {false, "HTTP://h", "http://HTTP://h"},  // only the lower-case schemes are recognised
  };
  for (const auto& c : endpoints) EXPECT_EQ(api::CreateEndPoint(c.https, c.in), c.want) << c.in;

  const Case lists[] = {
      {false, "", ""},
      {false, " , ,,\t", ""},
      {false, " a.example:1 ,, https://b.example", "http://a.example:1,https://b.example"},
      {true, "a, b", "https://a,https://b"},
      {true, "a,", "https://a"},
      {false, "http://x", "http://x"},
  };
  for (const auto& c : lists) EXPECT_EQ(ValidateHost(c.https, c.in), c.want) << c.in;
}

TEST(HostsTest, KeepsGlobalUnicastAddressesWithAnIpv4Form) {
  // Builds an address in the 4-byte form; mapped below builds the same kind of address in the
  // 16-byte form. The filter has to take both.
  auto v4 = [](std::initializer_list<unsigned char> b) { return InterfaceAddr{std::vector<unsigned char>(b)}; };
  auto mapped = [](unsigned char a, unsigned char b, unsigned char c, unsigned char d) {
    std::vector<unsigned char> ip(16, 0);
    // Ten zero bytes followed by two 0xff bytes mark a 16-byte address as a mapped IPv4 one.
    // Without this marker the last four bytes would be part of a plain IPv6 address.
    ip[10] = ip[11] = 0xff;
    ip[12] = a, ip[13] = b, ip[14] = c, ip[15] = d;
    return InterfaceAddr{ip};
  };
  std::vector<unsigned char> v6(16, 0);
  // This is 2001::1, which is global unicast, so it can be dropped only for having no IPv4 form.
  v6[0] = 0x20, v6[1] = 0x01, v6[15] = 1;
  std::vector<InterfaceAddr> addrs = {
      v4({127, 0, 0, 1}),        // loopback
      v4({10, 1, 2, 3}),         // private ranges are global unicast
      v4({169, 254, 1, 1}),      // link-local
      v4({224, 0, 0, 1}),        // multicast
      v4({0, 0, 0, 0}),          // unspecified
      v4({255, 255, 255, 255}),  // broadcast
      InterfaceAddr{v6},         // IPv6 only
      mapped(192, 0, 2, 7),
      v4({198, 51, 100, 9}),
  };
  // The survivors keep their input order, and the mapped address is printed in dotted form just
  // like the 4-byte ones.
  EXPECT_EQ(FilterGlobalUnicastIPV4(addrs), (std::vector<std::string>{"10.1.2.3", "192.0.2.7", "198.51.100.9"}));
  EXPECT_TRUE(FilterGlobalUnicastIPV4({v4({127, 0, 0, 1})}).empty());
}

// A valid scheduler configuration over a fresh working directory.
class SchedulerConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X characters, so the template has to be a
    // writable array and not a pointer to a literal.
    char tmpl[] = "/tmp/confcheck-XXXXXX";
    dir_ = mkdtemp(tmpl);
    // The bucket, both keys and at least one work directory are required together; clearing one of
    // them makes ApplySchedulerConfig return an error.
    c_.dst_bucket = "b";
    c_.dst_access_key = "ak";
    c_.dst_secret_key = "sk";
    c_.work_dirs = {dir_};
    c_.src.src_type = "http";
  }
  // Runs even when an ASSERT leaves the test body early, so the directory does not outlive a
  // failed test.
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
  // Tests with several cases copy this and edit the copy, which keeps the valid base for the next
  // case.
  Config c_;
};

TEST_F(SchedulerConfigTest, AppliesDefaults) {
  // Goes in with stray blanks and no schemes, to show that ApplySchedulerConfig also rewrites the
  // endpoint list in place and does not only fill in numbers.
  c_.src.src_endpoint = " a ,b";
  ASSERT_EQ(ApplySchedulerConfig(c_), nullptr);
  EXPECT_EQ(c_.dump_progress_intervals, 60u);
  EXPECT_EQ(c_.worker_report_timeout, 3600u);
  EXPECT_EQ(c_.persist_processed_intervals, 6u);
  EXPECT_EQ(c_.detect_timeout_intervals, 60u);
  EXPECT_EQ(c_.input_chan_size, 1000);
  EXPECT_EQ(c_.uc_host, DefaultUcHost());
  EXPECT_EQ(c_.rs_max_try_times, 3u);
  EXPECT_EQ(c_.src.src_endpoint, "http://a,http://b");

  // Starts from a configuration that already has its defaults, then moves three numbers to the
  // edge of their ranges: 1800 is the largest dump interval and also the smallest report timeout,
  // and 1000000 is the largest channel size. The values one step beyond, 1801, 1799 and 1000001,
  // are refused in the tests that follow.
  Config kept = c_;
  kept.dump_progress_intervals = 1800;
  kept.worker_report_timeout = 1800;
  kept.input_chan_size = 1000000;
  kept.uc_host = "http://uc";
  ASSERT_EQ(ApplySchedulerConfig(kept), nullptr);
  EXPECT_EQ(kept.dump_progress_intervals, 1800u);
  EXPECT_EQ(kept.worker_report_timeout, 1800u);
  EXPECT_EQ(kept.input_chan_size, 1000000);
  EXPECT_EQ(kept.uc_host, "http://uc");
}

TEST_F(SchedulerConfigTest, ReturnsTheErrorsOfItsChecks) {
  // A regular file inside the work directory, for the case that names it as a work directory. The
  // temporary stream closes at the end of the statement, so the file exists before the cases run.
  std::ofstream(dir_ + "/file") << "x";
  struct Case {
    // std::function is used because some edits capture the fixture to reach dir_, and a capturing
    // lambda does not convert to a function pointer.
    std::function<void(Config&)> edit;
    std::string want;
  };
  // The four required settings share one message, which does not say which of them is empty. The
  // number in a work directory error is its position counted from one: a path appended after the
  // valid dir_ is reported as ":2", and one that replaces the list as ":1".
  const std::vector<Case> cases = {
      {[](Config& c) { c.dst_bucket.clear(); }, "invalid conf, check bucket, access_key, secret_key, work_dirs"},
      {[](Config& c) { c.dst_access_key.clear(); }, "invalid conf, check bucket, access_key, secret_key, work_dirs"},
      {[](Config& c) { c.dst_secret_key.clear(); }, "invalid conf, check bucket, access_key, secret_key, work_dirs"},
      {[](Config& c) { c.work_dirs.clear(); }, "invalid conf, check bucket, access_key, secret_key, work_dirs"},
      {[](Config& c) { c.src.src_type = "s3"; }, "not implement src_type:s3"},
      {[](Config& c) { c.src.src_type = ""; }, "not implement src_type:"},
      {[&](Config& c) { c.work_dirs.push_back(dir_ + "/missing"); },
       "invalid :2 workDir:" + dir_ + "/missing ,err: open " + dir_ + "/missing: no such file or directory"},
      {[&](Config& c) { c.work_dirs = {dir_ + "/file"}; },
       "invalid :1 workDir:" + dir_ + "/file ,err: open " + dir_ + "/file: not a directory"},
      {[](Config& c) { c.dump_progress_intervals = 1801; },
       "invalid conf, too large dump_progress_intervals,the max value should not large than 1800"},
      {[](Config& c) { c.input_chan_size = 1000001; },
       "invalid conf, too large input_chan_size,the max value should not large than 1000000"},
  };
  for (const auto& tc : cases) {
    // A copy for each case, so that an edit and any defaults applied to it end with the case.
    Config c = c_;
    tc.edit(c);
    base::Error err = ApplySchedulerConfig(c);
    ASSERT_NE(err, nullptr) << tc.want;
    // Compares the whole text, so a change of wording in these errors has to be made here too.
    EXPECT_EQ(err->text(), tc.want);
  }
}

TEST_F(SchedulerConfigTest, FatalChecksEndTheProcess) {
  struct Case {
    std::function<void(Config&)> edit;
    const char* want;
  };
  // These settings end the process instead of returning an error. The expected text is a pattern
  // searched for in the child's standard error, so it may be just a part of the message.
  const std::vector<Case> cases = {
      {[](Config& c) { c.worker_report_timeout = 1799; }, "worker_report_timeout should not less than 1800 second"},
      {[](Config& c) { c.src.src_type = "local", c.mode = 1; },
       "src_type local must work at model 0 or specify key_file"},
      {[](Config& c) { c.input_chan_size = -1; }, "input_chan_size should not be negative: -1"},
      {[](Config& c) { c.src.src_objects_count = -5; }, "src_objects_count should not be negative: -5"},
      {[](Config& c) { c.src.key_file_size = -1; }, "key_file_size should not be negative: -1"},
  };
  for (const auto& tc : cases) {
    Config c = c_;
    tc.edit(c);
    // The call runs in a child process, so the exit does not end the test program and c stays
    // unchanged here.
    EXPECT_EXIT(ApplySchedulerConfig(c), ::testing::ExitedWithCode(1), tc.want);
  }
  // A local source is fine in mode 0, or with a key file.
  Config local = c_;
  local.src.src_type = "local";
  EXPECT_EQ(ApplySchedulerConfig(local), nullptr);
  // Mode 1 with a local source is the combination refused in the table above; the key file set on
  // the next line is what makes it acceptable.
  local.mode = 1;
  local.src.key_file = "keys";
  EXPECT_EQ(ApplySchedulerConfig(local), nullptr);
}

TEST(WorkerConfigTest, AppliesDefaultsToZeroValues) {
  Config c;
  ApplyWorkerDefaults(c);
  EXPECT_EQ(c.worker_goroutine_num, 20);
  EXPECT_EQ(c.worker_report_intervals, 1200u);
  EXPECT_EQ(c.worker_rate_limit_mb, 1024);
  // The limit is kept in megabytes and shifted left by 20 to get bytes: 1024 becomes 1073741824.
  EXPECT_EQ(WorkerRateLimitBytes(c), 1024LL << 20);
  EXPECT_EQ(c.max_fail_count, 10000);
  EXPECT_EQ(c.worker_resumable_up_size, 1073741824);
  EXPECT_EQ(c.upload_part_size_mb, 8);
  EXPECT_EQ(c.file_in_memory_mb, 16);
  EXPECT_EQ(c.io_max_try_times, 3u);

  Config neg;
  // For these two keys a negative value counts as unset, like zero. The goroutine number, rate
  // limit, failure count and resumable size instead end the process when negative, as the next
  // test shows.
  neg.upload_part_size_mb = -3;  // "0 or less" keys take their default
  neg.file_in_memory_mb = -1;
  // A small positive value is kept, since the defaults are not lower limits.
  neg.worker_goroutine_num = 2;
  neg.max_fail_count = 2;
  ApplyWorkerDefaults(neg);
  EXPECT_EQ(neg.upload_part_size_mb, 8);
  EXPECT_EQ(neg.file_in_memory_mb, 16);
  EXPECT_EQ(neg.worker_goroutine_num, 2);
  EXPECT_EQ(neg.max_fail_count, 2);
}

TEST(WorkerConfigTest, RefusesNegativeValuesNamingTheKey) {
  struct Case {
    std::function<void(Config&)> edit;
    const char* want;
  };
  // The last case is positive but too large to convert: 2^50 megabytes shifted left by 20 would be
  // 2^70 bytes, which does not fit in 64 bits.
  const std::vector<Case> cases = {
      {[](Config& c) { c.worker_goroutine_num = -1; }, "worker_goroutine_num should not be negative: -1"},
      {[](Config& c) { c.worker_rate_limit_mb = -2; }, "worker_rate_limit_mb should not be negative: -2"},
      {[](Config& c) { c.max_fail_count = -3; }, "max_fail_count should not be negative: -3"},
      {[](Config& c) { c.worker_resumable_up_size = -4; }, "worker_resumable_up_size should not be negative: -4"},
      {[](Config& c) { c.worker_rate_limit_mb = int64_t{1} << 50; }, "too large worker_rate_limit_mb"},
  };
  for (const auto& tc : cases) {
    // The other fields are left unset and take their defaults, so only the edited key can end the
    // child.
    Config c;
    tc.edit(c);
    EXPECT_EXIT(ApplyWorkerDefaults(c), ::testing::ExitedWithCode(1), tc.want);
  }
}

TEST(WorkerConfigTest, SchedulerAddrIsAnHttpUrlWithAHost) {
  for (const char* ok : {"http://127.0.0.1:9000", "https://sched.example", "http://[::1]:80/base"}) {
    EXPECT_EQ(CheckSchedulerAddr(ok), nullptr) << ok;
  }
  for (const char* bad : {"", "127.0.0.1:9000", "sched.example", "ftp://sched.example", "http://", "http://%zz",
                          "http:///path"}) {
    base::Error err = CheckSchedulerAddr(bad);
    ASSERT_NE(err, nullptr) << bad;
    EXPECT_NE(err->text().find("scheduler_addr"), std::string::npos) << err->text();
  }
}

// Every key whose hosts a client takes as the base of its URLs, with a host that no call can
// reach in the form in which the key is used: the check at load names the key and the host in
// that form, for the role that reads the key, and passes the role that does not.
TEST(HostKeysTest, AHostThatIsNotAUrlIsRefusedNamingItsKey) {
  // A role here is a part of the program that reads a key, not a setting. kBoth marks keys that
  // the scheduler and the worker each read.
  enum Role { kScheduler, kWorker, kBoth };
  struct Case {
    Role role;  // the role that reads the key
    std::function<void(Config&)> edit;
    const char* want;
  };
  const Case cases[] = {
      {kScheduler, [](Config& c) { c.uc_host = "127.0.0.1:19401"; },
       R"(invalid conf, uc_host: invalid host "127.0.0.1:19401": first path segment in URL cannot contain colon)"},
      {kScheduler, [](Config& c) { c.uc_host = "uc.example:80"; },
       R"(invalid conf, uc_host: invalid host "uc.example:80": not an http or https URL with a host)"},
      {kScheduler, [](Config& c) { c.uc_host = "uc.example"; },
       R"(invalid conf, uc_host: invalid host "uc.example": not an http or https URL with a host)"},
      {kScheduler, [](Config& c) { c.rs_host = "rs1, rs 2"; },
       R"(invalid conf, rs_host: invalid host "http://rs 2": invalid character " " in host name)"},
      {kWorker, [](Config& c) { c.scheduler_addr = "127.0.0.1:19401"; },
       R"(invalid conf, scheduler_addr: invalid host "127.0.0.1:19401": first path segment)"},
      {kWorker, [](Config& c) { c.del_query_hosts = {"http://d1", "127.0.0.1:19402"}; },
       R"(invalid conf, del_query_hosts: invalid host "127.0.0.1:19402": first path segment)"},
      {kWorker, [](Config& c) { c.del_query_hosts = {"localhost:19402"}; },
       R"(invalid conf, del_query_hosts: invalid host "localhost:19402": not an http or https URL with a host)"},
      {kWorker, [](Config& c) { c.io_host = "io1,io2:x"; },
       R"(invalid conf, io_host: invalid host "http://io2:x": invalid port ":x" after host)"},
      {kBoth, [](Config& c) { c.region_up_host_map = {{"z0", "up0"}, {"z1", "up1, http://up%zz"}}; },
       R"(invalid conf, region_up_host_map/z1: invalid host "http://up%zz": invalid URL escape "%zz")"},
      // Named as logs show URLs: no password.
      {kWorker, [](Config& c) { c.del_query_hosts = {"ftp://user:secret@d"}; },
       R"(invalid conf, del_query_hosts: invalid host "ftp://d": not an http or https URL with a host)"},
      {kScheduler, [](Config& c) { c.uc_host = "http://user:secret@uc:x"; },
       R"(invalid conf, uc_host: invalid host "http://uc:x": invalid port ":x" after host)"},
      // No host: a scheme alone stays as it is.
      {kScheduler, [](Config& c) { c.uc_host = "http://"; },
       R"(invalid conf, uc_host: invalid host "http://": not an http or https URL with a host)"},
      {kScheduler, [](Config& c) { c.rs_host = "rs1,https://"; },
       R"(invalid conf, rs_host: invalid host "https://": not an http or https URL with a host)"},
      {kBoth, [](Config& c) { c.region_up_host_map = {{"z0", "http://:80"}}; },
       R"(invalid conf, region_up_host_map/z0: invalid host "http://:80": not an http or https URL with a host)"},
      // A scheme that is not a lower-case "http://" or "https://" gets a second one in front where
      // the key goes through CreateEndPoint (uc_host for the bucket's regions).
      {kScheduler, [](Config& c) { c.uc_host = "HTTP://127.0.0.1:19401"; },
       R"(invalid conf, uc_host: invalid host "http://HTTP://127.0.0.1:19401": a second scheme after the first)"},
      {kScheduler, [](Config& c) { c.rs_host = "rs1, Https://rs2"; },
       R"(invalid conf, rs_host: invalid host "http://Https://rs2": a second scheme after the first)"},
      {kWorker, [](Config& c) { c.io_host = "HTTP://io1"; },
       R"(invalid conf, io_host: invalid host "http://HTTP://io1": a second scheme after the first)"},
      {kBoth, [](Config& c) { c.region_up_host_map = {{"z0", "up0,ftp://up1"}}; },
       R"(invalid conf, region_up_host_map/z0: invalid host "http://ftp://up1": a second scheme after the first)"},
      // The source's hosts, in the form its clients use.
      {kScheduler, [](Config& c) { c.src.src_endpoint = "HTTP://files.example/base"; },
       R"(invalid conf, src_endpoint: invalid host "http://HTTP://files.example/base": a second scheme)"},
      {kScheduler, [](Config& c) { c.src.key_file_download_url = "Https://files.example/keys?t=1"; },
       R"(invalid conf, key_file_download_url: invalid host "http://Https://files.example/keys": a second)"},
      {kScheduler, [](Config& c) { c.src.tovix_uc_host = "http://"; },
       R"(invalid conf, tovix_uc_host: invalid host "http://": not an http or https URL with a host)"},
      {kScheduler, [](Config& c) { c.src.tovix_rsf_host = "rsf:x"; },
       R"(invalid conf, tovix_rsf_host: invalid host "http://rsf:x": invalid port ":x" after host)"},
  };
  // Hosts that work: bare hosts where a scheme is put in front, URLs with a path or a port.
  auto valid = [] {
    // Has to pass for every role, or the cases below could fail for a reason other than their
    // edit.
    Config c;
    c.uc_host = "https://uc.example";
    c.rs_host = " rs1:9000, https://rs2 ,";
    c.scheduler_addr = "http://127.0.0.1:9000/base";
    c.del_query_hosts = {"http://d1", "https://[::1]:80", "HTTP://d2"};  // used as they stand
    c.io_host = "io1,http://io2/path";
    c.region_up_host_map = {{"z0", "127.0.0.1:19403"}, {"z1", " , "}};  // the role refuses z1 itself
    c.src.src_endpoint = "files.example:8080/base";
    // The second "://" is inside the query, so it must not be taken for a doubled scheme.
    c.src.key_file_download_url = "https://files.example/keys?next=http://x";
    c.src.tovix_uc_host = "uc.example";
    return c;
  };
  // Mode 0 reads the keys of both roles in one process. In mode 1 is_scheduler picks the role, so
  // the three pairs are both roles, the scheduler alone and the worker alone.
  const std::pair<uint32_t, bool> roles[] = {{0, false}, {1, true}, {1, false}};  // mode, is_scheduler
  for (auto [mode, isScheduler] : roles) {
    // The flag decides which scheme a bare source host gets, and these hosts have to pass with
    // either.
    for (bool useHttps : {false, true}) {
      Config c = valid();
      c.mode = mode;
      c.is_scheduler = isScheduler;
      c.src.use_https = useHttps;
      EXPECT_EQ(CheckHostKeys(c), nullptr) << mode << isScheduler << useHttps;
    }
  }
  for (const auto& tc : cases) {
    for (auto [mode, isScheduler] : roles) {
      Config c = valid();
      c.mode = mode;
      c.is_scheduler = isScheduler;
      tc.edit(c);
      // Tells whether this start reads the edited key. For a kWorker case in mode 1, is_scheduler
      // true compares false with true and gives no, while is_scheduler false gives yes. Mode 0 and
      // kBoth give yes at once.
      const bool reads = mode == 0 || tc.role == kBoth || (tc.role == kScheduler) == isScheduler;
      base::Error err = CheckHostKeys(c);
      // A bad host in a key that the role does not read must not stop its start, so one file can
      // serve both roles.
      if (!reads) {
        EXPECT_EQ(err, nullptr) << tc.want << " mode " << mode << " is_scheduler " << isScheduler;
        continue;
      }
      ASSERT_NE(err, nullptr) << tc.want << " mode " << mode << " is_scheduler " << isScheduler;
      EXPECT_NE(err->text().find(tc.want), std::string::npos) << err->text();
      // Checked for every case, though only the two with a password in the URL could fail it.
      EXPECT_EQ(err->text().find("secret"), std::string::npos) << err->text();
    }
  }
  // A local source reads no src_endpoint.
  Config local = valid();
  local.src.src_type = "local";
  local.src.src_endpoint = "HTTP://unused";
  EXPECT_EQ(CheckHostKeys(local), nullptr);
  // scheduler_addr: a worker alone needs one; in mode 0 it may be left out.
  Config alone = valid();
  // is_scheduler keeps its default of false, so mode 1 makes this a worker without a scheduler in
  // the same process.
  alone.mode = 1;
  alone.scheduler_addr.clear();
  ASSERT_NE(CheckHostKeys(alone), nullptr);
  EXPECT_NE(CheckHostKeys(alone)->text().find("scheduler_addr is empty"), std::string::npos);
  Config both = alone;
  both.mode = 0;
  EXPECT_EQ(CheckHostKeys(both), nullptr);
  // A host of 100,000 characters is cut in the error, which the start's fatal line shows whole.
  Config longHost = both;
  longHost.rs_host = "HTTP://" + std::string(100000, 'r');
  base::Error err = CheckHostKeys(longHost);
  ASSERT_NE(err, nullptr);
  // rfind with position 0 can match only at the start, so this tests a prefix without searching
  // the rest of the text.
  EXPECT_EQ(err->text().rfind(R"(invalid conf, rs_host: invalid host "http://HTTP://rrr)", 0), 0u)
      << err->text().substr(0, 100);
  // Twice the limit leaves room for the words around the shortened host, yet is meant to stay far
  // below the 100,000 characters put in.
  EXPECT_LT(err->text().size(), 2 * base::kLogTextBytes);
}

TEST(RegionMapTest, NormalisesInPlaceAndRefusesEmptyValues) {
  std::map<std::string, std::string> m = {{"r1", " up1 , https://up2"}, {"r2", "up3"}};
  ValidateRegionUpHostMap(true, m);
  EXPECT_EQ(m.at("r1"), "https://up1,https://up2");
  EXPECT_EQ(m.at("r2"), "https://up3");
  std::map<std::string, std::string> empty;
  // A map without zones is accepted; only a zone whose list holds no host is refused.
  EXPECT_TRUE(ValidateRegionUpHostMap(false, empty).empty());
  // One zone without a host is enough to end the process even though r1 is valid, and the message
  // names that zone.
  std::map<std::string, std::string> bad = {{"r1", "up1"}, {"zone-9", " , ,"}};
  EXPECT_EXIT(ValidateRegionUpHostMap(false, bad), ::testing::ExitedWithCode(1),
              "There is no valid host found in region_up_host_map for zone: zone-9");
}

TEST(SourceConfigTest, IncrementalModeInterval) {
  Src s;
  ApplyIncrementalModeInterval(s);
  // An interval left unset becomes 7200 seconds.
  EXPECT_EQ(s.incremental_mode_interval, 7200);
  // The lower limit itself is allowed; 899, one less, is the first value in the loop below.
  s.incremental_mode_interval = 900;
  ApplyIncrementalModeInterval(s);
  EXPECT_EQ(s.incremental_mode_interval, 900);
  // The -1 shows that a negative interval is refused and not taken as unset.
  for (int64_t v : {899, 600, -1}) {
    Src x;
    x.incremental_mode_interval = v;
    EXPECT_EXIT(ApplyIncrementalModeInterval(x), ::testing::ExitedWithCode(1),
                "incremental_mode_interval should not less than 900 second");
  }
}

}  // namespace
}  // namespace vamu::model
