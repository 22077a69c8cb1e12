#include "vamuimport/scheduler/report_body.h"

#include <fmt/format.h>

#include <utility>

#include "base/json.h"
#include "base/json_members.h"

namespace vamu::scheduler {

namespace {

bool Blank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// text cut to at most max bytes, ending with "..." when it was cut; never within a UTF-8
// sequence.
void CutText(std::string& text, size_t max) {
  if (text.size() <= max) return;
  size_t end = max - 3;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  text += "...";
}

// The checks of one reported task under its key; cuts its error text.
base::Error CheckTask(const std::string& key, model::TaskInfo& t) {
  const int64_t index = t.result.index;
  if (index <= 0 || key != std::to_string(index)) {
    return base::NewError("the key is not the decimal task number of its record's index");
  }
  auto fault = [index](std::string_view what) { return base::NewError(fmt::format("task {}: {}", index, what)); };
  if (t.status != model::UnknownStatus && t.status != model::FailedStatus && t.status != model::SuccessStatus) {
    return fault(fmt::format("status {} is none of 0, 1, 2", t.status));
  }
  if (t.status_code != 0 && (t.status_code < 100 || t.status_code > 999)) {
    return fault(fmt::format("status code {} is not of three digits", t.status_code));
  }
  if (t.result.parts.size() > MaxObjectParts) {
    return fault(fmt::format("{} parts, more than an object has ({})", t.result.parts.size(), MaxObjectParts));
  }
  for (const auto& [name, value] : {std::pair<const char*, const std::string*>{"md5", &t.result.md5},
                                    {"hash", &t.result.hash},
                                    {"server_md5", &t.result.server_md5},
                                    {"server_hash", &t.result.server_hash}}) {
    if (value->size() > MaxReportedDigestBytes) {
      return fault(fmt::format("{} longer than {} bytes", name, MaxReportedDigestBytes));
    }
  }
  CutText(t.result.error, MaxReportedErrorBytes);
  return nullptr;
}

}  // namespace

base::Error DecodeJsonBody(std::string_view text, ReportBody& out) {
  if (Blank(text)) return nullptr;
  // Count the entries before any is parsed, then parse and check them one at a time.
  auto [members, err] = base::json::ObjectMembers(text, MaxReportTasks);
  if (err) return base::NewError("report: " + err->text());
  for (size_t n = 0; n < members.size(); ++n) {
    auto entryFault = [n](const base::Error& e) {
      return base::NewError(fmt::format("report entry {}: {}", n + 1, e->text()));
    };
    auto [value, perr] = base::json::Parse(members[n].value, {.maxValues = MaxReportedTaskValues});
    if (perr) return entryFault(perr);
    model::TaskInfo task;
    if (base::Error e = base::json::DecodeValue(value, task, false)) return entryFault(e);
    if (base::Error e = CheckTask(members[n].key, task)) return entryFault(e);
    out.tasks[std::move(members[n].key)] = std::move(task);
  }
  return nullptr;
}

}  // namespace vamu::scheduler
