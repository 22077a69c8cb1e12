// The configuration loader: comments stripped, duplicate keys refused, strict decoding into the
// engine's configuration record and into a record with every validation rule.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/config/config.h"
#include "fuzz_util.h"
#include "vamuimport/model/config.h"

using namespace vamu;

namespace {

struct Header {
  std::string name, value;
};
// The unnamed pointer is never read: its type alone selects this overload. Each entry ties a JSON
// key to a member pointer, so renaming a member leaves the accepted key as it was.
inline auto JsonFields(const Header*) {
  using namespace base::json;
  return std::make_tuple(F("name", &Header::name, kKeep, "http_header_name"),
                         F("value", &Header::value, kKeep, "http_header_value"));
}
struct Auth {
  std::string user, pass;
};
inline auto JsonFields(const Auth*) {
  using namespace base::json;
  return std::make_tuple(F("user", &Auth::user), F("pass", &Auth::pass, kKeep, "required_with_parent"));
}
// Mixes narrow, unsigned and floating-point numbers with a map, lists and a nested record, so one
// input can reach many conversions. An int8_t ends at 127, so 200 in "small" does not fit.
struct Conf {
  std::string bucket;
  int8_t small = 0;
  uint16_t port = 0;
  double ratio = 0;
  std::map<std::string, std::string> hosts;
  std::vector<Header> headers;
  Auth auth;
  std::vector<int64_t> sizes;
};
inline auto JsonFields(const Conf*) {
  using namespace base::json;
  return std::make_tuple(F("bucket", &Conf::bucket), F("small", &Conf::small), F("port", &Conf::port),
                         F("ratio", &Conf::ratio), F("hosts", &Conf::hosts), F("headers", &Conf::headers),
                         F("auth", &Conf::auth), F("sizes", &Conf::sizes));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A local static is initialised once per process, so the logger is redirected on the first
  // input, before any loader call runs.
  static bool quiet = (fuzz::QuietLogs(), true);
  (void)quiet;
  // The fuzzer's buffer has no terminating NUL, so the length must travel with the pointer.
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Stripping comments twice changes nothing more.
  std::string trimmed = config::trimComments(in);
  VAMU_FUZZ_CHECK(config::trimComments(trimmed) == trimmed);
  model::Config cfg;
  (void)config::LoadDataWithoutDecrypt(cfg, in);
  Conf conf;
  (void)config::LoadDataWithoutDecrypt(conf, in);
  (void)config::ValidHeaderName(in);
  (void)config::ValidHeaderValue(in);
  return 0;
}
