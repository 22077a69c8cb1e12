// The worker's status document as plain records: what the metrics objects hand out when they
// are read (a snapshot), with the JSON tables that give the document its members and order.
// Records are plain values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/time.h"

namespace vamu::metrics {

// A start time (the zero time while not started) and a duration in milliseconds.
struct BaseDoc {
  base::Time start_time;
  int64_t duration_ms = 0;
};

// The timing of one reader wrapper.
struct ReadDoc {
  BaseDoc base;
  int64_t before_read_offset = 0;
  int64_t after_read_offset = 0;
  int last_read_count = 0;
  int64_t last_read_duration_ms = 0;  // total time spent in reads so far
};

struct FlowDoc {
  BaseDoc get_source;
  ReadDoc read_source;
  ReadDoc read_cache;
  ReadDoc read_hash;
};

struct TaskDoc {
  BaseDoc base;
  std::string key;
  std::string uri;
  int64_t file_size = 0;
  FlowDoc metrics;
};

struct ExecutorDoc {
  BaseDoc base;
  uint32_t executor_id = 0;
  uint64_t tasks_count = 0;
  std::optional<TaskDoc> current_task;  // null between tasks
  uint64_t synchronized_bytes = 0;
  std::map<std::string, uint64_t> task_result;  // "code_<status code>" -> tasks
};

struct WorkerDoc {
  BaseDoc base;
  std::vector<std::string> ips;
  int pid = 0;
  std::vector<ExecutorDoc> executors;
};

inline auto JsonFields(const BaseDoc*) {
  using base::json::F;
  return std::make_tuple(F("start_time", &BaseDoc::start_time), F("duration_ms", &BaseDoc::duration_ms));
}
inline auto JsonFields(const ReadDoc*) {
  using base::json::Embed;
  using base::json::F;
  return std::make_tuple(Embed(&ReadDoc::base), F("before_read_offset", &ReadDoc::before_read_offset),
                         F("after_read_offset", &ReadDoc::after_read_offset),
                         F("last_read_count", &ReadDoc::last_read_count),
                         F("last_read_duration_ms", &ReadDoc::last_read_duration_ms));
}
inline auto JsonFields(const FlowDoc*) {
  using base::json::F;
  return std::make_tuple(F("get_source", &FlowDoc::get_source), F("read_source", &FlowDoc::read_source),
                         F("read_cache", &FlowDoc::read_cache), F("read_hash", &FlowDoc::read_hash));
}
inline auto JsonFields(const TaskDoc*) {
  using base::json::Embed;
  using base::json::F;
  return std::make_tuple(Embed(&TaskDoc::base), F("key", &TaskDoc::key), F("uri", &TaskDoc::uri),
                         F("file_size", &TaskDoc::file_size), F("metrics", &TaskDoc::metrics));
}
inline auto JsonFields(const ExecutorDoc*) {
  using base::json::Embed;
  using base::json::F;
  return std::make_tuple(Embed(&ExecutorDoc::base), F("executor_id", &ExecutorDoc::executor_id),
                         F("tasks_count", &ExecutorDoc::tasks_count), F("current_task", &ExecutorDoc::current_task),
                         F("synchronized_bytes", &ExecutorDoc::synchronized_bytes),
                         F("task_result", &ExecutorDoc::task_result));
}
inline auto JsonFields(const WorkerDoc*) {
  using base::json::Embed;
  using base::json::F;
  return std::make_tuple(Embed(&WorkerDoc::base), F("ips", &WorkerDoc::ips), F("pid", &WorkerDoc::pid),
                         F("executors", &WorkerDoc::executors));
}

}  // namespace vamu::metrics
