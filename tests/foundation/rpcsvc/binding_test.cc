// Argument binding: one text into a typed value, path segments and form values into records.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "base/http/request.h"
#include "foundation/errors/errors.h"
#include "foundation/rpcsvc/flag/flag.h"
#include "foundation/rpcsvc/formutil/formutil.h"
#include "foundation/rpcsvc/strconv/strconv.h"

namespace vamu {
namespace {

// The innermost cause's text, as the handler replies it.
std::string Cause(const base::Error& err) {
  base::Error e = err;
  while (auto* info = dynamic_cast<const errors::ErrorInfo*>(e.get())) {
    // An ErrorInfo without a cause, or one that names itself as its cause, ends the walk. Without
    // the second test the loop would stay on the same error forever.
    if (!info->Why || info->Why == e) break;
    e = info->Why;
  }
  return base::ErrText(errors::Err(e));
}

// Has its own ParseValue, which the binding must call. The added mark proves that it ran: "x"
// arrives as "x!".
struct Upper {
  std::string v;
  base::Error ParseValue(std::string_view s) {
    if (s.empty()) return base::NewError("empty");
    v = std::string(s) + "!";
    return nullptr;
  }
};

TEST(Strconv, ValuesByType) {
  // Starts as true so that the next check can tell a failed parse that writes false from one that
  // leaves the old value.
  bool b = true;
  EXPECT_NE(strconv::ParseValue(&b, "yes"), nullptr);
  EXPECT_FALSE(b);
  EXPECT_EQ(strconv::ParseValue(&b, "T"), nullptr);
  EXPECT_TRUE(b);

  struct IntCase {
    std::string_view text;
    int64_t want;
    std::string err;
  };
  // Text out of range reports an error and still stores the nearest limit, so 300 becomes 127 in
  // an int8_t. Text that is no number stores 0.
  for (const auto& c : std::vector<IntCase>{
           {"127", 127, ""},
           {"-128", -128, ""},
           {"300", 127, "strconv.ParseInt: parsing \"300\": value out of range"},
           {"-300", -128, "strconv.ParseInt: parsing \"-300\": value out of range"},
           {"1x", 0, "strconv.ParseInt: parsing \"1x\": invalid syntax"},
           {"", 0, "strconv.ParseInt: parsing \"\": invalid syntax"},
       }) {
    // No case expects 5, so each comparison also shows that the value was written, even when
    // parsing failed.
    int8_t v = 5;
    base::Error err = strconv::ParseValue(&v, c.text);
    EXPECT_EQ(v, c.want) << c.text;
    EXPECT_EQ(base::ErrText(err), c.err.empty() ? "<nil>" : c.err) << c.text;
  }
  uint16_t u = 0;
  // Unsigned parsing accepts no sign, not even a plus.
  EXPECT_EQ(base::ErrText(strconv::ParseValue(&u, "+1")), "strconv.ParseUint: parsing \"+1\": invalid syntax");
  EXPECT_NE(strconv::ParseValue(&u, "70000"), nullptr);
  EXPECT_EQ(u, 65535);
  uint64_t big = 0;
  EXPECT_EQ(strconv::ParseValue(&big, "18446744073709551615"), nullptr);
  EXPECT_EQ(big, std::numeric_limits<uint64_t>::max());

  double d = 0;
  EXPECT_EQ(strconv::ParseValue(&d, "-1.5e3"), nullptr);
  EXPECT_EQ(d, -1500);
  EXPECT_NE(strconv::ParseValue(&d, " 1"), nullptr);
  float f = 0;
  // 1e39 would fit a double but exceeds the largest float, about 3.4e38, so the range is judged by
  // the type of the target.
  EXPECT_EQ(base::ErrText(strconv::ParseValue(&f, "1e39")), "strconv.ParseFloat: parsing \"1e39\": value out of range");

  std::optional<int> opt;
  EXPECT_EQ(strconv::ParseValue(&opt, "7"), nullptr);
  EXPECT_EQ(opt, 7);
  std::vector<uint8_t> bytes;
  EXPECT_EQ(strconv::ParseValue(&bytes, "ab"), nullptr);
  EXPECT_EQ(bytes, (std::vector<uint8_t>{'a', 'b'}));
  // A byte vector takes the text as it is, but a vector of another element type cannot be filled
  // from one text and is refused.
  std::vector<int> ints;
  EXPECT_EQ(strconv::ParseValue(&ints, "1"), base::Errno(EINVAL));
  Upper up;
  EXPECT_EQ(strconv::ParseValue(&up, "x"), nullptr);
  EXPECT_EQ(up.v, "x!");
  struct Plain {};
  Plain p;
  EXPECT_EQ(strconv::ParseValue(&p, "x"), base::Errno(EINVAL));
}

// Size and HasKey start with values other than zero and false so that a test can see them being
// reset.
struct CmdArgs {
  std::string Main;
  int64_t Size = 9;
  std::string Key;
  bool HasKey = true;
  std::vector<uint8_t> Blob;
  std::string Name;
};
// The "_" field takes the segment right after the operation, and the others are found by name.
// With "has", the presence of the argument is stored in the bool named Has plus the field's name,
// which must be listed here too although it has no tag. With "default", the old value stays when
// the argument is missing.
inline auto BindFields(const CmdArgs*) {
  using namespace rpcsvc;
  return std::make_tuple(Field("Main", &CmdArgs::Main, R"(flag:"_")"),
                         Field("Size", &CmdArgs::Size, R"(flag:"size")"),
                         Field("Key", &CmdArgs::Key, R"(flag:"key,has")"), Field("HasKey", &CmdArgs::HasKey),
                         Field("Blob", &CmdArgs::Blob, R"(flag:"blob,base64")"),
                         Field("Name", &CmdArgs::Name, R"(flag:"name,base64,default")"));
}

// Differs from the Size field of CmdArgs only by the default option, so the two can be compared on
// the same path.
struct SizeDefault {
  int64_t Size = 9;
};
inline auto BindFields(const SizeDefault*) {
  return std::make_tuple(rpcsvc::Field("Size", &SizeDefault::Size, R"(flag:"size,default")"));
}

// Asks for "has" but lists no HasKey field, which makes the record itself invalid.
struct NoHas {
  std::string Key;
};
inline auto BindFields(const NoHas*) { return std::make_tuple(rpcsvc::Field("Key", &NoHas::Key, R"(flag:"key,has")")); }

// The option omitempty is refused in a flag tag, although the form record below uses it in a json
// tag.
struct BadOpt {
  std::string Key;
};
inline auto BindFields(const BadOpt*) {
  return std::make_tuple(rpcsvc::Field("Key", &BadOpt::Key, R"(flag:"key,omitempty" json:"key,omitempty")"));
}

TEST(Flag, PathArguments) {
  CmdArgs a;
  // The first segment is the operation's name and is not bound. "main" fills the "_" field, and
  // the rest are read as pairs of name and value.
  ASSERT_EQ(flag::ParseValue(&a, {"op", "main", "size", "12", "key", "k1", "blob", "AAEC", "name", "aGk"}, "flag"),
            nullptr);
  EXPECT_EQ(a.Main, "main");
  EXPECT_EQ(a.Size, 12);
  EXPECT_EQ(a.Key, "k1");
  EXPECT_TRUE(a.HasKey);
  EXPECT_EQ(a.Blob, (std::vector<uint8_t>{0, 1, 2}));
  EXPECT_EQ(a.Name, "hi");  // 3 characters: "=" added

  // A name in the last segment has no value; missing arguments reset their fields.
  CmdArgs b;
  b.Name = "kept";
  ASSERT_EQ(flag::ParseValue(&b, {"op", "main", "size"}, "flag"), nullptr);
  EXPECT_EQ(b.Size, 0);
  EXPECT_FALSE(b.HasKey);
  EXPECT_EQ(b.Key, "");
  EXPECT_EQ(b.Name, "kept");
  // With the default option, a name without a value leaves 9 in place, where the same path set the
  // plain Size field to 0.
  SizeDefault d;
  ASSERT_EQ(flag::ParseValue(&d, {"op", "main", "size"}, "flag"), nullptr);
  EXPECT_EQ(d.Size, 9);

  // Six Base64 characters decode after "==" is added; five cannot.
  CmdArgs c;
  EXPECT_EQ(flag::ParseValue(&c, {"op", "m", "blob", "AAECAw"}, "flag"), nullptr);
  EXPECT_EQ(c.Blob.size(), 4u);
  // Five characters are one group of four and a single one left over. That one holds six bits,
  // less than a byte, so no padding can complete it.
  base::Error err = flag::ParseValue(&c, {"op", "m", "blob", "AAECA"}, "flag");
  ASSERT_NE(err, nullptr);
  EXPECT_NE(errors::Detail(err).find("http/flag.ParseValue: parse paramblob"), std::string::npos)
      << errors::Detail(err);

  err = flag::ParseValue(&c, {"op", "m", "size", "x"}, "flag");
  EXPECT_EQ(Cause(err), "strconv.ParseInt: parsing \"x\": invalid syntax");

  NoHas nh;
  // The path carries no key argument, so this error comes from the shape of the record and not
  // from the input.
  EXPECT_EQ(base::ErrText(flag::ParseValue(&nh, {"op"}, "flag")), "Struct filed `HasKey` not found or not bool");
  BadOpt bo;
  EXPECT_EQ(Cause(flag::ParseValue(&bo, {"op"}, "flag")), "Unknown tag option: omitempty");
  EXPECT_NE(errors::Detail(flag::ParseValue(&bo, {"op"}, "flag")).find("Parse struct field:Key"),
            std::string::npos);

  // A record passed by value still compiles and is refused at run time, as is a pointer to
  // something that is not a record.
  EXPECT_EQ(Cause(flag::ParseValue(bo, {"op"}, "flag")), "invalid argument");
  EXPECT_NE(errors::Detail(flag::ParseValue(bo, {"op"}, "flag")).find("ret.type != pointer"), std::string::npos);
  int notRecord = 0;
  EXPECT_NE(errors::Detail(flag::ParseValue(&notRecord, {"op"}, "flag")).find("ret.type != struct"),
            std::string::npos);
}

struct Inner {
  std::string Zone;
};
inline auto BindFields(const Inner*) { return std::make_tuple(rpcsvc::Field("Zone", &Inner::Zone, R"(json:"zone")")); }

struct FormArgs {
  std::vector<int> Ids;
  std::string Key;
  bool HasKey = false;
  int Count = 3;
  Inner in;
  Inner tagged;
};
// The two embedded fields share one type, so the tag on Tagged is the only reason that it is left
// alone while the other is filled.
inline auto BindFields(const FormArgs*) {
  using namespace rpcsvc;
  return std::make_tuple(Field("Ids", &FormArgs::Ids, R"(json:"ids")"),
                         Field("Key", &FormArgs::Key, R"(json:"key,has,omitempty")"), Field("HasKey", &FormArgs::HasKey),
                         Field("Count", &FormArgs::Count, R"(json:"count,default")"), Embed("Inner", &FormArgs::in),
                         Embed("Tagged", &FormArgs::tagged, R"(xml:"t")"));
}

TEST(Formutil, FormValues) {
  base::url::Values form;
  form.Add("ids", "1");
  form.Add("ids", "2");
  form.Add("zone", "z1");
  FormArgs a;
  a.tagged.Zone = "untouched";
  // Repeated form values fill the vector in order. The form has neither key nor count, so HasKey
  // is false and Count keeps its 3.
  ASSERT_EQ(formutil::ParseValue(&a, form, "json"), nullptr);
  EXPECT_EQ(a.Ids, (std::vector<int>{1, 2}));
  EXPECT_FALSE(a.HasKey);
  EXPECT_EQ(a.Count, 3);
  EXPECT_EQ(a.in.Zone, "z1");             // embedded without a tag: filled
  EXPECT_EQ(a.tagged.Zone, "untouched");  // embedded with any tag: not descended into

  // Set replaces both earlier ids, and Add then puts "x" at index 1. That index ends the field
  // name in the error detail, as in Ids1.
  form.Set("ids", "1");
  form.Add("ids", "x");
  base::Error err = formutil::ParseValue(&a, form, "json");
  EXPECT_EQ(Cause(err), "strconv.ParseInt: parsing \"x\": invalid syntax");
  EXPECT_NE(errors::Detail(err).find("formutil.ParseValue: parse slice field -Ids1"), std::string::npos)
      << errors::Detail(err);
}

TEST(Formutil, ParseFormReadsQueryAndBody) {
  // Key is in both the query and the body, count only in the query and ids only in the body, so
  // each source has to be read.
  auto req = base::http::NewRequest("POST", "http://h/op?key=q&count=5", "key=b&ids=4").value;
  req.header.Set("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  FormArgs all;
  ASSERT_EQ(formutil::ParseForm(&all, req, false), nullptr);
  EXPECT_EQ(all.Key, "b");  // the body's value comes first
  EXPECT_EQ(all.Count, 5);
  EXPECT_EQ(all.Ids, std::vector<int>{4});

  auto req2 = base::http::NewRequest("POST", "http://h/op?key=q&count=5", "ids=4").value;
  req2.header.Set("Content-Type", "application/x-www-form-urlencoded");
  FormArgs post;
  // With true as the last argument only the body counts. The query's key and count are ignored, so
  // HasKey stays false and Count keeps 3.
  ASSERT_EQ(formutil::ParseForm(&post, req2, true), nullptr);
  EXPECT_FALSE(post.HasKey);
  EXPECT_EQ(post.Count, 3);

  // %zz is not a valid escape, so parsing the form fails before a field can be bound.
  auto bad = base::http::NewRequest("GET", "http://h/op?key=%zz").value;
  base::Error err = formutil::ParseForm(&post, bad, false);
  ASSERT_NE(err, nullptr);
  EXPECT_NE(errors::Detail(err).find("formutil.ParseForm failed"), std::string::npos);
}

}  // namespace
}  // namespace vamu
