// Key-file lines: each line decoded into a task and redacted for log lines.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "fuzz_util.h"
#include "vamuimport/source/key_file.h"

using namespace vamu;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (!in.empty()) {
    size_t lf = in.find('\n');
    std::string_view line = in.substr(0, lf == std::string_view::npos ? in.size() : lf + 1);
    in.remove_prefix(line.size());
    std::string redacted = source::RedactKeyFileLine(line);
    if (auto r = base::json::Parse(redacted); !r.err) {
      for (const auto& m : r.value.members) {
        VAMU_FUZZ_CHECK(!base::json::detail::KeyEqualFold(m.first, "src_secret_key"));
        VAMU_FUZZ_CHECK(!base::json::detail::KeyEqualFold(m.first, "dst_secret_key"));
      }
    }
    auto [task, err] = source::parseOneLine(line);
    if (err) continue;
    // A decoded task writes a text that decodes strictly back to the same task.
    std::string text = base::json::Encode(task);
    model::TaskInfo back;
    VAMU_FUZZ_CHECK(!base::json::DecodeStrict(text, back));
    VAMU_FUZZ_CHECK(base::json::Encode(back) == text);
  }
  return 0;
}
