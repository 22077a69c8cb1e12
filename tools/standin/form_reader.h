// A streaming reader of a multipart/form-data request body: it walks the parts one after the
// other, gives each part's headers, and reads a part's content piece by piece up to the next
// delimiter, so a file part can go straight to disk. Memory stays below the read buffer plus
// the headers limit whatever the body holds.
//
// A FormReader belongs to the thread that serves its request.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http/request.h"

namespace vamu::standin {

// The boundary of a "multipart/form-data; boundary=..." content type, or empty.
std::string FormBoundary(std::string_view contentType);

struct FormPartHeader {
  std::string name;      // the "name" of Content-Disposition
  std::string filename;  // its "filename", when there is one
  bool isFile = false;
  std::string contentType;
};

class FormReader {
 public:
  FormReader(base::http::Request& r, std::string boundary);
  // Moves to the next part and gives its headers; false at the end of the form.
  base::Result<bool> Next(FormPartHeader* h);
  // Reads content of the current part: a count, 0 at the part's end.
  base::Result<size_t> Read(char* out, size_t cap);
  // The whole content of the current part, at most limit bytes.
  base::Result<std::string> ReadAll(size_t limit);

 private:
  base::Error Fill();

  base::http::Request& r_;
  std::string delim_;  // "\r\n--" + boundary
  std::string buf_;
  bool eof_ = false;
  bool inPart_;  // the preamble counts as a part to skip
  bool done_ = false;
};

}  // namespace vamu::standin
