// The JSON parser, the writer and the record decoders.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "fuzz_util.h"
#include "vamuimport/model/progress.h"
#include "vamuimport/model/task.h"

using namespace vamu;
using namespace vamu::base::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (ParseOptions opts : {ParseOptions{}, ParseOptions{true, true}}) {
    auto [v, err] = Parse(in, opts);
    if (err) continue;
    // JSON has no place for a NUL byte (a string holds one escaped); only what follows the first
    // value, when that is all that is read, may hold one.
    VAMU_FUZZ_CHECK(opts.firstValueOnly || in.find('\0') == std::string_view::npos);
    // What the writer makes of a parsed value parses again, and writes the same text.
    Writer w;
    w.WriteValue(v);
    auto again = Parse(w.str());
    VAMU_FUZZ_CHECK(!again.err);
    Writer w2;
    w2.WriteValue(again.value);
    VAMU_FUZZ_CHECK(w2.str() == w.str());
    Value copy = v;  // copies and destroys without recursion too
    (void)copy;
  }
  model::TaskInfo task;
  if (!DecodeLenient(in, task)) {
    // A decoded record encodes to a text that decodes strictly into an equal encoding.
    std::string text = Encode(task);
    model::TaskInfo back;
    VAMU_FUZZ_CHECK(!DecodeStrict(text, back));
    VAMU_FUZZ_CHECK(Encode(back) == text);
  }
  model::TaskInfo strict;
  (void)DecodeStrict(in, strict);
  model::CombineSortedProgress progress;
  if (!DecodeLenient(in, progress)) (void)Encode(progress);
  return 0;
}
