// The service framework's argument binders: one text into a typed value (strconv), URL path
// segments into a record (flag), form values of a query and a body into a record (formutil).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/http/request.h"
#include "foundation/rpcsvc/flag/flag.h"
#include "foundation/rpcsvc/formutil/formutil.h"
#include "foundation/rpcsvc/strconv/strconv.h"
#include "fuzz_util.h"

using namespace vamu;

namespace {

struct Inner {
  std::vector<int32_t> ids;
  std::string tag;
};
// The pointer parameter has no name and is never read; its type alone picks this overload over the
// one for Args.
inline auto BindFields(const Inner*) {
  using namespace rpcsvc;
  return std::make_tuple(Field("Ids", &Inner::ids, R"(json:"ids")"), Field("Tag", &Inner::tag, R"(json:"tag,default")"));
}

// Mixes signed, unsigned, floating, optional, shared pointer, byte vector and nested fields, so
// that one input drives many conversions.
struct Args {
  std::string key;
  bool HasKey = false;
  std::vector<char> data;
  int8_t i8 = 0;
  uint16_t u16 = 0;
  int64_t i64 = 0;
  uint64_t u64 = 0;
  float f = 0;
  double d = 0;
  bool b = false;
  std::optional<int> opt;
  std::shared_ptr<uint32_t> ptr;
  std::string enc;
  Inner inner;
};
inline auto BindFields(const Args*) {
  using namespace rpcsvc;
  // Each tag string holds a flag part, a json part or both, and the calls below pass "flag" or
  // "json" to choose. The base64 option stands only in the flag parts of Data and Enc.
  return std::make_tuple(Field("Key", &Args::key, R"(flag:"_" json:"key,has")"), Field("HasKey", &Args::HasKey),
                         Field("Data", &Args::data, R"(flag:"data,base64" json:"data")"),
                         Field("I8", &Args::i8, R"(flag:"i8" json:"i8")"),
                         Field("U16", &Args::u16, R"(flag:"u16,default" json:"u16,default")"),
                         Field("I64", &Args::i64, R"(flag:"i64" json:"i64,omitempty")"),
                         Field("U64", &Args::u64, R"(flag:"u64" json:"u64")"), Field("F", &Args::f, R"(flag:"f" json:"f")"),
                         Field("D", &Args::d, R"(flag:"d" json:"d")"), Field("B", &Args::b, R"(flag:"b" json:"b")"),
                         Field("Opt", &Args::opt, R"(flag:"opt" json:"opt")"),
                         Field("Ptr", &Args::ptr, R"(flag:"ptr" json:"ptr")"),
                         Field("Enc", &Args::enc, R"(flag:"enc,base64" json:"enc")"), Embed("Inner", &Args::inner));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  // Any width in the range can come up, such as 13, not just 8, 16, 32 and 64. The order of the
  // Consume calls fixes how input bytes map to values, so changing it gives saved corpus inputs
  // another meaning.
  int bits = fdp.ConsumeIntegralInRange<int>(8, 64);  // the widths the parsers take
  std::string text = fdp.ConsumeRandomLengthString(256);
  std::string query = fdp.ConsumeRandomLengthString(1024);
  std::string body = fdp.ConsumeRemainingBytesAsString();

  bool b;
  int64_t i;
  uint64_t u;
  double d;
  (void)strconv::ParseBool(text, &b);
  (void)strconv::ParseInt(text, bits, &i);
  (void)strconv::ParseUint(text, bits, &u);
  (void)strconv::ParseFloat(text, bits, &d);

  // Path segments, as the command routes split "/op/main/k1/v1".
  std::vector<std::string> segs;
  // Empty segments are kept: "/op/main" gives "", "op", "main", and an empty query gives one empty
  // segment, so segs is never empty.
  for (size_t pos = 0;;) {
    size_t slash = query.find('/', pos);
    segs.push_back(query.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos));
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  Args a;
  (void)flag::ParseValue(&a, segs, "flag");

  // A fresh record, so nothing bound from the path segments carries over.
  Args f;
  // err is not checked, so the binder also runs on the vals that come with a failed parse.
  auto [vals, err] = base::url::ParseQuery(query);
  (void)formutil::ParseValue(&f, vals, "json");

  // text goes in unescaped, so the URL may be refused; the form step is then skipped.
  auto req = base::http::NewRequest("POST", "http://h.example/form?" + text, body);
  if (!req.err) {
    req.value.header.Set("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
    Args p;
    (void)formutil::ParseForm(&p, req.value, bits % 2 == 0);
  }
  // Binding errors are expected and dropped; only a crash or sanitizer report counts as a finding.
  return 0;
}
