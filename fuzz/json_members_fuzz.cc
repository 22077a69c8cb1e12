// The member walker against the full parser: the members ObjectMembers finds, each value parsed
// alone, are there exactly when Parse takes the whole text for an object (or null), and they are
// that object's members; the "/report" decoder built on the walker accepts no text Parse refuses.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_members.h"
#include "fuzz_util.h"
#include "vamuimport/scheduler/report_body.h"

using namespace vamu;
using namespace vamu::base::json;

namespace {

std::string Written(const Value& v) {
  Writer w;
  w.WriteValue(v);
  return std::move(w.str());
}

// The members of text as the walker and a parse of each value find them; false when either fails.
bool Walk(std::string_view text, size_t maxMembers, std::vector<Member>* out) {
  auto [members, err] = ObjectMembers(text, maxMembers);
  if (err) return false;
  for (const MemberText& m : members) {
    auto [v, perr] = Parse(m.value);
    if (perr) return false;
    out->push_back(Member{m.key, std::move(v)});
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto [full, fullErr] = Parse(in);
  const bool fullOk = !fullErr && (full.kind == Value::Kind::kObject || full.isNull());
  std::vector<Member> walked;
  const bool walkOk = Walk(in, std::numeric_limits<size_t>::max(), &walked);
  if (walkOk != fullOk) {
    std::fprintf(stderr, "walker %s, parser %s (%s)\n", walkOk ? "accepts" : "refuses",
                 fullOk ? "accepts" : "refuses", fullErr ? fullErr->text().c_str() : "not an object");
  }
  VAMU_FUZZ_CHECK(walkOk == fullOk);
  if (walkOk) {
    VAMU_FUZZ_CHECK(walked.size() == full.members.size());
    for (size_t i = 0; i < walked.size(); ++i) {
      VAMU_FUZZ_CHECK(walked[i].first == full.members[i].first);
      VAMU_FUZZ_CHECK(Written(walked[i].second) == Written(full.members[i].second));
    }
    // With a limit, the same members up to it, and the limit's error past it.
    std::vector<Member> few;
    constexpr size_t kFew = 2;
    VAMU_FUZZ_CHECK(Walk(in, kFew, &few) == (walked.size() <= kFew));
    if (walked.size() > kFew) {
      VAMU_FUZZ_CHECK(base::ErrText(ObjectMembers(in, kFew).err) == "json: more than 2 members");
    }
  }
  scheduler::ReportBody body;
  if (!scheduler::DecodeJsonBody(in, body)) {
    VAMU_FUZZ_CHECK(fullOk || in.find_first_not_of(" \t\r\n") == std::string_view::npos);
  }
  return 0;
}
