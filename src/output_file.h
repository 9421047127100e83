#pragma once

// The output file, put in place whole or not at all.
//
// A regular file is written as a new file in its own folder, an unnamed one
// (O_TMPFILE) where the file system can make it, and renamed over the old
// file once it is completely written, flushed to the disk and closed; a
// process killed before that leaves the old file as it was. A named temporary
// file is removed on SIGINT, SIGTERM and SIGHUP. The new file gets the old
// one's permission bits (and owner, where that is allowed); a symbolic link
// gets its target replaced. Anything else (a device such as /dev/null, a
// FIFO, a file with several hard links, a folder that allows no new files)
// is written in place, as it is opened.

#include <string>
#include <string_view>

#include "writer.h"

class OutputFile : public ByteSink {
 public:
  explicit OutputFile(const char* path);
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  // An output that was not committed is dropped; one written in place is
  // emptied, so that it never holds a part of the output.
  ~OutputFile() override;

  void write(std::string_view bytes) override;

  // Puts what was written in place. Returns false if the file could not be
  // opened or any step failed; the output is then dropped as above.
  bool commit();

 private:
  void drop();

  std::string path_;  // the file to replace, links followed
  std::string temp_;  // a named temporary file's path, while there is one
  int fd_ = -1;
  bool in_place_ = false;
  bool unnamed_ = false;
  bool failed_ = false;
};
