/*
 * Looks an error text up in a map that the first call of New fills and later calls only read, so
 * lookups need no lock.
 */
#include "foundation/errors/table.h"

#include <cerrno>
#include <map>

namespace vamu::liberrors {

const base::Error& ErrUnmatchedChecksum() {
  static const base::Error e = base::NewError("unmatched checksum");
  return e;
}

base::Error New(const std::string& text) {
  static const std::map<std::string, base::Error> table = [] {
    std::map<std::string, base::Error> t;
    for (int n : {EACCES, EEXIST, ENOENT, EINVAL, ENOTDIR, ENFILE, EIO, ENOSPC}) {
      base::Error e = base::Errno(n);
      // The key is the error's own text, so only an exact, full match finds the shared value.
      t[e->text()] = e;
    }
    for (const base::Error& e : {base::ErrEOF(), base::ErrUnexpectedEOF(), base::ErrShortWrite(),
                                 base::ErrShortBuffer(), base::ErrClosedPipe(), ErrUnmatchedChecksum()}) {
      t[e->text()] = e;
    }
    return t;
  }();
  auto it = table.find(text);
  if (it != table.end()) return it->second;
  return base::NewError(text);
}

}  // namespace vamu::liberrors
