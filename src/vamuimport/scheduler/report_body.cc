#include "vamuimport/scheduler/report_body.h"

#include <fmt/format.h>

#include <utility>

#include "base/json.h"
#include "base/json_members.h"

namespace vamu::scheduler {

namespace {

bool Blank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// The checks of one reported task under its key; cuts its error text.
base::Error CheckTask(const std::string& key, model::TaskInfo& t) {
  const int64_t index = t.result.index;
  if (index <= 0 || key != std::to_string(index)) {
    return base::NewError("the key is not the decimal task number of its record's index");
  }
  if (base::Error err = model::CheckReportable(t)) {
    return base::NewError(fmt::format("task {}: {}", index, err->text()));
  }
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
