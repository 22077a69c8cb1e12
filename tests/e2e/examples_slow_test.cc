// examples/local.conf runs against the stand-in platform with only the keys changed that its
// comment names under "To run it against the stand-in platform ... change:", each given a value
// of this test's stand-in, tree and ports; every file of the tree arrives under the example's
// destination prefix.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/import_job.h"
#include "vamuimport/source/source_test_util.h"

namespace vamu::testing {
namespace {

const std::string kExamples = std::string(VAMU_SOURCE_DIR) + "/examples/";

std::string Q(const std::string& s) { return "\"" + s + "\""; }

// The keys that the comment lines "#   key, key: what to give" under the stand-in heading name.
std::vector<std::string> KeysToChange(const std::string& text) {
  std::vector<std::string> keys;
  std::istringstream in(text);
  std::string line;
  bool inList = false;
  while (std::getline(in, line)) {
    if (line.starts_with("# To run it against the stand-in platform")) {
      inList = true;
      continue;
    }
    if (!inList) continue;
    if (!line.starts_with("#   ")) break;
    std::string names = line.substr(4, line.find(':') - 4);
    std::istringstream list(names);
    for (std::string k; std::getline(list, k, ',');) keys.push_back(k.substr(k.find_first_not_of(' ')));
  }
  return keys;
}

// Replaces the line that holds key (commented out or not) with "key": value, keeping the
// line's indentation and trailing comma; false when no line holds it.
bool SetKey(std::string& text, const std::string& key, const std::string& value) {
  std::istringstream in(text);
  std::string out, line;
  bool found = false;
  while (std::getline(in, line)) {
    size_t lead = line.find_first_not_of(' ');
    std::string body = lead == std::string::npos ? "" : line.substr(lead);
    if (body.starts_with("# ")) body = body.substr(2);
    if (!found && body.starts_with(Q(key) + ":")) {
      found = true;
      line = std::string(lead, ' ') + Q(key) + ": " + value + (line.ends_with(",") ? "," : "");
    }
    out += line + "\n";
  }
  text = out;
  return found;
}

TEST(Examples, LocalConfRunsAgainstTheStandinWithTheKeysItsCommentNames) {
  ImportJob job;
  ASSERT_EQ(job.StartStandin(), nullptr);
  auto files = job.WriteTree(12, 3000);
  job.dir.Mkdir("work");
  const std::string sched = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
  const std::map<std::string, std::string> values = {
      {"dst_bucket", Q("bucket")},
      {"dst_access_key", Q(ImportJob::kAccessKey)},
      {"dst_secret_key", Q(ImportJob::kSecretKey)},
      {"uc_host", Q(job.S().ports().uc)},
      {"src_prefix", Q(job.dir.path("tree/"))},
      {"work_dirs", "[" + Q(job.dir.path("work")) + "]"},
      {"bind_host", Q(sched)},
      {"scheduler_addr", Q("http://" + sched)},
      {"web_bind_host", Q("127.0.0.1:" + std::to_string(FreeLoopbackPort()))},
  };

  std::string conf = source::testing::ReadFile(kExamples + "local.conf");
  std::set<std::string> named;
  for (const auto& k : KeysToChange(conf)) named.insert(k);
  std::set<std::string> known;
  for (const auto& [k, v] : values) known.insert(k);
  ASSERT_EQ(named, known) << "the keys the example's comment names to change";
  for (const auto& [k, v] : values) ASSERT_TRUE(SetKey(conf, k, v)) << k;

  auto p = job.Run(conf, "local-example");
  auto successes = job.WaitForSuccesses(files.size(), *p, std::chrono::seconds(120));
  EXPECT_EQ(successes.size(), files.size()) << p->Log();
  for (const auto& [name, data] : files) EXPECT_EQ(job.S().Object("bucket", "photos/" + name), data) << name;
}

}  // namespace
}  // namespace vamu::testing
