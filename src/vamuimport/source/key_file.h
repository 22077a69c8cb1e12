// Key files: text files of task records, one JSON object a line, each line ended by a line feed
// (the last one may lack it). Any kind of source can be given one in place of its own listing.
//
// PrepareKeyFile runs once at start (it fetches a missing file, checks size and MD5, counts and
// decodes every line); ListKeyFile runs on the listing thread and reads the file again, line by
// line, from a stored byte offset. Faults of the file end the process with a fatal log line. The
// functions keep no state of their own and may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "vamuimport/model/config.h"
#include "vamuimport/model/task.h"
#include "vamuimport/source/source.h"

namespace vamu::source {

// The longest key-file line, its line feed not counted (ample for a task of 10000 parts).
inline constexpr size_t MaxKeyFileLineBytes = size_t{1} << 20;

// Decodes one line (its line feed may be included) into a fresh task whose size is -1 unless the
// line gives one. Keys are matched exactly, else without regard to letter case; keys the record
// lacks are ignored. A line that holds only a line feed does not decode; nor does a line longer
// than MaxKeyFileLineBytes, one that is not Unicode text (invalid UTF-8, or an escaped surrogate
// without its other half: read as U+FFFD, two source keys could land on one destination key),
// or one whose task breaks the rules of a reported task (model::CheckReportable: a worker
// reports the task with the line's fields, and a report that breaks them is refused). An error
// text longer than a report keeps is cut as a report cuts it.
base::Result<model::TaskInfo> parseOneLine(std::string_view line);

// The JSON text of a line without its access and secret keys (source and destination), cut for
// log lines (base::LogCut); a line that does not parse gives a note of its length only.
std::string RedactKeyFileLine(std::string_view line);

// Fetches the key file from url and writes its bytes to dst. The error of a failed request or of
// a reply other than 200 is "getKeyFileByUrl failed" wrapping the cause; a failed copy returns
// the copy's error.
using KeyFileDownloader = std::function<base::Error(const std::string& url, base::Writer& dst)>;

// The key-file preparation: opens src.key_file, fetching it first through download when it is
// missing and src_type is "http" (to key_file + ".tmp", made durable, then renamed); checks
// key_file_size and key_file_md5 when they are set; decodes every line; then stores the actual
// size and the MD5 (32 lower-case hex digits) into src and returns the number of lines. A line
// that parseOneLine refuses is fatal, naming its number; so is a line whose task, made into
// what the hand-out sends (handOut, when given), does not fit a worker's "/acquire" reply with
// room (model::CheckHandOutSize). A line is never read whole past MaxKeyFileLineBytes. Only a
// failed download is returned as an error; every other fault is fatal.
base::Result<int64_t> PrepareKeyFile(model::Src& src, const KeyFileDownloader& download,
                                     const HandOutForm& handOut = {});

// The key-file listing: reads path from byte latestOffset and offers one task a non-empty line
// (OfferListed: a line added after the start may be too large to hand out), numbered from
// latestIndex + 1, with `offset` the position just after its line; closes the queue at the end
// of the file. Returns early, leaving the queue open, when ctx ends.
// Without keepLocalPath (any source but a local one) a line's local_path is dropped, so that no
// worker is asked to read a file of its own host for a source that names none.
void ListKeyFile(const base::Context& ctx, const std::string& path, int64_t latestOffset,
                 int64_t latestIndex, bool keepLocalPath, const ListingHooks& hooks, TaskQueue& queue);

}  // namespace vamu::source
